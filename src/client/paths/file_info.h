// Attributes and listings by path. With `needSlashVekt` a record's name starts "/vekt/<cluster>/".
#pragma once

#include "cluster/fid.h"
#include "vekt/export.h"
#include "vekt/hdfs_types.h"

namespace vekt::fs {

class VekClient;
struct VekClntFileAttr;

// Describes a final link itself. The size of an open file includes its buffered writes. Returns 0
// or an errno; the second form only tests for existence.
[[nodiscard]] VEKT_EXPORT int lookupattr(VekClient* client, const char* name,
                                         VekClntFileAttr* fattr, Fid* fid);
[[nodiscard]] VEKT_EXPORT int lookupattr(VekClient* client, const char* name);

// The directory that holds the last component of `path`, on this cluster. 0 or an errno.
[[nodiscard]] VEKT_EXPORT int GetParentFid(VekClient* client, const char* path, Fid* pfid,
                                           VekClntFileAttr* fattr);

// One record, or null with errno.
VEKT_EXPORT hdfsFileInfo* getattr(VekClient* client, const char* name, bool needSlashVekt);

// A record for each entry of a directory; not null for an empty one. `numEntries` and `perr` may be
// null. Null and 0 entries on failure, with the errno in `*perr`.
VEKT_EXPORT hdfsFileInfo* readdirplus(VekClient* client, const char* name, bool showVols,
                                      bool needSlashVekt, bool showHidden, int* numEntries,
                                      int* perr);

// Releases what those two return: each mName with free, and all else with delete[].
VEKT_EXPORT void FreeFileInfo(hdfsFileInfo* records, int numEntries);

}  // namespace vekt::fs
