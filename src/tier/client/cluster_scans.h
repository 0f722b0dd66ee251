// The file server's scan of a file's clusters: the descriptors of clusters from an index on
// (whether each is offloaded, its blocks' checksums and stored lengths, its VCD).
#pragma once

#include <cstdint>

#include "cluster/call/call.h"
#include "cluster/fid.h"
#include "proto/fileserver.pb.h"

namespace vekt::fs {

class ClientCore;

// One scan, as a description that either driver runs: `out` receives the reply on success.
struct ScanFileClustersOp {
  using Request = ScanFileClustersRequest;
  using Reply = ScanFileClustersResponse;
  static constexpr Access kAccess = Access::kRead;
  static constexpr Proc kProc = VEKT_FS_PROC(FileClusterScanProc);

  Fid fid;
  uint64_t idx = 0;
  uint32_t count = 0;
  bool needVcdLocationToken = false;
  bool isTierFileOp = false;
  ScanFileClustersResponse* out = nullptr;

  Fid Target() const { return fid; }
  void Fill(Request& request) const {
    fid.CopyTo(request.mutable_fid());
    request.set_includeallblocks(true);
    request.set_idx(idx);
    request.set_count(count);
    request.set_needvcdlocationtoken(needVcdLocationToken);
    if (isTierFileOp) request.set_isfileop(true);
  }
  void Trace(TraceAs as) const;
  void Apply(int err, const Reply& reply) const {
    if (err == 0) *out = reply;
  }
};

// Thread-safe; blocks for one request, with the call loop's retries.
class ClusterScans {
 public:
  explicit ClusterScans(ClientCore& core) : core_(core) {}

  // The descriptors of `count` clusters of `fid` from `idx` on, as the calling thread's user, in
  // `*reply` (cleared first). 0, or the error or the reply's status.
  [[nodiscard]] int GetClusterDesc(const FidMsg& fid, uint64_t idx, uint32_t count,
                                   ScanFileClustersResponse* reply, bool needVcdLocationToken,
                                   bool isTierFileOp);

 private:
  ClientCore& core_;
};

}  // namespace vekt::fs
