/*
 * Follows a ticket through issue, opening, refusal, renewal and cloning, mostly against one
 * fixture that holds the key, a clock and the blacklist. A ticket exists in two forms, the
 * holder's readable message and the sealed text that only a server with the key can open, and the
 * tests compare or damage one against the other. Times are offsets from now_, which stays put
 * while clock_ is advanced. Blacklist times are kept per RPC queue, so the last tests depend on
 * which queue the calling thread has declared itself to be.
 */
#include <gmock/gmock.h>

#include <semaphore>
#include <thread>

#include "dispatch/dispatch.h"
#include "security/key_store.h"
#include "security/ticket/blacklist.h"
#include "security/ticket/ticket_validator.h"
#include "tests/security/ticket_fixture.h"

namespace vekt::fs {
namespace {

using std::chrono::seconds;
using namespace std::string_literals;
using testing::ElementsAre;

using Tickets = TicketFixture;

TEST_F(Tickets, ServerAndHolderSeeTheSameContents) {
  // The asked expiry, now_ + 500, is cut to now_ + 60 by the 60 second limit beside it. Of the
  // three addresses the IPv4 one lands in ips, the IPv6 one in hostipaddrs, and the empty one is
  // dropped, hence one entry in each list below.
  const TicketAndKey held =
      Issue({now_ + 500, 60}, {.canUserGenerateTicket = true,
                               .isTenant = true,
                               .ips = {Address("192.168.1.1"), Address("fd00::1"), IpAddr()},
                               .impersonatedGids = {9},
                               .rids = {3},
                               .clusterOpsMask = 5});
  Ticket ticket;
  ASSERT_EQ(Open(held.encryptedticket(), &ticket), 0);
  // The text opens with a clear descriptor: a length byte 2, then field 1 as a varint with the
  // value 1. These three bytes and 32 bytes of sealing overhead make up the 35 on the next line.
  EXPECT_EQ(held.encryptedticket().substr(0, 3), "\x02\x08\x01");
  EXPECT_EQ(held.encryptedticket().size(), ticket.ByteSizeLong() + 35);
  EXPECT_EQ(held.userkey().key(), ticket.userkey().key());
  EXPECT_TRUE(ticket.has_isexternal() && !held.has_isexternal());
  auto check = [&](const auto& message) {
    EXPECT_EQ(message.expirytime(), now_ + 60);
    EXPECT_EQ(message.usercreds().username(), "ada");
    EXPECT_THAT(message.usercreds().rids(), ElementsAre(3));
    EXPECT_EQ(message.usercreds().capabilities().clusteropsmask(), 5u);
    EXPECT_THAT(message.ips(), ElementsAre(int32_t(0xc0a80101)));
    EXPECT_EQ(message.hostipaddrs_size(), 1);
    EXPECT_THAT(message.impersonatedgids(), ElementsAre(9));
    EXPECT_TRUE(message.istenant());
    // The right to generate tickets was asked for together with isTenant, yet neither form of the
    // ticket carries it.
    EXPECT_FALSE(message.has_canuserimpersonate() || message.has_canusergenerateticket());
  };
  check(held);
  check(ticket);

  TicketAndKey own;
  // The limit is the largest possible value, so adding it to the current time must not wrap. A
  // wrapped sum would be now_ - 1 and would win over now_ + 9 as the earlier expiry. The
  // impersonation right comes from the uid being the process's own, as no option asks for it.
  ASSERT_EQ(security_.GenerateTicketAndKey(ServerKey, {.uid = getuid()}, {now_ + 9, UINT64_MAX}, {},
                                           &own),
            0);
  EXPECT_TRUE(own.canuserimpersonate());
  EXPECT_EQ(own.expirytime(), now_ + 9);
}

TEST_F(Tickets, AreRefusedForTheRightReason) {
  // The blacklist counts in milliseconds while tickets carry seconds. An external ticket made in
  // second now_ is caught, and one made in now_ + 1 is not. The "last second" case is not issued
  // as external and opens in spite of the entry.
  BlacklistAt(now_ * 1000);
  const TicketOptionalParams bound = {.ips = {Address("10.0.0.1"), Address("fd00::1")}};
  const struct {
    const char* what;
    TicketAndKey held;
    int err;
    // The default client is on neither list of bound, so a case that names no client is refused if
    // it is bound and passes if it is not. The address 100:a:: begins with the bytes 01 00 00 0a,
    // which is how a little-endian machine stores the IPv4 number 0x0a000001, so comparing only
    // four bytes would let it in.
    const char* client = "10.0.0.2";
  } kCases[] = {
      {"last second", Issue({now_}), 0},
      {"expired", Issue({now_ - 1}), ETIME},
      {"blacklisted", Issue({now_}, {.isExternal = true}), EKEYREVOKED},
      {"made after the blacklisting", Issue({now_, 0, now_ + 1}, {.isExternal = true}), 0},
      {"listed IPv4", Issue({now_}, bound), 0, "10.0.0.1"},
      {"listed IPv6", Issue({now_}, bound), 0, "fd00::1"},
      {"other IPv4", Issue({now_}, bound), EINVAL},
      {"IPv6 that starts like the IPv4", Issue({now_}, bound), EINVAL, "100:a::"},
      {"no such key", Issue({now_}, {}, ClusterKey), ENOENT},
      {"no such slot", Issue({now_}, {}, ServerKeyTypeMax), EINVAL},
      {"larger than the stack buffer", Issue({now_}, {.rids = std::vector<uint32_t>(5000, 1)}), 0},
  };
  Ticket ticket;
  for (const auto& c : kCases) {
    const IpAddr client = Address(c.client);
    EXPECT_EQ(Open(c.held.encryptedticket(), &ticket, &client), c.err) << c.what;
  }
  // The holder's check is stricter here than the server's: this very ticket has just opened with
  // 0.
  EXPECT_FALSE(Security::IsTicketAndKeyUsable(&kCases[0].held));

  const std::string& good = kCases[0].held.encryptedticket();
  for (size_t size = 0; size < good.size(); ++size) {
    // Below 3 bytes the descriptor itself is cut. At 3 nothing sealed is left, which reads as an
    // empty ticket with expiry 0 and so as expired. From 4 to 34 the rest is shorter than the 32
    // byte overhead, and from 35 on the seal no longer matches.
    EXPECT_EQ(Open(good.substr(0, size), &ticket), size == 3   ? ETIME
                                                   : size < 35 ? EINVAL
                                                               : EIO)
        << size;
  }
}

// The descriptor is not sealed: it only picks a key, and a value that names none must not fall
// back to the default key type. Here every key opens the ticket, so only that refusal stops it.
TEST_F(Tickets, DescriptorWithAnUnnamedKeyTypeIsRefused) {
  KeyStore keys;
  for (ServerKeyType type : {ZivuKey, ServerKey, FsrvUtilKey, ClusterKey}) {
    ASSERT_EQ(keys.SetKey(type, key_), 0);
  }
  const Blacklist blacklist;
  const TicketValidator validator(keys, blacklist);
  const std::string sealed = Issue({now_}).encryptedticket().substr(3);
  const struct {
    // The s suffix keeps the length of each literal, without which the single zero byte would
    // become an empty string. The bytes ff 01 are the varint 255. In the last two rows key type 1
    // comes with an unnamed 9, and either order is refused, so a valid value beside it does not
    // help.
    std::string descriptor;
    int err;
  } kCases[] = {
      {"\x02\x08\x01"s, 0},
      {"\x00"s, 0},  // No key type stands for ZivuKey.
      {"\x02\x08\x03"s, 0},
      {"\x02\x08\x04"s, EINVAL},
      {"\x02\x08\x09"s, EINVAL},
      {"\x03\x08\xff\x01"s, EINVAL},
      {"\x04\x08\x01\x08\x09"s, EINVAL},
      {"\x04\x08\x09\x08\x01"s, EINVAL},
  };
  Ticket ticket;
  for (const auto& c : kCases) {
    const std::string text = c.descriptor + sealed;
    const Bytes exact(text.begin(), text.end());
    EXPECT_EQ(validator.DecryptTicket(exact.data(), exact.size(), &ticket, nullptr), c.err)
        << ToHex(exact).substr(0, 12);
  }
}

TEST_F(Tickets, RenewalKeepsTheLimitAndCloningStartsAfresh) {
  // Created at now_, this ticket expires at now_ + 50 but may be renewed up to now_ + 100.
  const TicketAndKey source =
      Issue({now_ + 50, 100}, {.canUserImpersonate = true,
                               .isExternal = true,
                               .ips = {Address("10.0.0.1"), Address("fd00::1")},
                               .impersonatedUids = {4},
                               .rids = {3},
                               .isTempTicket = true});
  const TicketAndKey unrenewable = Issue({now_ + 50});
  clock_.Advance(seconds(10));
  const uint32_t gids[] = {99};
  TicketAndKey renewed;
  TicketAndKey clone;
  ASSERT_EQ(security_.RenewTicketAndKey(ServerKey, source, gids, now_ + 1000, &renewed), 0);
  ASSERT_EQ(security_.CloneTicketAndKey(ServerKey, source, now_ + 1000, 200, false, &clone), 0);
  // Creation and expiry are shown relative to now_. The renewal time stays absolute because it is
  // 0 for a ticket that was never renewed, and subtracting would wrap.
  auto summary = [&](const TicketAndKey& t) {
    return std::vector<uint64_t>{t.creationtimesec() - now_, t.expirytime() - now_,
                                 t.lastrenewaltime(), t.usercreds().gids(0), t.isexternal()};
  };
  // Renewal keeps creation at 0, so the asked 1000 is capped at 0 + 100, and it takes the new
  // gids. The clone is created at 10 and capped at 10 + 200, keeps the gid 7, and is external or
  // not as its caller says.
  EXPECT_THAT(summary(renewed), ElementsAre(0, 100, now_ + 10, 99, true));
  EXPECT_THAT(summary(clone), ElementsAre(10, 210, 0, 7, false));
  for (const TicketAndKey& next : {renewed, clone}) {
    EXPECT_TRUE(next.canuserimpersonate() && next.ips_size() == 1 && next.hostipaddrs_size() == 1);
    EXPECT_THAT(next.impersonateduids(), ElementsAre(4));
    // The rids and the temporary mark are not carried over, while the impersonation rights and the
    // address lists are. Each new ticket also gets a user key of its own.
    EXPECT_TRUE(next.usercreds().rids().empty() && !next.isremotetempticket());
    EXPECT_NE(next.userkey().key(), source.userkey().key());
  }

  // Issued without a duration limit, this ticket has not expired but has nothing to be renewed
  // within.
  EXPECT_EQ(security_.RenewTicketAndKey(ServerKey, unrenewable, gids, now_ + 99, &renewed), ESTALE);
  EXPECT_EQ(security_.RenewTicketAndKey(ZivuKey, source, gids, now_ + 99, &renewed), ENOENT);
  // 10 + 41 seconds puts the clock at 51, one past the source's expiry of 50, though still inside
  // its limit of 100.
  clock_.Advance(seconds(41));
  EXPECT_EQ(security_.CloneTicketAndKey(ServerKey, source, now_ + 99, 0, false, &clone), ETIME);
}

TEST_F(Tickets, EachRpcQueueHasItsOwnBlacklistWhoseTimesOnlyGrow) {
  BlacklistAt(5000);
  BlacklistAt(3000);
  // The temporary thread is joined within the statement, so its 9000 has been written before the
  // next check. That check still finds 5000, and the earlier 3000 did not lower it either.
  std::jthread([&] {
    SetMyCpuQid(CpuQ_Rpc2, 0);
    EXPECT_EQ(security_.GetBlacklistTime(kUid), 0u);
    BlacklistAt(9000);
  }).join();
  EXPECT_EQ(security_.GetBlacklistTime(kUid), 5000u);

  const uint32_t other = 1;
  const uint64_t time = 7;
  // Reinitializing drops the entries already there, so kUid falls back to 0, the value for a uid
  // without an entry.
  security_.UpdateBlacklistedAe(&other, &time, 1, /*reinitBlacklist=*/true);
  EXPECT_EQ(security_.GetBlacklistTime(kUid), 0u);
  EXPECT_EQ(security_.GetBlacklistTime(other), 7u);
  security_.RemoveBlacklistedAe(&other, 1);
  EXPECT_EQ(security_.GetBlacklistTime(other), 0u);
}

TEST_F(Tickets, AwaitingFormWaitsItsTurnOnTheMainRpcQueue) {
  const std::string sealed = Issue({now_}, {.isExternal = true}).encryptedticket();
  std::counting_semaphore<> woken(0);
  // The hook gets the semaphore as a bare pointer, so it is cleared at the end, before woken goes
  // out of scope. A release that comes before the acquire is counted and not lost.
  GlobalDispatch::SetWakeHook(
      0, CpuQ_Rpc, [](void* arg) { static_cast<decltype(woken)*>(arg)->release(); }, &woken);
  std::jthread rpcThread([&] {
    SetMyCpuQid(CpuQ_Rpc, 0);
    Ticket ticket;
    woken.acquire();
    EXPECT_EQ(Open(sealed, &ticket), 0);  // On the queue itself it must not wait.
    // The waiting request is already queued but runs only in the Dispatch below. Blacklisting in
    // between makes the main thread's Open return EKEYREVOKED; a check made on the calling thread,
    // or before its turn, could not see this entry.
    BlacklistAt(now_ * 1000);
    GlobalDispatch::Dispatch(false);
  });
  Ticket ticket;
  EXPECT_EQ(Open(sealed, &ticket), EKEYREVOKED);
  rpcThread.join();
  GlobalDispatch::ClearWakeHook(0, CpuQ_Rpc);
}

TEST_F(Tickets, ImpersonationMessageOpensUntilItExpires) {
  ImpersonationMsg msg;
  msg.set_targetuid(12);
  msg.set_expirytime(now_);
  const std::string plain = msg.SerializeAsString();
  std::string sealed(plain.size() + 32, '\0');
  ASSERT_EQ(Security::Encrypt(&key_, AsBytes(plain).data(), plain.size(),
                              reinterpret_cast<uint8_t*>(sealed.data()), sealed.size(), nullptr),
            0);
  msg.Clear();
  EXPECT_EQ(security_.DecryptImpersonationMsg(sealed, &msg), 0);
  EXPECT_EQ(msg.targetuid(), 12u);
  // Without its first byte the text fails the seal, while an empty text counts as a message with
  // no expiry and is refused as expired.
  EXPECT_EQ(security_.DecryptImpersonationMsg(sealed.substr(1), &msg), EIO);
  EXPECT_EQ(security_.DecryptImpersonationMsg("", &msg), ETIME);
  clock_.Advance(seconds(1));
  EXPECT_EQ(security_.DecryptImpersonationMsg(sealed, &msg), ETIME);
}

}  // namespace
}  // namespace vekt::fs
