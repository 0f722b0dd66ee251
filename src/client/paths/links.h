// Symbolic and hard links by path. Only readlink goes on into another cluster.
#pragma once

#include "vekt/export.h"

namespace vekt::fs {

class VekClient;

// `mask` and `mode` are for the parents that it makes. Returns 0 or an errno; for a null or empty
// text, -1 with errno EINVAL.
[[nodiscard]] VEKT_EXPORT int createSymlink(VekClient* client, const char* target,
                                            const char* linkname, bool createParent, int mask,
                                            int mode);

// Links into `dstp` if that is a directory. Returns 0, or an errno that it also stores in errno.
[[nodiscard]] VEKT_EXPORT int createHardlink(VekClient* client, const char* srcp, const char* dstp);

// The link's text, which the caller frees; for a table, "vekt::table::" and its fid. Null with
// errno.
VEKT_EXPORT char* readlink(VekClient* client, const char* path);

}  // namespace vekt::fs
