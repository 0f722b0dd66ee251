/*
 * Routes an accepted frame: a request gets its caller's details and goes to its program, and a
 * reply goes to the work area that its call id names in the binding's table. Both paths start from
 * ctx->conn, so the context must be attached to its connection first. For a reply, the work area's
 * state decides who completes the call: this code, or a writer that is still sending.
 */
#include "rpc/server/frame_dispatch.h"

#include <cerrno>

#include "base/clock.h"
#include "dispatch/dispatch.h"
#include "rpc/binding/binding.h"
#include "rpc/binding/completion.h"
#include "rpc/rpc_errors.h"
#include "rpc/rpc_log.h"
#include "rpc/server/call_context.h"
#include "rpc/server/server.h"
#include "trace/throttle.h"
namespace vekt::fs {
namespace {

void DefaultNewCallDispatcher(void* arg, int) {
  auto* ctx = static_cast<RpcCallContext*>(arg);
  ctx->Touch();
  ctx->program->RequestArrived(ctx->conn->binding_, ctx, ctx->procedureId, ctx->decryptedMsgLen,
                               ctx->decryptedMsg);
}

// A context that already has a ticket keeps its own key type. The binding's impersonation settings
// count only if it is secure; otherwise impersonation is allowed and not scoped, whatever those
// fields hold.
void DescribeCaller(RpcBinding& binding, RpcCallContext* ctx) {
  ctx->arrTime_ = MonotonicMillis();
  if (ctx->ticket == nullptr) ctx->keyType = binding.GetKeyType();
  if (binding.secure_) binding.IdentifyCaller(ctx);
  ctx->allowImpersonation = !binding.secure_ || binding.allowImpersonation_;
  ctx->impersonationScoped = binding.secure_ && binding.impersonationScoped_;
  ctx->isTenantUser_ = binding.isTenantUser_;
  ctx->peerIp_ = ctx->conn->ip_;
  ctx->peerPort_ = binding.port_;
  ctx->natIp_ = binding.natIp_;
}

// The call that a reply names, if its request has at least begun to leave.
RpcWorkArea* FindWaitingCall(const RpcBinding& binding, const RpcCallContext& ctx) {
  const RpcHeader& header = ctx.hdr;
  // Call ids are looked up only within one epoch, so a reply from another is dropped even if its
  // id is in the table.
  if (header.epoch() != binding.epoch()) {
    VEKT_RPC_LOG(binding.server(), 1,
                 "Dropping reply, seqno %lld binding epoch %u hdr epoch %u connid %u sock %d",
                 header.sequence(), binding.epoch(), header.epoch(), header.connid(), ctx.sock);
    return nullptr;
  }
  RpcWorkArea* wa = binding.calls_.Find(header.callid());
  if (wa == nullptr || wa->state_ == RpcWorkArea::WaitingForReply) return wa;
  // A reply can overtake the end of the write, so Xmitting counts too once firsttimeXmit_ is
  // clear.
  return wa->state_ == RpcWorkArea::Xmitting && !wa->firsttimeXmit_ ? wa : nullptr;
}

// Returns 0 or EPROTO. Without a replyMsg the raw bytes go to envCB, if there is one. With
// offload, 0 means only that parsing is put off, not that the bytes parse.
int DeliverMessage(const RpcCallContext& ctx, RpcWorkArea* wa) {
  const auto length = static_cast<int>(ctx.decryptedMsgLen);
  if (wa->replyMsg == nullptr) {
    if (wa->envCB != nullptr) wa->envCB(length, ctx.decryptedMsg, wa->envCBArg);
    return 0;
  }
  wa->offload_ = wa->callBinding->server().offloadDeserialize(ctx.decryptedMsgLen);
  return wa->offload_ || wa->ParseReply(ctx.decryptedMsg, length) ? 0 : EPROTO;
}

}  // namespace

void DispatchNewCall(RpcCallContext* ctx) {
  RpcBinding* binding = ctx->conn->binding_;
  RpcServer& server = binding->server();
  RpcProgram* program = ctx->program;
  ctx->Touch();
  DescribeCaller(*binding, ctx);
  VEKT_RPC_LOG(server, 4, "<InCall: [%s]:%u c %p pro %p %d.%d e:%d seq:%lld len:%d", ctx->peerIp_,
               ctx->peerPort_, ctx, program, program->programId(), ctx->procedureId,
               ctx->hdr.epoch(), ctx->hdr.sequence(), ctx->decryptedMsgLen + ctx->dataLen);
  IPStat& stat = server.ipStats()[binding->ipStatIdx_];
  ++stat.in;
  if (enableIPStatTrace)
    VEKT_LOG("[%s]:%u ipstat in %u out %u", stat.ip, stat.port, stat.in, stat.out);

  if (RpcProgramDispatchFunc* dispatch = program->dispatcher()) return dispatch(binding, ctx);
  // The context is the event's argument and holds its work area, so it must live until
  // DefaultNewCallDispatcher has run.
  GlobalDispatch::ExecuteAt(static_cast<uint32_t>(program->CpuQ(ctx->procedureId)),
                            DefaultNewCallDispatcher, ctx, 0, 0, &ctx->globalWA);
}

void MatchReply(RpcSocket& socket, RpcCallContext* ctx) {
  RpcConnection& conn = *ctx->conn;
  RpcBinding& binding = *conn.binding_;
  const RpcHeader& header = ctx->hdr;
  const bool rejected = ProgramOf(header.program_proc()) == ReservedProgramId;
  if (rejected &&
      (ctx->procedureId == kRejectAuthnFailed || ctx->procedureId == kRejectAuthnRetry)) {
    // Worked out before Free, as it reads the context. On an fsrv server a retry counts as a plain
    // failure.
    const bool retry = ctx->procedureId == kRejectAuthnRetry && !binding.server().fsrv();
    ctx->Free();
    static constinit LogThrottle throttle;
    if (!retry && throttle.Hit()) {
      VEKT_LOG(
          "The peer %s refused our ticket: it is damaged, expired or of another cluster. "
          "Obtain a new one with vektlogin and try again",
          binding.GetPeerSockAddr());
    }
    return binding.CloseAllConnections(retry ? kErrAuthnRetry : kErrAuthnFailed);
  }

  RpcWorkArea* wa = FindWaitingCall(binding, *ctx);
  if (wa == nullptr) return ctx->Free();
  VEKT_RPC_LOG(
      binding.server(), 3,
      "<ReplyArrived ip %s proc %d.%d seq %lld callid %u sock %d peerEpoch %u len %d mtr %d "
      "rdmapayload %d ctxstate %d hdrhasrdma %d ",
      conn.ip_, wa->programId, wa->procedureId, header.sequence(), header.callid(), ctx->sock,
      header.epoch(), ctx->decryptedMsgLen, ctx->dataLen, wa->hasRdmaPayload_, ctx->state,
      header.hasrdmapayload());
  // The call id matched but the sequence number, or on a secure frame the connection id, did not.
  // A reply without a waiting call is merely dropped; this one costs the connection.
  if (header.sequence() != wa->seqNo || (ctx->isSecure && header.connid() != wa->connId)) {
    VEKT_LOG("Wrong call, closing connection");
    ctx->Free();
    socket.CloseSocket(EPROTO);
    return;
  }

  conn.updateCounters(header.capabilities(), /*isRequest=*/false);
  wa->err = rejected ? ENOSYS : DeliverMessage(*ctx, wa);
  wa->context = ctx;
  wa->moreToRead = ctx->dataLen;
  wa->replyHasRdmaPayload_ = ctx->state == RpcCallContext::WaitingForRdmaDataRead;
  if (wa->state_ == RpcWorkArea::WaitingForReply) return CallAllCBs(wa, wa->err);

  // The writer still uses the caller's buffers, so it completes the call.
  binding.calls_.Remove(wa);
  // With the call out of the table, a second reply with the same id finds nothing. The flag tells
  // the writer that the result is already stored.
  wa->responseReceived_ = true;
}

}  // namespace vekt::fs
