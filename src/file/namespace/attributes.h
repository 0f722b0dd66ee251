// Reading and changing the attributes of one object.
#pragma once

#include <cstdint>

#include "cluster/fid.h"
#include "vekt/export.h"

namespace vekt::fs {

class AccessChecks;
class AttrReader;
class ClientCore;
class FileCaches;
class SetattrRequest;
class SetattrResponse;
struct VekClntFileAttr;

// A facet of VekClient. Thread-safe; every call blocks.
class VEKT_EXPORT Attributes {
 public:
  Attributes(ClientCore& core, AccessChecks& access, FileCaches& caches, AttrReader& attrs)
      : core_(core), access_(access), caches_(caches), attrs_(attrs) {}

  // Changes what `fattr.mask` selects; a selected mode, uid or gid of -1 is EINVAL. Buffered writes
  // go out first if `flush` is set, and always before a truncation, which needs write permission
  // even from the owner if `perm` is set. `retAttr` may be null, and is filled for an empty mask
  // too.
  [[nodiscard]] int SetAttr(Fid fid, const VekClntFileAttr& fattr, bool perm,
                            VekClntFileAttr* retAttr, bool flush);

  // Sends a request that lacks only its credentials, and touches no cache. `mask` is for traces.
  [[nodiscard]] int DoSetAttr(SetattrRequest* req, SetattrResponse* resp, int mask);

  // Has the server stamp the access time from its own clock.
  [[nodiscard]] int DoUpdateAtime(Fid fid);

  // The size that the server holds, whatever this process has buffered; 0 after a failure.
  [[nodiscard]] int GetFileSize(Fid fid, uint64_t* fileSize, const char* username = nullptr);

  // Frees the 64 KiB clusters from the first index to the last, both included. Neither flushes the
  // file nor changes any cache.
  [[nodiscard]] int PunchHole(Fid fid, uint32_t sClusterIdx, uint32_t eClusterIdx,
                              VekClntFileAttr* fattr);

  // Replaces `*fid` with the root of its container.
  [[nodiscard]] int GetRootInfo(Fid* fid);

 private:
  ClientCore& core_;
  AccessChecks& access_;
  FileCaches& caches_;
  AttrReader& attrs_;
};

}  // namespace vekt::fs
