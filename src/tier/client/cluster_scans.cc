#include "tier/client/cluster_scans.h"

#include <cerrno>

#include "cluster/call/call.h"
#include "cluster/call/call_loop.h"
#include "cluster/client_core.h"
#include "trace/trace.h"

namespace vekt::fs {

// Out of line: a trace line in the header would register its file in every program that includes
// it, and programs that link only the shared library cannot reach the registry.
void ScanFileClustersOp::Trace(TraceAs as) const {
  VEKT_CALL_TRACE(as, "FileClusterScanProc for fid %llu.%llu.%llu", fid.cid, fid.cinum, fid.uniq);
}

int ClusterScans::GetClusterDesc(const FidMsg& fid, uint64_t idx, uint32_t count,
                                 ScanFileClustersResponse* reply, bool needVcdLocationToken,
                                 bool isTierFileOp) {
  VEKT_TRACE(Client, Debug, "GetClusterDesc: fid: %llu.%llu.%llucoff %llu count %u", VEKT_FID(fid),
             idx, count);
  CallLoop& calls = core_.calls();
  TypedCall call(ScanFileClustersOp{.fid = Fid(fid),
                                    .idx = idx,
                                    .count = count,
                                    .needVcdLocationToken = needVcdLocationToken,
                                    .isTierFileOp = isTierFileOp,
                                    .out = reply});
  if (const int err = calls.Prepare(call)) {
    VEKT_TRACE(Client, Err, "GetClusterDesc AddCredentials failed with err: %d", err);
    return err;
  }
  reply->Clear();
  const int err = call.Finish(calls.Send(call));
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
