// Key-value multi-operations for the stores of one container.
#include <cstdint>

#include "client/vek_client.h"
#include "cluster/call/call.h"
#include "cluster/call/proc.h"
#include "proto/fileserver.pb.h"
#include "stream/service/stream_service.h"
#include "table/call/op_base.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Sent to a live master only, every reply status left to the reply policy.
struct KvMultiOpDbOp : HandsReplyBack<KvMultiOpDbOp> {
  using Request = KvStoreMultiOpDBRequest;
  using Reply = KvStoreMultiOpDBResponse;
  static constexpr Access kAccess = Access::kUpdateReadOnCopy;
  static constexpr Proc kProc = VEKT_FS_PROC(KvStoreMultiOpDBProc);

  Fid fid;
  const Request* request;
  Reply* out;

  Fid Target() const { return fid; }
  void Fill(Request& sent) const { sent = *request; }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "KvStoreMultiOpDBProc fid %u.%u.%u", VEKT_FID(fid));
  }
};

}  // namespace

int StreamService::SendKVStoreMultiOpDBRequest(const FidMsg& fid, KvStoreMultiOpDBRequest* req,
                                               KvStoreMultiOpDBResponse* resp) {
  return client_.calls().Run(KvMultiOpDbOp{.fid = Fid(fid), .request = req, .out = resp});
}

}  // namespace vekt::fs
