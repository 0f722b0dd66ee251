/*
 * Carries the answer to an incoming call from the thread that produced it to a connection of the
 * binding. The sending methods fill the work area through BeginReply and pass it to the RPC
 * thread, where the binding's epoch is compared with the one the request came in under. Messages
 * go through NewReply, perhaps a detour over OffloadSerialize, and FormatNewMsg; replies laid out
 * by the caller go through SendLaidOutReply. Both paths end with the timer and
 * XmitOnAnyConnection. An ONC reply over RDMA takes neither and goes straight to the RDMA hook.
 */
#include "rpc/binding/reply_sender.h"

#include <cerrno>
#include <utility>

#include "dispatch/dispatch.h"
#include "rpc/binding/binding.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/binding/completion.h"
#include "rpc/binding/frame_writer.h"
#include "rpc/binding/offload.h"
#include "rpc/frame/frame_prefix.h"
#include "rpc/rdma_hooks.h"
#include "rpc/rpc_log.h"
#include "rpc/server/call_context.h"
#include "rpc/server/local_calls.h"
#include "rpc/server/server.h"

namespace vekt::fs {
namespace {

// Ends a reply for which FormatMsg made no frame. ESTALE reaches the callback as it is and other
// errors negated, so E2BIG arrives as -E2BIG. ETIME also closes the binding's connections, since
// the ticket behind them has expired.
void FailUnframedReply(RpcWorkArea* wa, int err) {
  // Taken first, because the callback may free or reuse the work area, as RejectCall's does.
  RpcBinding& binding = *wa->callBinding;
  CallAllCBs(wa, err == ESTALE ? err : -err);
  if (err != ETIME) return;
  VEKT_RPC_LOG(binding.server(), 1,
               "Closing the binding %s as ticket obtained for user %d got expired",
               binding.GetPeerSockAddr(), binding.ticketObtained()->usercreds().uid());
  binding.CloseAllConnections(ETIME);
}

}  // namespace

RpcBinding& ReplySender::self() { return static_cast<RpcBinding&>(*this); }

void ReplySender::BeginReply(RpcCallContext* ctx, int iovlen, iovec* iov, CallbackFunc* sent,
                             void* arg, RpcWorkArea* wa) {
  ctx->Touch();
  // Begin clears the context, the message and its serialized bytes, so whatever describes this
  // reply has to be set after it, here and in the callers.
  wa->Begin(RpcWorkArea::Kind::kReply, &self(), sent, arg);
  wa->context = ctx;
  // A frame that failed authentication is rejected before its program is known.
  wa->programId = ctx->program != nullptr ? static_cast<uint16_t>(ctx->program->programId()) : 0;
  wa->procedureId = ctx->procedureId;
  wa->iov = iov;
  wa->iovlen = iovlen;
  wa->encryptMsg_ = self().secure_;
  wa->encryptProtobuf_ = false;
  wa->hasRdmaPayload_ = false;
}

void ReplySender::SendReply(RpcCallContext* ctx, const google::protobuf::MessageLite* reply,
                            int iovlen, iovec* iov, bool encryptProtobuf, CallbackFunc* sent,
                            void* arg, RpcWorkArea* wa, bool hasRdmaPayload) {
  BeginReply(ctx, iovlen, iov, sent, arg, wa);
  wa->answerMsg = reply;
  wa->encryptProtobuf_ = encryptProtobuf;
  wa->hasRdmaPayload_ = hasRdmaPayload;
  RunOnRpcThread(wa, NewReplyCB);
}

void ReplySender::SendSerializedReply(RpcCallContext* ctx, std::span<const uint8_t> reply,
                                      int iovlen, iovec* iov, CallbackFunc* sent, void* arg,
                                      RpcWorkArea* wa) {
  BeginReply(ctx, iovlen, iov, sent, arg, wa);
  wa->serializedMsg = reply;
  RunOnRpcThread(wa, NewReplyCB);
}

void ReplySender::RejectCall(RpcCallContext* ctx, uint16_t reason, bool encryptMsg) {
  // The work area is its own callback argument, so completing the refusal, with or without an
  // error, frees it.
  constexpr auto rejectedCall = [](void* arg, int) { delete static_cast<RpcWorkArea*>(arg); };
  auto* wa = new RpcWorkArea;
  BeginReply(ctx, 0, nullptr, rejectedCall, wa, wa);
  // These replace what BeginReply took from the call: a refusal travels under the reserved
  // program, with the reason in the place of the procedure.
  wa->programId = ReservedProgramId;
  wa->procedureId = reason;
  // Can only switch sealing off: on a binding that is not secure the flag stays false even when
  // `encryptMsg` is true.
  wa->encryptMsg_ &= encryptMsg;
  wa->srcCpuQid_ = 0;  // Nobody waits, so the RPC thread frees it.
  RunOnRpcThread(wa, NewReplyCB);
}

void ReplySender::OncSendRdmaDone(void* arg, int err) {
  auto* done = static_cast<OncSendRdmaWA*>(arg);
  GlobalDispatch::ExecuteAt(GlobalDispatch::GetMyInstanceId(), done->iid, done->qid, done->doneCB,
                            done->cbarg, err, 0, &done->globalWA);
}

void ReplySender::SendONCReply(RpcCallContext* ctx, int iovlen, iovec* iov, CallbackFunc* sent,
                               void* arg, RpcWorkArea* wa) {
  VEKT_RPC_LOG(self().server(), 4, "Sending reply, seq %lld, callid %d", ctx->hdr.sequence(),
               ctx->hdr.callid());
  if (self().isRdmaOnc_) {
    // The reply lies in the call's reply buffer, behind the room for the transport's header.
    void* rdmaWA = ctx->rdmaWA;
    ctx->Free();
    OncSendRdmaWA& done = wa->oSendRdmaWA;
    // This path skips Begin, so the calling thread's queue and instance are noted here for
    // OncSendRdmaDone to return to.
    done.qid = GlobalDispatch::GetMyQid(&done.iid);
    done.doneCB = sent;
    done.cbarg = arg;
    // Without the hook the error takes the same route as a real completion, so `sent` still runs
    // on the recorded queue.
    if (g_RdmaHelper->OncSendRdmaReplyFunc == nullptr) return OncSendRdmaDone(&done, EOPNOTSUPP);
    return g_RdmaHelper->OncSendRdmaReplyFunc(rdmaWA, iov, iovlen, OncSendRdmaDone, &done);
  }
  BeginReply(ctx, iovlen, iov, sent, arg, wa);
  RunOnRpcThread(wa, [](void* reply, int) {
    auto* laidOut = static_cast<RpcWorkArea*>(reply);
    laidOut->callBinding->SendLaidOutReply(laidOut);
  });
}

// The connection's writer watches its socket for room whenever a reply does not fit.
void ReplySender::SendKafkaReply(RpcCallContext* ctx, int iovlen, iovec* iov, CallbackFunc* sent,
                                 void* arg, RpcWorkArea* wa) {
  SendONCReply(ctx, iovlen, iov, sent, arg, wa);
}

// Sends the caller's bytes as they are, on the RPC thread. The context is given up before the
// first return, so no outcome leaves it behind.
void ReplySender::SendLaidOutReply(RpcWorkArea* wa) {
  RpcBinding& binding = self();
  // The work area lets go of the context here, so that its completion finds no pointer to one
  // already freed.
  RpcCallContext* ctx = std::exchange(wa->context, nullptr);
  // Has to be worked out while the context still exists. A request taken in at epoch 3 is stale
  // once the binding is at 4, and so is one on a binding that has become unusable.
  const bool stale =
      ctx->bindingEpoch != binding.epoch() || binding.connectState() == ConnectState::Unusable;
  wa->conn = ctx->conn;
  wa->callEpoch = ctx->hdr.epoch();
  wa->seqNo = ctx->hdr.sequence();
  wa->callId = ctx->hdr.callid();
  binding.ConsumeStaleOrFreeContext(ctx);
  if (stale) return CallAllCBs(wa, -ENOTCONN);
  // Only a socket carries records of another protocol.
  if (binding.IsInProcess()) return CallAllCBs(wa, EOPNOTSUPP);

  const std::span<const iovec> bytes = IovecSpan(wa->iov, wa->iovlen);
  if (ComputeLenFromVecs(bytes) > kMaxFrameLen) return CallAllCBs(wa, -E2BIG);
  wa->frame.Build(0, {}, bytes);
  Count(binding.instance().stats().bytesSent, wa->frame.size());
  wa->timeoutMillis_ = RpcBinding::TimeoutMillis();
  // The last use of the work area here is XmitOnAnyConnection, so the timer has to know of it
  // beforehand.
  binding.instance().timer().RememberWA(wa);
  binding.XmitOnAnyConnection(wa);
}

void ReplySender::KafkaRejectCall(RpcCallContext* ctx) { self().ConsumeStaleOrFreeContext(ctx); }

void ReplySender::ReleaseResources(RpcCallContext* ctx, CallbackFunc* done, void* arg,
                                   RpcWorkArea* wa) {
  wa->Begin(RpcWorkArea::Kind::kControl, &self(), done, arg);
  wa->context = ctx;
  RunOnRpcThread(wa, [](void* self, int) {
    auto* release = static_cast<RpcWorkArea*>(self);
    // Compared on the RPC thread and not in the caller's.
    const bool stale = release->context->bindingEpoch != release->callBinding->epoch();
    CallAllCBs(release, stale ? ESTALE : 0);
  });
}

void ReplySender::NewReplyCB(void* arg, int) {
  auto* wa = static_cast<RpcWorkArea*>(arg);
  wa->callBinding->NewReply(wa);
}

void ReplySender::NewReply(RpcWorkArea* wa) {
  RpcBinding& binding = self();
  RpcCallContext* ctx = wa->context;
  // Comes before the epoch check and the framing, which apply only to replies that leave the
  // process.
  if (binding.IsInProcess()) return LocalReply(wa);
  if (ctx->bindingEpoch != binding.epoch()) {
    VEKT_RPC_LOG(
        binding.server(), 1,
        "Epoch mistmach: Dropping reply (to be sent), seqno %lld binding epoch %u epoch %u ",
        ctx->hdr.sequence(), ctx->bindingEpoch, binding.epoch());
    return CallAllCBs(wa, ESTALE);
  }
  // Now and not when the reply is written: the peer may not read until its request is out.
  if (ctx->dataSocket != nullptr) ctx->dataSocket->bulk().Disown();

  const RpcServer& server = binding.server();
  // ByteSizeLong also stores the size in the message, where OffloadSerialize reads it for its log
  // line. Replies that are already serialized have no `answerMsg` and go straight on.
  if (wa->answerMsg != nullptr && server.offloadsMessages() &&
      server.offloadDeserialize(wa->answerMsg->ByteSizeLong())) {
    return OffloadSerialize(wa);
  }
  FormatNewMsg(wa, 0);
}

// Reached directly from NewReply or, after offloading, from SerializeCB. In the second case `err`
// may report a failed serialization, and no frame is made.
void ReplySender::FormatNewMsg(RpcWorkArea* wa, int err) {
  RpcBinding& binding = self();
  const RpcHeader& request = wa->context->hdr;
  if (err != 0) return CallAllCBs(wa, err);
  // Checked again although NewReply did so, because the binding may have been closed while the
  // message was on the compression queue.
  if (wa->context->bindingEpoch != binding.epoch()) return CallAllCBs(wa, -ENOTCONN);

  // The reply repeats the request's identifiers so that the peer can match it to its call.
  wa->callEpoch = request.epoch();
  wa->seqNo = request.sequence();
  wa->callId = request.callid();
  wa->connId = request.connid();
  wa->doNotTimeout_ = request.donottimeout();
  wa->conn = wa->context->conn;
  err = FormatMsg(wa, {.peerSentCapabilities = request.capabilities() != 0});
  if (!traceIsHeartBeat(wa->programId, wa->procedureId)) {
    VEKT_RPC_LOG(binding.server(), 4, "<Rpc %s %d.%d e:%d seq:%lld callId %u  connId %u len:%d",
                 binding.GetPeerSockAddr(), wa->programId, wa->procedureId, wa->callEpoch,
                 wa->seqNo, wa->callId, wa->connId,
                 err != 0 ? -err : static_cast<int>(wa->frame.size()));
  }
  // Tested after the log line, so that a failure is logged too, with the negated error in the
  // place of the length.
  if (err != 0) return FailUnframedReply(wa, err);

  Count(binding.instance().stats().bytesSent, wa->frame.size());
  wa->timeoutMillis_ = RpcBinding::TimeoutMillis();
  binding.instance().timer().RememberWA(wa);
  binding.XmitOnAnyConnection(wa);
}

}  // namespace vekt::fs
