/*
 * Serves the challenge handshake and the ticket refresh for a binding. RequestArrived rejects
 * calls whose caller has gone and procedures other than these two, gathers the facts about the
 * caller into a SecureCall, and passes it to the matching handler. Both handlers store a granted
 * ticket and its flags through Grant, and reply through Answer, which keeps the response alive
 * until it has been sent.
 */
#include "rpc/secure/secure_server.h"

#include <optional>
#include <string>
#include <utility>

#include "rpc/binding/binding.h"
#include "rpc/server/call_context.h"
#include "rpc/server/server.h"
#include "security/handshake.h"

namespace vekt::fs {
namespace {

template <typename Response>
void Answer(RpcBinding& binding, RpcCallContext* ctx, Response response) {
  struct SecureServerWA {
    static void CommonResponseSent(void* arg, int /*err*/) {
      delete static_cast<SecureServerWA*>(arg);
    }
    Response response;
    RpcWorkArea rpcWA;
  };
  // The response and the work area must outlast this method, so they share one heap object, which
  // CommonResponseSent deletes.
  auto* wa = new SecureServerWA{.response = std::move(response)};
  binding.SendReply(ctx, &wa->response, 0, nullptr, true, SecureServerWA::CommonResponseSent, wa,
                    &wa->rpcWA);
}

void Grant(RpcBinding& binding, TicketGrant grant) {
  binding.SetTicketObtained(std::move(grant.ticket));
  binding.allowImpersonation_ = grant.allowImpersonation;
  binding.impersonationScoped_ = grant.impersonationScoped;
  // Unlike the two flags above, this one is only ever set here; a later grant without tenantUser
  // leaves it standing.
  if (grant.tenantUser) binding.isTenantUser_ = true;
}

void ServeChallenge(RpcBinding& binding, RpcCallContext* ctx, const SecureCall& call) {
  SessionKeys& keys = binding.sessionKeys_;
  Key current;
  // The handshake gets a copy of the present session key, or null below if the binding has none.
  if (keys.GetSessionKey() != nullptr) current.set_key(*keys.GetSessionKey());
  std::optional<HandshakeOutcome> outcome = RespondToChallenge(
      call, binding.server().exchangeId(), current.has_key() ? &current : nullptr);
  if (!outcome) return binding.RejectCall(ctx, kRejectAuthnFailed, false);

  Grant(binding, std::move(outcome->grant));
  keys.set_sessionkeyserver(outcome->sessionKeyServer);
  if (outcome->newSessionKey)
    keys.SetSessionKey(outcome->response.sessionkey().key(), binding.era());
  // This comes last, because it moves away the response from which the session key has just been
  // read.
  Answer(binding, ctx, std::move(outcome->response));
}

void ServeRefresh(RpcBinding& binding, RpcCallContext* ctx, const SecureCall& call) {
  RefreshOutcome outcome = RefreshTicket(call);
  if (outcome.grant) Grant(binding, std::move(*outcome.grant));
  Answer(binding, ctx, std::move(outcome.response));
}

}  // namespace

void SecureServer::RequestArrived(RpcBinding* r, RpcCallContext* ctx, uint16_t procedureId,
                                  uint32_t hdrLen, void* hdr) {
  // A caller that has gone must leave no ticket or key behind for the binding's next life.
  const bool callerGone = ctx->bindingEpoch != r->epoch() || ctx->myConnId != ctx->conn->myConnId_;
  if (callerGone || (procedureId != ChallengeResponseProc && procedureId != RefreshTicketProc)) {
    return r->RejectCall(ctx);
  }
  // A ticket may be bound to addresses, and the one that the caller advertises proves nothing.
  IpAddr clientIp = ctx->peerIp_;
  // The address of the live socket replaces the one from the context, which remains in use only if
  // the connection has no socket.
  if (ctx->conn->hasSocket()) RpcBinding::GetPeerIp(ctx->conn->sock(), &clientIp);
  const std::string peerAddress = r->GetPeerSockAddr();
  // The call points to locals of this method and into the context, so the handlers must not keep
  // it after they return.
  const SecureCall call = {
      .request = {static_cast<const uint8_t*>(hdr), hdrLen},
      .ticket = ctx->ticket.get(),
      .isCrossClusterCall = ctx->keyType == ClusterKey,
      .clientIp = &clientIp,
      .peerAddress = peerAddress,
      .traceOn = r->server().tracelevel() != 0,
  };
  if (procedureId == ChallengeResponseProc) {
    ServeChallenge(*r, ctx, call);
  } else {
    ServeRefresh(*r, ctx, call);
  }
}

}  // namespace vekt::fs
