// The operations of RpcThr that take incoming calls and answer them.

#include "base/clock.h"
#include "rpc/binding/binding.h"
#include "rpc/front/recycled_storage.h"
#include "rpc/front/rpc_stats.h"
#include "rpc/front/rpc_thr.h"
#include "rpc/front/server_index.h"
#include "rpc/front/thr_work_area.h"
#include "rpc/server/call_context.h"

namespace vekt::fs {
namespace {

// An operation on an incoming call.
struct IncomingCallOp : RpcThrWorkArea {
  // GetData's writable buffers turn const on their way in, and the cast restores them, so that
  // reads and replies can share this type.
  IncomingCallOp(RpcBinding* caller, RpcCallContext* ctx, std::span<const iovec> buffers = {})
      : RpcThrWorkArea(caller),
        context(ctx),
        iov(const_cast<iovec*>(buffers.data())),
        iovlen(static_cast<int>(buffers.size())) {
    // Runs on the calling thread, before any step is queued.
    context->Touch();
  }

  RpcCallContext* const context;
  iovec* const iov;
  const int iovlen;
};

// A waiting caller keeps it on the stack. An asynchronous one lives in RecycledStorage from
// SendReply until ReplySent.
struct Reply : IncomingCallOp {
  Reply(RpcBinding* caller, RpcCallContext* ctx, const RpcThr::Message* replyMsg,
        const ReplyOptions& replyOptions)
      : IncomingCallOp(caller, ctx, replyOptions.data), message(replyMsg), options(replyOptions) {}

  // Either callback is enough to make the reply asynchronous.
  static bool IsAsync(const ReplyOptions& options) {
    return options.jniCB != nullptr || options.doneCB != nullptr;
  }

  // Runs on the server thread. The completion chosen here must match how SendReply made the
  // object: Wakeup signals a caller who waits, while ReplySent ends the storage itself.
  static void StartReply(void* arg, int /*err*/) {
    Reply& reply = OperationOf<Reply>(arg);
    reply.binding->SendReply(reply.context, reply.message, reply.iovlen, reply.iov, true,
                             IsAsync(reply.options) ? ReplySent : Wakeup, arg, &reply.rpcWA,
                             reply.options.hasRdmaPayload);
  }

  static void ReplySent(void* arg, int err) {
    Reply* reply = &OperationOf<Reply>(arg);
    ServerIndex& index = ServerIndex::Get(reply->binding->moduleIdx());
    // End gives up the reply, so the index and the callbacks are taken out of it first. Nothing
    // may read `reply` after that.
    const ReplyOptions options = reply->options;
    RecycledStorage<Reply>::End(reply);
    index.CompleteReply({options.jniCB, options.doneCB, options.cbarg, err});
  }

  // Only the pointer is kept, and likewise only the address of the iovec array. An asynchronous
  // caller must therefore leave both in place after SendReply has returned.
  const RpcThr::Message* const message;
  const ReplyOptions options;
};

// Called before the reply is scheduled, so the time covers the handling of the call but not the
// sending of its reply.
void CountReply(int serverIdx, const RpcCallContext& context, bool busy) {
  if (zivuRpcStats() == nullptr) return;
  const uint64_t now = MonotonicMillis();
  // The subtraction is unsigned and would wrap if the arrival time were ahead of the clock.
  // Arrival at 1000 and now 1250 gives 250; now 990 gives 0.
  const uint64_t elapsed = now > context.arrTime_ ? now - context.arrTime_ : 0;
  CountServedCall(serverIdx, context.procedureId, &ZIVURpcStat::timeTaken, elapsed);
  if (busy) CountServedCall(serverIdx, context.procedureId, &ZIVURpcStat::numRejects);
}

}  // namespace

IncomingCall RpcThr::JavaFetchNewCall(int serverIdx) {
  const IncomingCall call = ServerIndex::Get(serverIdx).FetchNewCall();
  // The procedure is known only once a call has been fetched, so the count follows the fetch.
  CountServedCall(serverIdx, call.procedureId, &ZIVURpcStat::numRpcs);
  return call;
}

// Blocks until the data has arrived or failed, which keeps the temporary work area and `buffers`
// alive for the step. Must not be called on an RPC thread.
int RpcThr::GetData(RpcBinding* binding, RpcCallContext* context, std::span<iovec> buffers) {
  return IncomingCallOp(binding, context, buffers)
      .ScheduleOnServerThreadAndWait([](void* arg, int) {
        auto& read = OperationOf<IncomingCallOp>(arg);
        read.binding->GetData(read.context, read.iovlen, read.iov, IncomingCallOp::Wakeup, arg,
                              &read.rpcWA);
      });
}

// Without callbacks this waits and returns the outcome of the sending. With one it returns 0 at
// once, and the error reaches the caller through ServerIndex::CompleteReply.
int RpcThr::SendReply(RpcBinding* binding, RpcCallContext* context, const Message* reply,
                      const ReplyOptions& options) {
  // The replies of an embedding program, which has no use for the counters, come with `doneCB`.
  if (options.doneCB == nullptr) CountReply(binding->moduleIdx(), *context, options.replyWithEBusy);
  if (!Reply::IsAsync(options)) {
    return Reply(binding, context, reply, options).ScheduleOnServerThreadAndWait(Reply::StartReply);
  }
  // The operation outlives this call, so it can't lie on the stack; ReplySent ends it.
  RecycledStorage<Reply>::Make(binding, context, reply, options)
      ->ScheduleOnServerThread(Reply::StartReply);
  return 0;
}

// Calls the binding directly on the caller's thread, with no work area and no wait. Only the
// reject is counted, not the time taken.
int RpcThr::RejectCall(RpcBinding* binding, RpcCallContext* context) {
  context->Touch();
  CountServedCall(binding->moduleIdx(), context->procedureId, &ZIVURpcStat::numRejects);
  binding->RejectCall(context);
  return 0;
}

}  // namespace vekt::fs
