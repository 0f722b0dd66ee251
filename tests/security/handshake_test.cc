/*
 * Exercises the server's half of a handshake: answering a client's challenge with an opened
 * ticket, and refreshing a ticket that is still sealed. Both handlers take their request as
 * serialized bytes. RespondToChallenge is given a ticket that was opened or built beforehand,
 * whereas RefreshTicket finds the sealed one inside its request and answers with a status and, on
 * success, a grant.
 */
#include "security/handshake.h"

#include "tests/security/ticket_fixture.h"

namespace vekt::fs {
namespace {

class Handshake : public TicketFixture {
 protected:
  static constexpr uint64_t kServerId = 100;

  static std::string Challenge(uint64_t exchangeId = 0) {
    AuthenticationReq request;
    request.set_challenge(UINT64_MAX);
    // Zero leaves the field out altogether, so the default request is one without an exchange id.
    if (exchangeId != 0) request.set_exchangeid(exchangeId);
    return request.SerializeAsString();
  }

  Ticket Opened(const TicketOptionalParams& params = {}) {
    Ticket ticket;
    EXPECT_EQ(Open(Issue({now_}, params).encryptedticket(), &ticket), 0);
    return ticket;
  }
};

TEST_F(Handshake, AnswersTheChallengeAndSettlesTheSessionKey) {
  const Ticket ticket = Opened();
  // No id, an equal one and a greater one: with server id 100 only 101 sets exchangeresponse and
  // clears sessionKeyServer, so a tie stays with the server.
  for (uint64_t clientId : {uint64_t{0}, kServerId, kServerId + 1}) {
    const auto outcome =
        RespondToChallenge({AsBytes(Challenge(clientId)), &ticket}, kServerId, nullptr);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->response.challengeresponse(), AnswerToChallenge(UINT64_MAX));
    EXPECT_EQ(outcome->response.exchangeresponse(), clientId > kServerId);
    EXPECT_EQ(outcome->sessionKeyServer, clientId <= kServerId);
    EXPECT_TRUE(outcome->newSessionKey);
    EXPECT_EQ(outcome->response.sessionkey().key().size(), 32u);
  }
  // A key passed in is returned as it is, and no new one is made.
  const auto again = RespondToChallenge({AsBytes(Challenge()), &ticket}, kServerId, &key_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->newSessionKey);
  EXPECT_EQ(again->response.sessionkey().key(), key_.key());
}

TEST_F(Handshake, GrantsWhatTheTicketAllows) {
  Ticket own;
  own.mutable_usercreds()->set_uid(getuid());
  // The first ticket lists a uid, but as a tenant's it gets no impersonation. The last was never
  // sealed or opened; carrying the uid of this process is enough to allow it.
  const struct {
    Ticket ticket;
    bool crossCluster, allow, scoped, tenant;
  } kCases[] = {
      {Opened({.isTenant = true, .impersonatedUids = {1}}), false, false, false, true},
      {Opened({.canUserImpersonate = true}), false, true, false, false},
      {Opened({.impersonatedGids = {1}}), true, true, true, false},
      {own, false, true, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(&c - kCases);
    const auto outcome =
        RespondToChallenge({AsBytes(Challenge()), &c.ticket, c.crossCluster}, kServerId, nullptr);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->grant.ticket.SerializeAsString(), c.ticket.SerializeAsString());
    EXPECT_EQ(outcome->grant.allowImpersonation, c.allow);
    EXPECT_EQ(outcome->grant.impersonationScoped, c.scoped);
    EXPECT_EQ(outcome->grant.tenantUser, c.tenant);
  }
}

TEST_F(Handshake, RejectsABadRequestOrTicket) {
  const Ticket good = Opened();
  const Ticket revoked = Opened({.isExternal = true});
  // Both tickets are opened before the entry is made, because Opened expects success. The entry's
  // time is in milliseconds, now_ in seconds.
  BlacklistAt(now_ * 1000);
  const std::pair<std::string, const Ticket*> kCases[] = {
      {"", &good}, {"\xff", &good}, {Challenge(), nullptr}, {Challenge(), &revoked}};
  for (const auto& [request, ticket] : kCases) {
    EXPECT_FALSE(RespondToChallenge({AsBytes(request), ticket}, kServerId, nullptr));
  }
}

TEST_F(Handshake, RefreshGrantsOnlyForATicketThatOpens) {
  auto request = [](const TicketAndKey& held) {
    RefreshTicketReq message;
    message.set_encryptedticket(held.encryptedticket());
    return message.SerializeAsString();
  };
  const IpAddr client = Address("10.0.0.1");
  const std::pair<std::string, int> kCases[] = {
      {request(Issue({now_}, {.ips = {client}})), 0},
      {request(Issue({now_}, {.ips = {Address("10.0.0.2")}})), EINVAL},
      {request(Issue({now_ - 1})), EINVAL},
      {request({}), EINVAL},
      {"", EINVAL},
      {"\xff", EINVAL},
  };
  for (const auto& [bytes, status] : kCases) {
    const RefreshOutcome outcome = RefreshTicket({.request = AsBytes(bytes), .clientIp = &client});
    EXPECT_EQ(outcome.response.status(), status);
    EXPECT_EQ(outcome.grant.has_value(), status == 0);
  }
}

}  // namespace
}  // namespace vekt::fs
