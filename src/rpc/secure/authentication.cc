/*
 * Runs the challenge handshake as an asynchronous call on the binding. StartAuthentication
 * allocates a work area that holds the request, the response and the call state;
 * ConnectionAuthenticated takes it back as its owner, and either installs the session key or
 * closes the waiting connections. The binding may be reset or authenticated by another route in
 * between, so the epoch and connection id saved at the start help to decide whether the outcome
 * still counts.
 */
#include "rpc/secure/authentication.h"

#include <cerrno>
#include <memory>

#include "proto/security.pb.h"
#include "rpc/binding/binding.h"
#include "rpc/frame/program_ids.h"
#include "rpc/rpc_log.h"
#include "rpc/server/server.h"
#include "security/handshake.h"
#include "security/key_material.h"

namespace vekt::fs {
namespace {

struct AuthenticationWA {
  RpcConnection* conn;
  uint32_t epoch;   // Of the binding when the handshake started,
  uint32_t connId;  // and of the connection.
  AuthenticationReq request;
  AuthenticationResp response;
  RpcWorkArea rpcWA;
};

// A response without a status, or a success without its fields, gives EINVAL; the peer's own
// non-zero status is passed on; a wrong answer to the challenge gives EACCES.
int GetAuthenticationMessageError(const AuthenticationWA& wa) {
  const AuthenticationResp& response = wa.response;
  if (!response.has_status()) return EINVAL;
  if (response.status() != 0) return response.status();
  if (!response.has_challengeresponse() || !response.has_sessionkey()) return EINVAL;
  return response.challengeresponse() == AnswerToChallenge(wa.request.challenge()) ? 0 : EACCES;
}

// The binding has moved on, or has been authenticated by a frame from the peer.
bool IsMoot(const AuthenticationWA& wa) {
  const RpcBinding& binding = *wa.conn->binding_;
  // A changed connection id alone does not make the outcome moot, since other connections of the
  // binding may still be waiting for it.
  return wa.epoch != binding.epoch() || wa.conn->connectState() == ConnectState::Connected ||
         (wa.connId != wa.conn->myConnId_ && binding.connectState() == ConnectState::Connected);
}

void ConnectionAuthenticated(void* arg, int err) {
  const std::unique_ptr<AuthenticationWA> wa(static_cast<AuthenticationWA*>(arg));
  RpcBinding& binding = *wa->conn->binding_;
  if (wa->rpcWA.context != nullptr) binding.ConsumeStaleOrFreeContext(wa->rpcWA.context);
  // After a change of epoch the field may hold the ticket of a newer handshake, so it is left
  // alone.
  if (wa->epoch == binding.epoch()) binding.handshakeTicket_.reset();
  if (IsMoot(*wa)) return;

  if (err == 0) err = GetAuthenticationMessageError(*wa);
  if (err == 0) {
    const AuthenticationResp& response = wa->response;
    // The key goes in before MarkAuthenticated, so that a connection has it from the moment it
    // counts as connected.
    binding.sessionKeys_.SetSessionKey(response.sessionkey().key(), binding.era());
    // An absent exchangeresponse counts as true.
    binding.sessionKeys_.set_sessionkeyserver(!response.has_exchangeresponse() ||
                                              response.exchangeresponse());
    return binding.MarkAuthenticated();
  }
  VEKT_RPC_LOG(binding.server(), 1, "Authentication to %s failed with %d", wa->conn->ip_, err);
  for (RpcConnection& conn : binding.connections()) {
    if (conn.connectState() == ConnectState::Authenticating) conn.CloseConnection(err);
  }
}

}  // namespace

void StartAuthentication(RpcConnection& conn) {
  RpcBinding& binding = *conn.binding_;
  auto* wa =
      new AuthenticationWA{.conn = &conn, .epoch = binding.epoch(), .connId = conn.myConnId_};
  wa->request.set_challenge(KeyMaterial::GenerateRandomNumber());
  wa->request.set_exchangeid(binding.server().exchangeId());

  RpcWorkArea& call = wa->rpcWA;
  call.Begin(RpcWorkArea::Kind::kRequest, &binding, ConnectionAuthenticated, wa);
  call.programId = ProgramId::SecureServer;
  call.procedureId = ChallengeResponseProc;
  call.requestMsg = &wa->request;
  call.replyMsg = &wa->response;
  call.isAuthRequest_ = true;
  call.timeoutMillis_ = RpcBinding::TimeoutMillis();
  binding.NewCall(&call);
}

}  // namespace vekt::fs
