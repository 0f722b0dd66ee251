// From ids back to names, and the size of the container behind a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cluster/fid.h"
#include "vekt/export.h"

namespace vekt::fs {

class VekClient;

inline constexpr size_t kMaxFidPathLength = 4096;

// The object's path, or that of the file or table that it is a part of; an index is "table:name".
// Returns 0 or an errno, ENAMETOOLONG beyond kMaxFidPathLength. An index whose name cannot be found
// is an error that still gives a path, ending in ":????".
[[nodiscard]] VEKT_EXPORT int GetPathFromFid(VekClient* client, const Fid& fid, std::string* path);

// The name of one of a table's secondary indexes. Returns 0 or an errno, ENOENT if it has no such.
[[nodiscard]] VEKT_EXPORT int GetSiNameFromFids(VekClient* client, const Fid& table,
                                                const Fid& index, std::string* name);

// A name that the caller frees, or null.
VEKT_EXPORT char* GetVolumeName(VekClient* client, uint32_t volid, bool useCache);

// In bytes; 0 on any failure.
VEKT_EXPORT uint64_t getNameContainerSize(VekClient* client, const char* path);

}  // namespace vekt::fs
