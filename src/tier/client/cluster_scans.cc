#include "tier/client/cluster_scans.h"

#include <cerrno>

#include "cluster/call/call.h"
#include "cluster/client_core.h"
#include "cluster/fid.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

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
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "FileClusterScanProc idx %llu count %u", idx, count);
  }
  void Apply(int err, const Reply& reply) const {
    if (err == 0) *out = reply;
  }
};

}  // namespace

int ClusterScans::GetClusterDesc(const FidMsg& fid, uint64_t idx, uint32_t count,
                                 ScanFileClustersResponse* reply, bool needVcdLocationToken,
                                 bool isTierFileOp) {
  VEKT_TRACE(Client, Debug, "GetClusterDesc: fid: %llu.%llu.%llucoff %llu count %u", VEKT_FID(fid),
             idx, count);
  reply->Clear();
  const int err = core_.calls().Run(ScanFileClustersOp{.fid = Fid(fid),
                                                       .idx = idx,
                                                       .count = count,
                                                       .needVcdLocationToken = needVcdLocationToken,
                                                       .isTierFileOp = isTierFileOp,
                                                       .out = reply});
  if (err != 0) {
    VEKT_TRACE(Client, Err, "GetClusterDesc failed with err %d for fid %llu.%llu.%llu", err,
               VEKT_FID(fid));
    return err;
  }
  VEKT_TRACE(Client, Debug, "GetClusterDesc: fid: %llu.%llu.%llu coff %llu count: %d, hasMore: %d",
             VEKT_FID(fid), idx, reply->clusters_size(), reply->hasmore());
  return 0;
}

}  // namespace vekt::fs
