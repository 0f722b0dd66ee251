/*
 * Decides how a server answers an authentication challenge or a ticket refresh, without touching
 * the binding. Both paths parse the request, obtain a ticket and pass it through ValidateTicket,
 * which turns it into a grant or refuses it. A challenge uses the ticket already opened from the
 * call's frame, while a refresh decrypts the one inside its request. The caller applies the
 * returned outcome.
 */
#include "security/handshake.h"

#include <cerrno>
#include <cstdio>

#include "security/security.h"
#include "trace/log.h"

namespace vekt::fs {
namespace {

bool Parse(const SecureCall& call, google::protobuf::MessageLite& request) {
  return request.ParseFromArray(call.request.data(), static_cast<int>(call.request.size()));
}

std::optional<TicketGrant> ValidateTicket(const SecureCall& call, const Ticket& ticket) {
  const Security& security = *Security::GetSecurityInstance();
  const uint32_t uid = ticket.usercreds().uid();
  if (security.IsTicketBlacklisted(&ticket)) {
    VEKT_LOG_STAMPED(CurrentLogStream(),
                     "SecureServer: Ticket from %s for %u has been blacklisted\n", call.peerAddress,
                     uid);
    return std::nullopt;
  }
  // Any one of three suffices: the ticket belongs to the user this process's Security runs as, it
  // carries the impersonation right, or it came from another cluster.
  const bool allowed =
      uid == security.uid() || ticket.canuserimpersonate() || call.isCrossClusterCall;
  // One nonempty list is enough to scope impersonation, but the scope is reported only where
  // impersonation is allowed at all.
  const bool listed = !ticket.impersonateduids().empty() || !ticket.impersonatedgids().empty();
  return TicketGrant{ticket, allowed, allowed && listed, ticket.istenant()};
}

// Returns why the request holds no usable ticket, or null.
const char* OpenRefreshedTicket(const SecureCall& call, Ticket* ticket) {
  RefreshTicketReq request;
  if (!Parse(call, request)) return "SecureServer: Unable to parse refreshTicket request\n";
  if (!request.has_encryptedticket())
    return "SecureServer: missing ticket in refreshTicket request\n";
  const std::string& sealed = request.encryptedticket();
  // `sealed` refers into `request`, which therefore has to outlive this call.
  const int err = Security::GetSecurityInstance()->DecryptTicket(
      reinterpret_cast<const uint8_t*>(sealed.data()), static_cast<int>(sealed.size()), ticket,
      call.clientIp);
  return err != 0 ? "SecureServer: unable to decrypt ticket\n" : nullptr;
}

}  // namespace

std::optional<HandshakeOutcome> RespondToChallenge(const SecureCall& call,
                                                   uint64_t serverExchangeId,
                                                   const Key* sessionKey) {
  AuthenticationReq request;
  if (!Parse(call, request)) {
    VEKT_LOG_STAMPED(CurrentLogStream(), "SecureServer: Unable to parse authentication request\n");
    return std::nullopt;
  }
  if (!request.has_challenge()) {
    VEKT_LOG_STAMPED(CurrentLogStream(),
                     "SecureServer: Missing challenge in authentication request\n");
    return std::nullopt;
  }
  // Validation precedes any answer, so a call without a ticket or with a blacklisted one learns
  // neither the challenge's answer nor a session key.
  if (call.ticket == nullptr) return std::nullopt;
  std::optional<TicketGrant> grant = ValidateTicket(call, *call.ticket);
  if (!grant) return std::nullopt;

  // The higher exchange id takes the role and a tie goes to this side: 7 against 7 makes it the
  // session key server. The response carries the negated flag, so both ends reach the same
  // decision.
  HandshakeOutcome outcome = {.grant = std::move(*grant),
                              .sessionKeyServer = serverExchangeId >= request.exchangeid(),
                              .newSessionKey = sessionKey == nullptr};
  outcome.response.set_status(0);
  outcome.response.set_challengeresponse(AnswerToChallenge(request.challenge()));
  outcome.response.set_exchangeresponse(!outcome.sessionKeyServer);
  // An existing session key is sent again rather than replaced; a fresh one is made only if the
  // binding has none.
  if (outcome.newSessionKey) {
    Security::GenerateRandomKey(outcome.response.mutable_sessionkey());
  } else {
    *outcome.response.mutable_sessionkey() = *sessionKey;
  }
  return outcome;
}

RefreshOutcome RefreshTicket(const SecureCall& call) {
  RefreshOutcome outcome;
  Ticket ticket;
  // A reason means the ticket never opened, so validation is skipped and the grant stays empty.
  if (const char* reason = OpenRefreshedTicket(call, &ticket)) {
    if (call.traceOn) std::fputs(reason, CurrentLogStream());
  } else {
    outcome.grant = ValidateTicket(call, ticket);
  }
  if (outcome.grant) {
    // The address is a view that need not end in NUL, so it is copied for %s.
    std::fprintf(CurrentLogStream(), "Secureserver: Updated ticket for %s\n",
                 std::string(call.peerAddress).c_str());
  }
  // Deriving the status from the grant covers an unreadable ticket and a blacklisted one alike.
  outcome.response.set_status(outcome.grant ? 0 : EINVAL);
  return outcome;
}

}  // namespace vekt::fs
