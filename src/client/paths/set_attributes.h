// Changing attributes by path. Results are 0 or an errno.
#pragma once

#include <cstdint>

#include "vekt/export.h"

namespace vekt::fs {

class VekClient;
struct Fid;
struct VekClntFileAttr;

struct AttrChange {
  int mask = 0;  // Of BitMask bits: which of the others apply.
  int uid = -1;
  int gid = -1;
  uint64_t mtime = 0;  // Epoch milliseconds.
  uint64_t atime = 0;
  int mode = -1;
  bool canCompress = true;
  uint64_t chunkSize = 0;
  uint64_t fileSize = 0;
};

// Follows a final link only if a mode is given.
[[nodiscard]] VEKT_EXPORT int setattr(VekClient* client, const char* name,
                                      const AttrChange& change);

// Cuts a regular file (else EISDIR or ENXIO) that this client does not have open (EBUSY). Never
// grows it (EPERM).
[[nodiscard]] VEKT_EXPORT int truncate(VekClient* client, const char* name, uint64_t newsize);
// Its steps after the lookup, for callers that find the file in their own way. `fattr` is what
// the lookup said of `fid`.
[[nodiscard]] VEKT_EXPORT int TruncateFound(VekClient* client, const Fid& fid,
                                            const VekClntFileAttr& fattr, uint64_t newsize);

}  // namespace vekt::fs
