// The operations of RpcThr that make calls.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>

#include "base/check.h"
#include "base/cpu_queue.h"
#include "base/prefetch.h"
#include "dispatch/brief_watch.h"
#include "dispatch/dispatch_threaded.h"
#include "rpc/binding/binding.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/binding/data_in_hand.h"
#include "rpc/frame/iovec_cursor.h"
#include "rpc/frame/program_ids.h"
#include "rpc/front/recycled_storage.h"
#include "rpc/front/rpc_thr.h"
#include "rpc/front/thr_work_area.h"
#include "rpc/server/server.h"

namespace vekt::fs {
namespace {

static_assert(kRpcNeverTimeOut == kNoTimeoutProcBit);

// Asks for the lines of `length` bytes at `start`, to be read, or written before they are read.
void AskForLines(const void* start, size_t length, bool write = false) {
  if (write) return PrefetchForWrite(start, length);
  const auto first = reinterpret_cast<uintptr_t>(start) & ~uintptr_t{63};
  const auto end = reinterpret_cast<uintptr_t>(start) + length;
  for (uintptr_t at = first; at < end; at += 64)
    __builtin_prefetch(reinterpret_cast<const char*>(at));
}

// The readers of these calls do their bookkeeping in the set-up callback, data or no data.
bool IsReadCall(uint16_t programId, uint16_t procedureId) {
  constexpr uint16_t kFileReadProc = 22, kFileReadMCProc = 122, kGetProc = 3;
  const uint16_t proc = procedureId & ~kRpcNeverTimeOut;
  if (programId == ProgramId::FileServer) return proc == kFileReadProc || proc == kFileReadMCProc;
  return programId == ProgramId::DBServer && proc == kGetProc;
}

struct Call : RpcThrWorkArea {
  Call(RpcBinding* target, uint16_t program, uint16_t procedure, const RpcThr::Message* requestMsg,
       RpcThr::Message* responseMsg, const SendOptions& sendOptions)
      : RpcThrWorkArea(target),
        programId(program),
        procedureId(procedure),
        request(requestMsg),
        response(responseMsg),
        options(sendOptions),
        outIov(options.replyData.data()),
        outIovlen(static_cast<int>(options.replyData.size())) {}

  // Starts the call on this thread in place of the idle server thread, or else on that thread,
  // and waits for it.
  int StartAndWait();
  // The same without waiting: the completion runs on the server thread, and may have run by the
  // time this returns, so the caller must not touch the call afterwards.
  void Start();
  // Writes the call's request on this thread while the server thread sleeps, as that thread
  // would. Returns whether it did; if not, nothing has been done.
  bool StartInPlace();
  static void StartRpc(void* arg, int err);
  // Asks for what StartRpc and the request's framing touch first: the call itself, which the
  // caller's thread made, and then the request's buffers and bytes that it names.
  static void AskFor(const void* arg, int depth);
  static void ReplyReady(void* arg, int err);
  // Asks for what ReplyReady touches first: the call, then what its reply's data lands in and
  // the set-up callback's argument, which the caller's thread wrote.
  static void AskForReply(const void* arg, int depth);
  void ReadReplyData();
  void Complete(int err);

  const uint16_t programId;
  const uint16_t procedureId;
  const RpcThr::Message* const request;
  RpcThr::Message* const response;
  const SendOptions options;
  iovec* outIov;
  int outIovlen;
  // Set by the completion of a waited call just before it wakes the waiter, for its watch.
  std::atomic<bool> completed = false;
};

int Call::StartAndWait() {
  VEKT_CHECK(!binding->instance().OnRpcThread());
  if (!StartInPlace()) ScheduleOnServerThread(StartRpc);
  if (ReplyWatcher* watcher = ReplyWatcher::OfThisThread()) (void)watcher->Watch(completed);
  return sync.Wait();
}

void Call::Start() {
  // Started from a turn of the server thread itself, the request is framed now; the socket that is
  // being read writes it before it reads on (RpcSocket::DataArrived).
  if (options.startAtOnce && binding->instance().OnRpcThread() && binding->CanStartInPlace()) {
    return StartRpc(static_cast<RpcThrWorkArea*>(this), 0);
  }
  if (!StartInPlace()) ScheduleOnServerThread(StartRpc);
}

// The frame leaves at once, as it would from the server thread, which then need not be woken for
// it: only for the reply. The reply and any failure still reach the call through the server
// thread's queue, and that thread cannot take them before the turn in its place has ended.
// A server thread always posts, whatever its binding's index: that of another instance may have the
// same queue id, and what its turn posted would then be queued as that thread's own work.
bool Call::StartInPlace() {
  if (options.hasRdmaPayload || IsRPCThread(GetMyQid())) return false;
  return binding->server().loop().RunInPlace([this] {
    if (!binding->CanStartInPlace()) return false;
    StartRpc(static_cast<RpcThrWorkArea*>(this), 0);
    return true;
  });
}

void Call::AskFor(const void* arg, int depth) {
  const Call& call = OperationOf<Call>(const_cast<void*>(arg));
  const std::span<const iovec> data = call.options.requestData;
  // The call to read: a waited call's waiter watches it, and would lose its line to a fetch for
  // writing. What the reply's data lands in is written first, by the copy.
  if (depth == 0) {
    AskForLines(&call, sizeof(Call));
  } else if (depth == 1) {
    if (!data.empty()) AskForLines(data.data(), std::min<size_t>(data.size(), 2) * sizeof(iovec));
  } else {
    for (size_t i = 0; i < data.size() && i < 2; ++i) {
      AskForLines(data[i].iov_base, std::min<size_t>(data[i].iov_len, 128));
    }
  }
}

void Call::AskForReply(const void* arg, int depth) {
  const Call& call = OperationOf<Call>(const_cast<void*>(arg));
  if (depth == 0) {
    AskForLines(&call, sizeof(Call));
  } else if (depth == 1) {
    if (call.options.iovSetupCBArg != nullptr) {
      AskForLines(call.options.iovSetupCBArg, 256);
    }
    if (call.outIovlen > 0) {
      AskForLines(call.outIov, std::min(call.outIovlen, 2) * sizeof(iovec));
    }
  } else {
    for (int i = 0; i < call.outIovlen && i < 2; ++i) {
      AskForLines(call.outIov[i].iov_base, std::min<size_t>(call.outIov[i].iov_len, 128),
                  /*write=*/true);
    }
  }
}

// Ahead of their turns, the server thread asks for the calls that it is to start or end.
const bool kCallsAskedFor = (DispatchThreaded::SetAsker(Call::StartRpc, Call::AskFor),
                             DispatchThreaded::SetAsker(Call::ReplyReady, Call::AskForReply), true);

void Call::StartRpc(void* arg, int /*err*/) {
  Call& call = OperationOf<Call>(arg);
  const SendOptions& options = call.options;
  RpcWorkArea& wa = call.rpcWA;
  wa.Begin(RpcWorkArea::Kind::kRequest, call.binding, ReplyReady, arg);
  // The reply is handled on the server thread, wherever the call started.
  wa.srcCpuQid_ = static_cast<uint16_t>(call.binding->GetBindingCpuQ());
  wa.iid_ = static_cast<uint8_t>(call.binding->iid());
  wa.programId = call.programId;
  wa.procedureId = call.procedureId;
  wa.requestMsg = call.request;
  wa.replyMsg = call.response;
  if (!options.hasRdmaPayload) {
    wa.iov = const_cast<iovec*>(options.requestData.data());
    wa.iovlen = static_cast<int>(options.requestData.size());
  }
  wa.encryptProtobuf_ = options.encryptProtobuf;
  wa.hasRdmaPayload_ = options.hasRdmaPayload;
  wa.envCB = options.envCB;
  wa.envCBArg = options.envCBArg;
  wa.parseCB = options.parseCB;
  wa.parseCBArg = options.parseCBArg;
  wa.writeAtOnce_ = options.startAtOnce;
  wa.timeoutMillis_ = call.binding->GetTimeoutMillis();
  call.binding->NewCall(&wa);
}

// Runs when the reply has come, and again when its data has been read: at once if the data came
// with the reply.
void Call::ReplyReady(void* arg, int err) {
  Call& call = OperationOf<Call>(arg);
  if (err != 0) return call.Complete(err);

  const uint32_t moreToRead = call.rpcWA.moreToRead;
  if (call.options.iovSetupCB != nullptr &&
      (moreToRead != 0 || IsReadCall(call.programId, call.procedureId))) {
    call.options.iovSetupCB(call.options.iovSetupCBArg, static_cast<int>(moreToRead),
                            call.rpcWA.replyHasRdmaPayload_, &call.outIovlen, &call.outIov);
  }
  if (moreToRead != 0) return call.ReadReplyData();
  call.Complete(0);
}

void Call::ReadReplyData() {
  if (binding->server().tracelevel() != 0) {
    std::fprintf(stderr, "RPC: getdata: %s %d.%d mtr:%d ctx:%llx\n",
                 binding->GetPeerSockAddr().c_str(), programId, procedureId, rpcWA.moreToRead,
                 reinterpret_cast<unsigned long long>(rpcWA.context));
  }
  rpcWA.moreToRead = 0;
  // A read that needs no socket (most often data that came whole with the reply) ends now, and the
  // call goes on as that read's completion would have it, without a second pass through the queue.
  if (binding->instance().OnRpcThread()) {
    if (const std::optional<int> err =
            TakeReplyDataInHand(*binding, rpcWA.context, IovecSpan(outIov, outIovlen))) {
      rpcWA.context = nullptr;
      return ReplyReady(static_cast<RpcThrWorkArea*>(this), *err);
    }
  }
  binding->GetData(rpcWA.context, outIovlen, outIov, ReplyReady, static_cast<RpcThrWorkArea*>(this),
                   &rpcWA);
}

void Call::Complete(int err) {
  CallbackFunc* const asyncCB = options.asyncCB;
  if (asyncCB == nullptr) {
    // Before the wake: once woken, the waiter may end the call.
    completed.store(true, std::memory_order_release);
    return sync.Signal(err);
  }
  void* const asyncCBarg = options.asyncCBarg;
  RecycledStorage<Call>::End(this);
  asyncCB(asyncCBarg, err);
}

}  // namespace

int RpcThr::SendRequest(RpcBinding* binding, uint16_t programId, uint16_t procedureId,
                        const Message* request, Message* response, const SendOptions& options) {
  if (options.asyncCB == nullptr) {
    Call call(binding, programId, procedureId, request, response, options);
    return call.StartAndWait();
  }
  RecycledStorage<Call>::Make(binding, programId, procedureId, request, response, options)->Start();
  return 0;
}

void RpcThr::SendRequestAsync(RpcBinding* binding, uint16_t programId, uint16_t procedureId,
                              const Message* request, Message* response, CallbackFunc* asyncCB,
                              void* asyncCBarg) {
  (void)SendRequest(binding, programId, procedureId, request, response,
                    {.asyncCB = asyncCB, .asyncCBarg = asyncCBarg});
}

int RpcThr::SendJavaRequest(RpcBinding* binding, uint16_t programId, uint16_t procedureId,
                            std::span<const uint8_t> request, JavaEnvAllocCallback* envCB,
                            void* envCBArg) {
  const iovec message = {const_cast<uint8_t*>(request.data()), request.size()};
  return SendRequest(binding, programId, procedureId, nullptr, nullptr,
                     {.requestData = {&message, 1}, .envCB = envCB, .envCBArg = envCBArg});
}

int RpcThr::CloseBinding(RpcBinding* binding) {
  return RpcThrWorkArea(binding).ScheduleOnServerThreadAndWait([](void* arg, int) {
    auto& wa = OperationOf<RpcThrWorkArea>(arg);
    wa.binding->CloseBinding(RpcThrWorkArea::Wakeup, arg, &wa.rpcWA);
  });
}

}  // namespace vekt::fs
