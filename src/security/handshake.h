#pragma once

// What the secure-server program decides, free of I/O. Its caller reads the call and the binding
// into a `SecureCall`, applies the outcome to the binding and then sends the reply. Call on the RPC
// queue that serves the call, whose blacklist is the one consulted.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "proto/security.pb.h"

namespace vekt::fs {

class IpAddr;

// The answer by which a server proves that it could open the client's ticket.
constexpr uint64_t AnswerToChallenge(uint64_t challenge) { return challenge + 1; }

struct SecureCall {
  std::span<const uint8_t> request;  // Already decrypted.
  const Ticket* ticket = nullptr;    // Opened from the call's frame, if it carried one.
  bool isCrossClusterCall = false;   // That ticket was sealed under `ClusterKey`.
  const IpAddr* clientIp = nullptr;
  std::string_view peerAddress;  // For the log.
  bool traceOn = false;          // Log why a refresh is refused.
};

// What an accepted ticket changes on the caller's binding.
struct TicketGrant {
  Ticket ticket;  // Replaces the obtained ticket.
  bool allowImpersonation = false;
  bool impersonationScoped = false;
  bool tenantUser = false;  // Sets the binding's flag; nothing clears it.
};

struct HandshakeOutcome {
  TicketGrant grant;
  bool sessionKeyServer = true;  // This side rotates the session keys.
  bool newSessionKey = false;    // The response's key is to be installed on the binding.
  AuthenticationResp response;   // To be sealed with the ticket's user key.
};

struct RefreshOutcome {
  std::optional<TicketGrant> grant;  // Nothing when the ticket is refused.
  RefreshTicketResp response;
};

// `sessionKey` is the binding's, or null. Without an outcome the call is to be rejected,
// unencrypted, as a failed authentication, and the binding left as it is.
std::optional<HandshakeOutcome> RespondToChallenge(const SecureCall& call,
                                                   uint64_t serverExchangeId,
                                                   const Key* sessionKey);

// Always answered, with status 0 or EINVAL.
RefreshOutcome RefreshTicket(const SecureCall& call);

}  // namespace vekt::fs
