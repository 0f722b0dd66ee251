/*
 * Keeps the tickets and keys of one binding. Tickets are published as shared pointers to constant
 * objects under ticketMutex_: a writer builds a whole new object and swaps the pointer, while a
 * reader copies the pointer and may go on using the old ticket after a swap. The session keys and
 * the peer's uid have no lock and belong to the RPC thread. ReserveFor fixes that uid, MayJoin
 * compares later senders with it, and DeInit clears it together with the keys.
 */
#include "rpc/secure/binding_security.h"

#include "proto/security.pb.h"
#include "rpc/binding/binding.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/rpc_log.h"
#include "rpc/server/call_context.h"
#include "rpc/server/server.h"
#include "security/security.h"

namespace vekt::fs {

RpcBinding& BindingSecurity::self() { return static_cast<RpcBinding&>(*this); }

uint64_t BindingSecurity::era() { return self().instance().timer().rpcStartEra(); }

void BindingSecurity::InitTicketAndKey() {
  const char* cluster = self().clusterName();
  if (cluster == nullptr) return;
  auto ticket = std::make_shared<TicketAndKey>();
  Security* security = Security::GetSecurityInstance();
  // The fetch fills a private object before the lock is taken, so readers neither wait for it nor
  // see a half-filled ticket.
  if (security->GetTicketAndKeyForCluster(self().GetKeyType(), cluster, ticket.get()) != 0) return;
  std::lock_guard lock(ticketMutex_);
  ticketAndKeyToUse_ = std::move(ticket);
}

std::shared_ptr<const TicketAndKey> BindingSecurity::ticketAndKeyToUse() const {
  std::lock_guard lock(ticketMutex_);
  return ticketAndKeyToUse_;
}

std::shared_ptr<const Ticket> BindingSecurity::ticketObtained() const {
  std::lock_guard lock(ticketMutex_);
  return ticketObtained_;
}

std::shared_ptr<const TicketAndKey> BindingSecurity::RequireTicket() {
  if (auto ticket = ticketAndKeyToUse()) return ticket;
  // The pointer is read again afterwards, since the fetch may have failed or another thread may
  // have stored a ticket meanwhile.
  InitTicketAndKey();
  return ticketAndKeyToUse();
}

void BindingSecurity::SetTicketObtained(Ticket ticket) {
  // The uid must be read before the next line moves the ticket away.
  ReserveFor(ticket);
  auto obtained = std::make_shared<const Ticket>(std::move(ticket));
  std::lock_guard lock(ticketMutex_);
  ticketObtained_ = std::move(obtained);
}

void BindingSecurity::ReserveFor(const Ticket& ticket) { peerUid_ = ticket.usercreds().uid(); }

bool BindingSecurity::MayJoin(const RpcCallContext& ctx) const {
  // A binding that has a session key but no user for its peer is one that this process opened. It
  // cannot tell its peer's ticket from anyone else's, so no connection of the peer's joins it.
  if (!peerUid_) return sessionKeys_.GetSessionKey() == nullptr;
  // With a peerUid_ of 1001, a sender without a ticket and one whose ticket has uid 1002 are both
  // turned down.
  return ctx.ticket != nullptr && ctx.ticket->usercreds().uid() == *peerUid_;
}

void BindingSecurity::IdentifyCaller(RpcCallContext* ctx) {
  RpcBinding& binding = self();
  const auto ticket = ticketObtained();
  ctx->validCreds = ticket != nullptr && ticket->has_usercreds();
  if (ctx->validCreds) {
    ctx->creds = ticket->usercreds();
    VEKT_RPC_LOG(binding.server(), 4, "DispatchNewCall: prog %d.%d uid %d",
                 ctx->program->programId(), ctx->procedureId, ctx->creds.uid());
  } else {
    // Cleared so that no user is left in creds while validCreds is false.
    ctx->creds.Clear();
    VEKT_RPC_LOG(binding.server(), 4,
                 "DispatchNewCall: no ticket user credentials on secure binding %s prog %d.%d, "
                 "ticketObtained %d hasUserCreds %d allowImpersonation %d",
                 binding.GetPeerSockAddr(), ctx->program->programId(), ctx->procedureId,
                 ticket != nullptr, false, binding.allowImpersonation_);
  }
}

void BindingSecurity::MarkAuthenticated() {
  RpcBinding& binding = self();
  VEKT_RPC_LOG(binding.server(), 5, "Authentication complete for %s", binding.GetPeerSockAddr());
  for (RpcConnection& conn : binding.connections()) {
    if (conn.connectState() == ConnectState::Authenticating) binding.SetConnected(conn);
  }
}

void BindingSecurity::DeInit() {
  sessionKeys_ = {};
  handshakeTicket_.reset();
  peerUid_.reset();
  // Our own ticket stays, so the next connection can use it without a fetch.
  std::lock_guard lock(ticketMutex_);
  ticketObtained_.reset();
}

}  // namespace vekt::fs
