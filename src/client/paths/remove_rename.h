// Removing and moving by path. A final link is itself the object. Results are 0 or an errno; EINVAL
// for a path that does not end in a slash and a name.
#pragma once

#include "vekt/export.h"

namespace vekt::fs {

class VekClient;

// Without `recursive` a directory must be empty.
[[nodiscard]] VEKT_EXPORT int remove(VekClient* client, const char* name, bool recursive);

// Empties a directory of this cluster, and keeps it. Also sets errno on failure.
[[nodiscard]] VEKT_EXPORT int removeRecursive(VekClient* client, const char* path);

// Moves into `dstp` if that is a directory. A regular file there is removed first, in a request of
// its own. EXDEV if the two paths end on different clusters.
[[nodiscard]] VEKT_EXPORT int rename(VekClient* client, const char* srcp, const char* dstp);

}  // namespace vekt::fs
