// The serving side of the handshake and of ticket refresh, as a server decides them once the frame
// is open: an authentication request, as it comes or made with the challenge and exchange id that
// the input picks, with or without the ticket that the frame carried; and a refresh request whose
// ticket is bytes as they come or one sealed here with the server's key, perhaps damaged.
//
// A challenge is answered with itself plus one, and with the binding's session key or a fresh one.
// A revoked user is never granted, nor is impersonation to a user whose ticket does not allow it.
// A refresh is answered 0 with a grant or EINVAL without one, and a ticket sealed here and left
// whole is granted as it was made.

#include "security/handshake.h"

#include <cerrno>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/ip_addr.h"
#include "fuzz/fuzz.h"
#include "proto/security.pb.h"
#include "security/security.h"

using namespace vekt::fs;

namespace {

// The external tickets of this user that were made before a time far in the future are revoked.
constexpr uint32_t kRevokedUid = 7;
const uint64_t kRevokedUntilSeconds = CurrentTimeSeconds() + 10ull * 365 * 24 * 3600;
const IpAddr kClient = IpAddr::FromIpv4(0x0A000001);

uint32_t AUid(FuzzedDataProvider& in) {
  const uint32_t uids[] = {kRevokedUid, 1000, 1001, Security::GetSecurityInstance()->uid(),
                           in.ConsumeIntegral<uint32_t>()};
  return in.PickValueInArray(uids);
}

bool Revoked(const Ticket& ticket) {
  return ticket.isexternal() && ticket.usercreds().uid() == kRevokedUid &&
         ticket.creationtimesec() <= kRevokedUntilSeconds;
}

// The ticket as the frame carried it, already open.
Ticket OpenedTicket(FuzzedDataProvider& in) {
  Ticket ticket;
  if (in.ConsumeIntegralInRange(0, 7) == 0) {
    if (!ticket.ParseFromString(in.ConsumeBytesAsString(in.ConsumeIntegral<uint8_t>()))) {
      ticket.Clear();
    }
    return ticket;
  }
  ticket.mutable_usercreds()->set_uid(AUid(in));
  ticket.mutable_usercreds()->add_gids(in.ConsumeIntegral<uint16_t>());
  ticket.mutable_userkey()->set_key(std::string(32, 'u'));
  ticket.set_expirytime(TicketIssuer::MAX_EXPIRY_TIME);
  ticket.set_creationtimesec(CurrentTimeSeconds() - in.ConsumeIntegral<uint16_t>());
  ticket.set_isexternal(in.ConsumeBool());
  ticket.set_canuserimpersonate(in.ConsumeBool());
  if (in.ConsumeBool()) ticket.add_impersonateduids(static_cast<int32_t>(AUid(in)));
  if (in.ConsumeBool()) ticket.add_impersonatedgids(in.ConsumeIntegral<int32_t>());
  ticket.set_istenant(in.ConsumeBool());
  return ticket;
}

void Challenge(FuzzedDataProvider& in) {
  std::string request;
  std::optional<AuthenticationReq> made;
  if (in.ConsumeIntegralInRange(0, 3) == 0) {
    request = in.ConsumeBytesAsString(in.ConsumeIntegral<uint8_t>());
  } else {
    made.emplace();
    if (in.ConsumeIntegralInRange(0, 7) != 0) made->set_challenge(in.ConsumeIntegral<uint64_t>());
    if (in.ConsumeBool()) made->set_exchangeid(in.ConsumeIntegral<uint64_t>());
    if (in.ConsumeBool()) made->add_zivu(in.ConsumeRandomLengthString(16));
    request = made->SerializeAsString();
  }
  std::optional<Ticket> ticket;
  if (in.ConsumeIntegralInRange(0, 7) != 0) ticket = OpenedTicket(in);
  Key sessionKey;
  const bool keyed = in.ConsumeBool();
  if (keyed) sessionKey.set_key(in.ConsumeBytesAsString(32));
  const uint64_t serverExchangeId = in.ConsumeIntegral<uint64_t>();
  const SecureCall call = {
      .request = {reinterpret_cast<const uint8_t*>(request.data()), request.size()},
      .ticket = ticket ? &*ticket : nullptr,
      .isCrossClusterCall = in.ConsumeBool(),
      .clientIp = &kClient,
      .peerAddress = "10.0.0.1:5000",
  };

  const std::optional<HandshakeOutcome> outcome =
      RespondToChallenge(call, serverExchangeId, keyed ? &sessionKey : nullptr);
  if (made && made->has_challenge() && ticket && !Revoked(*ticket)) FUZZ_CHECK(outcome);
  if (!outcome) return;
  FUZZ_CHECK(ticket && !Revoked(*ticket));
  AuthenticationReq parsed;
  FUZZ_CHECK(parsed.ParseFromString(request) && parsed.has_challenge());
  const AuthenticationResp& response = outcome->response;
  FUZZ_CHECK(response.status() == 0);
  FUZZ_CHECK(response.challengeresponse() == parsed.challenge() + 1);
  FUZZ_CHECK(response.exchangeresponse() == !outcome->sessionKeyServer);
  FUZZ_CHECK(outcome->newSessionKey == !keyed);
  if (keyed) {
    FUZZ_CHECK(response.sessionkey().key() == sessionKey.key());
  } else {
    FUZZ_CHECK(response.sessionkey().key().size() == 32);
  }
  const TicketGrant& grant = outcome->grant;
  FUZZ_CHECK(grant.ticket.SerializeAsString() == ticket->SerializeAsString());
  const bool mayImpersonate = ticket->usercreds().uid() == Security::GetSecurityInstance()->uid() ||
                              ticket->canuserimpersonate() || call.isCrossClusterCall;
  FUZZ_CHECK(grant.allowImpersonation == mayImpersonate);
  FUZZ_CHECK(!grant.impersonationScoped || grant.allowImpersonation);
  FUZZ_CHECK(grant.tenantUser == ticket->istenant());
}

void Refresh(FuzzedDataProvider& in) {
  RefreshTicketReq request;
  std::optional<TicketAndKey> sealed;
  bool whole = false;
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      break;  // Without a ticket.
    case 1:
      request.set_encryptedticket(in.ConsumeBytesAsString(in.ConsumeIntegral<uint8_t>()));
      break;
    default: {
      TicketOptionalParams params = {.canUserImpersonate = in.ConsumeBool(),
                                     .isExternal = in.ConsumeBool(),
                                     .isTenant = in.ConsumeBool()};
      if (in.ConsumeBool()) params.ips.push_back(in.ConsumeBool() ? kClient : IpAddr::FromIpv4(9));
      const uint32_t uid = AUid(in);
      sealed.emplace();
      FUZZ_CHECK(Security::GetSecurityInstance()->GenerateTicketAndKey(
                     ServerKey, {.uid = uid, .gids = {uid}},
                     {.expiryTime = TicketIssuer::MAX_EXPIRY_TIME}, params, &*sealed) == 0);
      std::string bytes = sealed->encryptedticket();
      whole = in.ConsumeIntegralInRange(0, 3) != 0;
      if (!whole && !bytes.empty()) {
        bytes[in.ConsumeIntegralInRange<size_t>(0, bytes.size() - 1)] ^=
            static_cast<char>(in.ConsumeIntegralInRange(1, 255));
      }
      request.set_encryptedticket(bytes);
      whole = whole && (params.ips.empty() || params.ips.front() == kClient);
      if (params.isExternal && uid == kRevokedUid) whole = false;
      break;
    }
  }
  std::string bytes = request.SerializeAsString();
  if (in.ConsumeIntegralInRange(0, 7) == 0) bytes = in.ConsumeRemainingBytesAsString();
  const SecureCall call = {
      .request = {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()},
      .clientIp = &kClient,
      .peerAddress = "10.0.0.1:5000",
  };

  const RefreshOutcome outcome = RefreshTicket(call);
  const int status = outcome.response.status();
  FUZZ_CHECK(status == 0 || status == EINVAL);
  FUZZ_CHECK(outcome.grant.has_value() == (status == 0));
  if (outcome.grant) {
    FUZZ_CHECK(!Revoked(outcome.grant->ticket));
    FUZZ_CHECK(!outcome.grant->impersonationScoped || outcome.grant->allowImpersonation);
  }
  if (sealed && whole && bytes == request.SerializeAsString()) {
    FUZZ_CHECK(outcome.grant);
    const Ticket& ticket = outcome.grant->ticket;
    FUZZ_CHECK(ticket.usercreds().uid() == sealed->usercreds().uid());
    FUZZ_CHECK(ticket.userkey().key() == sealed->userkey().key());
    FUZZ_CHECK(ticket.canuserimpersonate() == sealed->canuserimpersonate());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Security& security = *Security::GetSecurityInstance();
  Key key;
  key.set_key(std::string(32, 'k'));
  FUZZ_CHECK(security.SetKey(ServerKey, key) == 0);
  const uint64_t until = kRevokedUntilSeconds * 1000;
  security.UpdateBlacklistedAe(&kRevokedUid, &until, 1, false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  in.ConsumeBool() ? Challenge(in) : Refresh(in);
  return 0;
}
