// Reading an extended attribute by path, and merging access control expressions with the stored
// ones. Neither goes on into another cluster. Results are 0 or an errno.
#pragma once

#include <string>
#include <string_view>

#include "vekt/export.h"

namespace vekt::fs {

class FileACEs;
class GetXAttrResponse;
class VekClient;

// Its value is a FileACEs.
inline constexpr std::string_view kAceAttribute = "ace";

struct XAttrReadOptions {
  bool followLink = false;  // Otherwise a final link is itself the object.
  // Which server of the container's record to ask, counted in the record's order; -1 for any.
  // Only this read goes there, and it gives up as on a soft mount.
  int serverIndex = -1;
  std::string* trailpath = nullptr;  // Filled with kErrOtherCluster.
};

// ENOENT both for no such file and for no such attribute.
[[nodiscard]] VEKT_EXPORT int GetXAttr(VekClient* client, std::string_view path,
                                       std::string_view name, GetXAttrResponse* reply,
                                       const XAttrReadOptions& options = {});

// Adds to `faceIn` the stored expressions of the access types that it lacks, and the stored
// `noinherit` if it has none. Nothing stored is no error; a value that does not parse is EIO.
[[nodiscard]] VEKT_EXPORT int MergeCurrentFileAces(VekClient* client, std::string_view path,
                                                   FileACEs* faceIn, bool followLink = false);

// What is stored for `faceIn`: its last expression of each access type, in the order of the types,
// with its `noinherit` and `preservemodebits`.
VEKT_EXPORT FileACEs AcesToStore(const FileACEs& faceIn);

}  // namespace vekt::fs
