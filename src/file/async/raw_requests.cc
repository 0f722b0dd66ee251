/*
 * Sends requests that arrive as bytes and hands the replies back as bytes, along two routes. For a
 * container's file server, the bytes are wrapped in a call object whose reply callback passes the
 * reply on and reads its status, which the driver asks for through Status(). For a service on this
 * node, a binding to the loopback address is looked up or made, and the bytes go out once without
 * such a call object. On both routes the RPC layer gets bare pointers into the coroutine's frame,
 * which stays alive until the awaited send has ended.
 */
#include "file/async/raw_requests.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "cluster/call/call.h"
#include "cluster/call/client_stats.h"
#include "cluster/call/fsrv_comms.h"
#include "cluster/call/reply_status.h"
#include "cluster/client_core.h"
#include "cluster/posix/posix_client.h"
#include "dispatch/dispatch_workers.h"
#include "file/path/file_caches.h"
#include "proto/fileserver.pb.h"
#include "proto/status_reply.pb.h"
#include "rpc/binding/binding.h"
#include "rpc/frame/program_ids.h"

namespace vekt::fs {
namespace {

// A request as bytes, described for the file-server driver.
class RawCall final : public Call {
 public:
  // The request is not copied: the iovec points at the caller's bytes. The const_cast is needed
  // because an iovec has no const form.
  RawCall(Fid fid, Proc proc, std::span<const uint8_t> request, RawReplyCallback* copyCb,
          void* copyCbArg, bool forceSoftMount)
      : fid_(fid),
        proc_(proc),
        request_{const_cast<uint8_t*>(request.data()), request.size()},
        copyCb_(copyCb),
        copyCbArg_(copyCbArg),
        forceSoftMount_(forceSoftMount) {}

  Fid Target() const override { return fid_; }
  // The bytes are not parsed, so whether this is an update is told from the program and procedure
  // numbers alone.
  Access access() const override {
    return IsFileServerUpdateOp(proc_.progId, proc_.procId) ? Access::kUpdate : Access::kRead;
  }
  CallOptions Options() const override { return {.forceSoftMount = forceSoftMount_}; }
  Proc Procedure(const ServerFeatures&) const override { return proc_; }

  // Every try sends the same iovec and passes this object as the callback's argument, so the
  // object must stay at its address until the last try has ended.
  int PrepareTry(const CallTry&, SendOptions& send) override {
    status_ = 0;  // A try that gets no reply has none.
    send.requestData = {&request_, 1};
    send.envCB = CopyReply;
    send.envCBArg = this;
    return 0;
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
    // The bytes are handed over before the status is read, so the caller also receives replies
    // that carry an error. An empty reply does not reach the caller's callback and shows only as
    // EPROTO.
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

constexpr uint16_t kFirstLocalFsrvPort = 5660;
constexpr size_t kLocalFsrvPorts = 32;
constexpr int kLocalServiceBindingFlags = 8;

// Binds to 127.0.0.1. The key type is set only for a caller that needs the utilities ticket, and
// is otherwise left unset in the request.
RpcBinding* BindLocally(const std::string& clusterName, uint16_t port, bool utilityKey) {
  RpcBindingRequest request;
  request.add_ip()->set_host(0x7f000001);
  request.set_port(port);
  request.set_clustername(clusterName);
  request.set_flags(kLocalServiceBindingFlags);
  if (utilityKey) request.set_keytype(FsrvUtilKey);
  return RpcBinding::GetBindingTo(&request);
}

// The bindings to the local file server's ports, per cluster. A port gets one, for good, however
// many requests race for it; a failed binding is tried again by the next request.
class LocalFsrvBindings {
 public:
  static RpcBinding* Get(const std::string& clusterName, uint16_t port, int* err) {
    *err = 0;
    // The check keeps the index below inside the table: 5660 gives slot 0, 5691 gives slot 31, and
    // 5692 is refused.
    if (port < kFirstLocalFsrvPort || port >= kFirstLocalFsrvPort + kLocalFsrvPorts) {
      *err = EINVAL;
      return nullptr;
    }
    // The reference stays good after Slots() has released its mutex, because a std::map does not
    // move its elements and no table is ever erased.
    std::atomic<RpcBinding*>& slot = Slots(clusterName)[port - kFirstLocalFsrvPort];
    // Once the slot is filled, requests skip the fill mutex. The acquire pairs with the release
    // store below, so the binding is seen fully built.
    if (RpcBinding* binding = slot.load(std::memory_order_acquire)) return binding;
    static std::mutex fillMutex;
    const std::lock_guard lock(fillMutex);
    // Another thread may have filled the slot while this one waited for the mutex; without this
    // second look the port would be bound twice.
    if (RpcBinding* binding = slot.load(std::memory_order_acquire)) return binding;
    RpcBinding* binding = BindLocally(clusterName, port, false);
    // A null binding leaves the slot looking empty, which is what makes the next request try
    // again. `*err` is then still 0, and the caller has to turn that into an error.
    slot.store(binding, std::memory_order_release);
    return binding;
  }

 private:
  using Table = std::array<std::atomic<RpcBinding*>, kLocalFsrvPorts>;

  // The first use of a cluster name creates its table with every slot null.
  static Table& Slots(const std::string& clusterName) {
    static std::mutex mutex;
    static std::map<std::string, Table, std::less<>> tables;
    const std::lock_guard lock(mutex);
    return tables[clusterName];
  }
};

// Program 32 needs the utilities ticket, which is loaded until that succeeds once per process.
RpcBinding* LocalServiceBinding(ClientCore& core, PosixClient& posix, uint16_t port) {
  // The flag is set only after a success and is never cleared, so a failed load is repeated by the
  // next request. It publishes no other data, hence the relaxed order.
  static std::atomic<bool> ticketPresent = false;
  if (!ticketPresent.load(std::memory_order_relaxed)) {
    if (const int err = posix.GenerateNfsMonTicket()) {
      VEKT_TRACE(Cidcache, Err, "Could not generate the ticket to communicate to s3mon, err %d",
                 err);
      return nullptr;
    }
    ticketPresent.store(true, std::memory_order_relaxed);
  }
  return BindLocally(core.clusterName(), port, true);
}

// `arg` is the pair in the sending coroutine's frame. An empty reply is dropped without an error,
// unlike in RawCall.
void CopyLocalServiceResponse(int dataLen, uint8_t* dataBuf, void* arg) {
  const auto* target = static_cast<std::pair<RawReplyCallback*, void*>*>(arg);
  if (dataLen > 0) target->first(dataLen, dataBuf, target->second);
}

}  // namespace

Async SendRequestToLocalServiceAsync(ClientCore& core, PosixClient& posix, uint16_t port,
                                     uint16_t progId, uint16_t procId,
                                     std::span<const uint8_t> request, RawReplyCallback* copyCb,
                                     void* copyCbArg) {
  VEKT_TRACE(Client, Debug, "SendRequestToLocalService %d:%d wa %p", progId, procId, copyCbArg);
  co_await OnQueue(kFirstAsyncWorkQueue);
  VEKT_TRACE(Client, Debug, "GetLocalServiceBindingAndSendRequest %d:%d wa %p", progId, procId,
             copyCbArg);
  RpcBinding* binding = nullptr;
  // Stands for a program that neither branch below handles: the binding stays null and nothing is
  // sent.
  int err = ENOTCONN;
  if (progId == ProgramId::VirtualIPMonitor) {
    // Loading the ticket reads files.
    err = co_await Blocking([&core, &posix, &binding, port] {
      binding = LocalServiceBinding(core, posix, port);
      return binding != nullptr ? 0 : ENOTCONN;
    });
  } else if (progId == ProgramId::ZSIServer) {
    binding = LocalFsrvBindings::Get(core.clusterName(), port, &err);
    // Null with no error means that the port was in range but the binding failed; EINVAL for a bad
    // port is kept.
    if (binding == nullptr && err == 0) err = ENOTCONN;
  }
  if (binding == nullptr) {
    VEKT_TRACE(Client, Err, "Failed to get local service binding for proc %d prog %d err: %d",
               procId, progId, err);
    co_return err;
  }
  // `data` and `target` are locals of the coroutine because the send keeps only their addresses,
  // and the reply callback uses `target` while this coroutine is suspended.
  const iovec data{const_cast<uint8_t*>(request.data()), request.size()};
  std::pair<RawReplyCallback*, void*> target{copyCb, copyCbArg};
  // Counted only from here, after the early return for a missing binding, so that each start has
  // its end.
  ClientStatsRpcStart(progId, procId);
  err = co_await FsrvComms::Transmit(
      binding, {progId, procId}, nullptr, nullptr,
      {.requestData = {&data, 1}, .envCB = CopyLocalServiceResponse, .envCBArg = &target});
  ClientStatsRpcEnd(progId, procId);
  VEKT_TRACE(Client, Debug, "SendRequestToLocalServiceDone %d:%d err %d", progId, procId, err);
  co_return err;
}

Async SendRawRequestToFsrvAsync(ClientCore& core, FileCaches& caches, Fid fid, uint16_t progId,
                                uint16_t procId, std::span<const uint8_t> request,
                                RawReplyCallback* copyCb, void* copyCbArg, bool forceSoftMount) {
  RawCall call(fid, {progId, procId, "raw"}, request, copyCb, copyCbArg, forceSoftMount);
  co_await OnQueue(fid);
  int err = co_await FsrvComms::SendRequestToFsrv(core, call, nullptr, /*neverGiveUp=*/true);
  // The cached paths are dropped only once the server has accepted the rename; after a failure
  // they are left as they were.
  if (err == 0 && progId == kFileServerProgram && procId == S3BucketRenameProc) {
    err = InvalCachesPostS3Rename(caches.pathCache(), request);
  }
  co_return err;
}

}  // namespace vekt::fs
