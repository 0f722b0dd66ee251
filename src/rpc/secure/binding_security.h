#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "rpc/secure/session_keys.h"

namespace vekt::fs {

class RpcBinding;
class RpcCallContext;
class Ticket;
class TicketAndKey;

// The part of a binding that knows who is at its two ends: the ticket that we present, the one that
// the peer presented, and the session keys. RPC thread only, unless said otherwise.
class BindingSecurity {
 public:
  // Any thread. Fetches our ticket for the binding's cluster; keeps the old one if there is none.
  void InitTicketAndKey();

  // Any thread. Either may be null.
  std::shared_ptr<const TicketAndKey> ticketAndKeyToUse() const;
  std::shared_ptr<const Ticket> ticketObtained() const;

  // Our ticket, fetched if the binding has none yet; null if there is none to be had.
  std::shared_ptr<const TicketAndKey> RequireTicket();

  void SetTicketObtained(Ticket ticket);

  // From now on only the user of `ticket` may join, even before the handshake has been served.
  void ReserveFor(const Ticket& ticket);

  // Whether the sender of `ctx` may add its socket to this binding, which it has named in its
  // header. Addresses prove nothing, so only the user whom the binding already serves may.
  bool MayJoin(const RpcCallContext& ctx) const;

  // Copies the peer's credentials into the context of a new call.
  void IdentifyCaller(RpcCallContext* ctx);

  // The peer holds the session key: every authenticating connection is now connected.
  void MarkAuthenticated();

  // Forgets the peer's ticket and the session keys, when the last connection has gone.
  void DeInit();

  uint64_t era();

  SessionKeys sessionKeys_;

  // The ticket that went out with the handshake, until the answer has come, which its user
  // key seals. A refresh may replace ticketAndKeyToUse() in between.
  std::shared_ptr<const TicketAndKey> handshakeTicket_;

 private:
  RpcBinding& self();

  std::optional<uint32_t> peerUid_;

  mutable std::mutex ticketMutex_;  // Guards the two pointers.
  std::shared_ptr<const TicketAndKey> ticketAndKeyToUse_;
  std::shared_ptr<const Ticket> ticketObtained_;
};

}  // namespace vekt::fs
