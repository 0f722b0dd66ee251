#include "file/async/raw_requests.h"

#include <cerrno>

#include "cluster/call/call.h"
#include "cluster/call/fsrv_comms.h"
#include "cluster/call/reply_status.h"
#include "file/path/file_caches.h"
#include "proto/fileserver.pb.h"
#include "proto/status_reply.pb.h"

namespace vekt::fs {
namespace {

// A request as bytes, described for the file-server driver.
class RawCall final : public Call {
 public:
  RawCall(Fid fid, Proc proc, std::span<const uint8_t> request, RawReplyCallback* copyCb,
          void* copyCbArg, bool forceSoftMount)
      : fid_(fid),
        proc_(proc),
        request_{const_cast<uint8_t*>(request.data()), request.size()},
        copyCb_(copyCb),
        copyCbArg_(copyCbArg),
        forceSoftMount_(forceSoftMount) {}

  Fid Target() const override { return fid_; }
  Access access() const override {
    return IsFileServerUpdateOp(proc_.progId, proc_.procId) ? Access::kUpdate : Access::kRead;
  }
  CallOptions Options() const override { return {.forceSoftMount = forceSoftMount_}; }
  Proc Procedure(const ServerFeatures&) const override { return proc_; }

  void PrepareTry(const CallTry&, SendOptions& send) override {
    status_ = 0;  // A try that gets no reply has none.
    send.requestData = {&request_, 1};
    send.envCB = CopyReply;
    send.envCBArg = this;
  }

  // Never sent: the request and the reply travel as bytes.
  const RpcThr::Message& RequestMessage() const override { return unused_; }
  RpcThr::Message& ReplyMessage() override { return unused_; }

  int Status() const override { return status_; }
  void Trace(TraceAs as) const override {
    VEKT_CALL_TRACE(as, "raw request %d.%d", proc_.progId, proc_.procId);
  }

 private:
  // On the RPC thread, before the completion.
  static void CopyReply(int dataLen, uint8_t* dataBuf, void* arg) {
    auto* call = static_cast<RawCall*>(arg);
    if (dataLen > 0) {
      call->copyCb_(dataLen, dataBuf, call->copyCbArg_);
      call->status_ = FileServerReplyStatus(call->proc_.progId, call->proc_.procId,
                                            {dataBuf, static_cast<size_t>(dataLen)});
    } else {
      call->status_ = EPROTO;
    }
    VEKT_TRACE(Client, Debug, "CopyFsrvResponse %d:%d status %d", call->proc_.progId,
               call->proc_.procId, call->status_);
  }

  Fid fid_;
  Proc proc_;
  iovec request_;
  RawReplyCallback* copyCb_;
  void* copyCbArg_;
  bool forceSoftMount_;
  int status_ = 0;
  mutable StatusOnlyResponse unused_;
};

// What a bucket rename leaves stale in the path cache.
int InvalCachesPostS3Rename(PathCache& paths, std::span<const uint8_t> request) {
  if (request.empty()) return 0;
  S3BucketRenameRequest rename;
  if (!rename.ParseFromArray(request.data(), static_cast<int>(request.size()))) return EBADMSG;
  for (const FidMsg& fid : rename.clientinvalfids()) paths.DeletePathCacheEntry(Fid(fid));
  return 0;
}

}  // namespace

Async SendRawRequestToFsrvAsync(ClientCore& core, FileCaches& caches, Fid fid, uint16_t progId,
                                uint16_t procId, std::span<const uint8_t> request,
                                RawReplyCallback* copyCb, void* copyCbArg, bool forceSoftMount) {
  RawCall call(fid, {progId, procId, "raw"}, request, copyCb, copyCbArg, forceSoftMount);
  co_await OnQueue(fid);
  int err = co_await FsrvComms::SendRequestToFsrv(core, call, nullptr, /*neverGiveUp=*/true);
  if (err == 0 && progId == kFileServerProgram && procId == S3BucketRenameProc) {
    err = InvalCachesPostS3Rename(caches.pathCache(), request);
  }
  co_return err;
}

}  // namespace vekt::fs
