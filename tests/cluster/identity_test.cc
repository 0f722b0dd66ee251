#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/clock.h"
#include "cluster/identity/accounts.h"
#include "cluster/identity/client_identity.h"
#include "cluster/identity/uid_cache.h"
#include "cluster/settings/settings.h"
#include "proto/fileserver.pb.h"
#include "proto/security.pb.h"
#include "tests/support/failing_allocations/failing_allocations.h"
#include "tests/support/manual_clock.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;
using Gids = std::vector<uint32_t>;
using testing::ElementsAre;

// A cluster that knows bob (500) and carol (501), who has no message, and rejects uid 666.
class Directory : public ClusterUsers {
 public:
  explicit Directory(int* lookups) : lookups_(lookups) {}

  int GetUserInfoFromZIVU(const char* name, uint32_t uid, UserInfo* user) override {
    ++*lookups_;
    if (name != nullptr) uid = name == std::string("bob") ? 500 : 0;
    if (uid != 500 && uid != 501) return uid == 666 ? EINVAL : ENOENT;
    *user = {.uid = uid, .gids = {50, 51}, .name = uid == 500 ? "bob" : "carol"};
    if (uid == 500) user->impersonationMsg = "for bob";
    return 0;
  }
  int GetUserCredsFromZIVU(const char*, const char*, uint32_t*, uint32_t*) override { return EIO; }

 private:
  int* const lookups_;
};

TicketAndKey TicketOf(uint32_t uid, bool canImpersonate) {
  TicketAndKey ticket;
  ticket.mutable_usercreds()->set_uid(uid);
  ticket.mutable_usercreds()->set_username("user" + std::to_string(uid));
  ticket.mutable_usercreds()->add_gids(uid + 1);
  ticket.set_canuserimpersonate(canImpersonate);
  return ticket;
}

class Identity : public testing::Test {
 protected:
  Identity() { identity_.AdoptTicket(TicketOf(100, true), false); }

  // "uid gid,gid [name] [<message>] [@address] owner=uid:gid", or the error.
  std::string Sent(const char* userName = nullptr) {
    CredentialsMsg creds;
    SetattrMsg owner;
    if (const int err = identity_.AddCredentials(&creds, userName, &owner))
      return strerrorname_np(err);
    std::string text = std::to_string(creds.uid());
    for (int i = 0; i < creds.gids_size(); ++i)
      text += (i ? "," : " ") + std::to_string(creds.gids(i));
    if (creds.has_username()) text += " " + creds.username();
    if (creds.has_encryptedimpersonationmsg())
      text += " <" + creds.encryptedimpersonationmsg() + ">";
    if (creds.has_clientip()) text += " @" + std::to_string(creds.clientip());
    return text + " owner=" + std::to_string(owner.uid()) + ":" + std::to_string(owner.gid());
  }

  int lookups_ = 0;
  ClientIdentity identity_{/*securityEnabled=*/true, std::make_unique<Directory>(&lookups_)};
};

TEST_F(Identity, RequestsCarryTheRightUser) {
  const struct {
    CapturedUser threadUser;
    const char* name;
    const char* sent;
  } kCases[] = {
      {std::nullopt, nullptr, "100 101 owner=100:101"},
      {UserInfo{100, 7, {7}, 9}, nullptr, "100 101 @9 owner=100:101"},
      {UserInfo{5, 30, {10, 20, 30}, 9}, nullptr, "5 30,20,10 @9 owner=5:30"},
      {UserInfo{5, 40, {10, 20, 30}}, nullptr, "5 40,20,30,10 owner=5:40"},
      {UserInfo{5, kNoGid, {10, 20}}, nullptr, "5 10,20 owner=5:10"},
      {UserInfo{500}, nullptr, "500 50,51 bob <for bob> owner=500:50"},
      {UserInfo{501}, nullptr, "501 50,51 carol <> owner=501:50"},
      {UserInfo{5, 40}, nullptr, "5 40 owner=5:40"},
      {UserInfo{5}, nullptr, "EINVAL"},
      {UserInfo{5, 1, {1}, 9}, "bob", "500 50,51 <for bob> owner=500:50"},
      {UserInfo{5, 1, {1}}, "user100", "100 101 owner=100:101"},
      {std::nullopt, "stranger", "EINVAL"},
  };
  for (const auto& c : kCases) {
    const ScopedUser user(c.threadUser);
    EXPECT_EQ(Sent(c.name), c.sent);
  }
}

TEST_F(Identity, TheTicketLimitsImpersonation) {
  TicketAndKey scoped = TicketOf(100, true);
  scoped.add_impersonatedgids(50);
  identity_.AdoptTicket(scoped, false);
  identity_.AdoptTicket(TicketOf(100, true), false);  // The scope stays.
  ThreadUser::Set(500, Gids{1});
  EXPECT_EQ(Sent(), "500 1 <for bob> owner=500:1");
  ThreadUser::Set(501, Gids{1});
  EXPECT_EQ(Sent(), "ENOENT");

  identity_.AdoptTicket(TicketOf(100, false), false);
  EXPECT_EQ(Sent(), "100 101 owner=100:101");
  uint32_t uid = 0;
  EXPECT_EQ(identity_.GetCallerUid(nullptr, &uid), 0);
  EXPECT_EQ(uid, 100u);
}

TEST_F(Identity, ActingForAWriterLeavesTheThreadAsItWas) {
  CredentialsMsg writer;
  writer.set_uid(5);
  writer.add_gids(99);
  for (const bool impersonates : {true, false}) {
    identity_.AdoptTicket(TicketOf(100, impersonates), false);
    for (const CapturedUser& before :
         {CapturedUser(), CapturedUser({5, 1, {1, 2}, 9, "msg", "eve"})}) {
      const ScopedUser outer(before);
      {
        const ScopedUser guard = identity_.SetThreadUserFromWriteReq(writer);
        EXPECT_EQ(identity_.GetThreadLocalEGroupId() == 99, impersonates);
      }
      EXPECT_EQ(ThreadUser::Capture(), before);
    }
  }
}

TEST_F(Identity, TheUidCacheRemembersUsersAndRejectionsUntilTheyExpire) {
  ManualClock clock;
  const auto lookUpAll = [&] {
    lookups_ = 0;
    EXPECT_TRUE(identity_.IsPartOfGroup(500, 51));
    EXPECT_FALSE(identity_.IsPartOfGroup(666, 51));
    EXPECT_FALSE(identity_.IsPartOfGroup(777, 51));  // ENOENT is not remembered.
    return lookups_;
  };
  EXPECT_EQ(lookUpAll(), 3);
  clock.Advance(30min - 1ms);
  ThreadUser::Set(500, {});
  EXPECT_EQ(Sent(), "500 50,51 bob <for bob> owner=500:50");
  EXPECT_EQ(lookUpAll(), 1);
  clock.Advance(1ms);
  EXPECT_EQ(lookUpAll(), 3);
  identity_.uidCache().resetCache();
  EXPECT_EQ(lookUpAll(), 3);
  g_settings.uidCacheTimeoutMillis = 0;
  EXPECT_EQ(lookUpAll(), 3);
}

// An entry's lifetime is counted on the monotonic clock: setting the wall clock neither ends it
// nor stretches it.
TEST(UidCache, AnEntryLivesItsLifetimeWhateverTheWallClockDoes) {
  ManualClock clock;
  int fetches = 0;
  UidCache cache([&](uint32_t, UserInfo* user) {
    ++fetches;
    user->gids = {50};
    return 0;
  });
  const std::chrono::milliseconds lifetime(g_settings.uidCacheTimeoutMillis.get());
  for (const std::chrono::seconds step : {-3600s, 3600s, 72 * 3600s}) {
    SCOPED_TRACE(step.count());
    UserInfo user{.uid = 500};
    fetches = 0;
    cache.resetCache();
    cache.getGroups(&user);
    clock.SetWallTime(std::chrono::microseconds(CurrentTimeMicros()) + step);
    clock.Advance(lifetime - 1ms);
    cache.getGroups(&user);
    EXPECT_EQ(fetches, 1);
    clock.Advance(1ms);
    cache.getGroups(&user);
    EXPECT_EQ(fetches, 2);
    EXPECT_THAT(user.gids, ElementsAre(50));
  }
}

TEST_F(Identity, ANewTicketNeverMixesTwoUsers) {
  std::jthread refresher([this](std::stop_token stop) {
    for (uint32_t i = 0; !stop.stop_requested(); ++i) {
      identity_.AdoptTicket(TicketOf(100 + i % 3 * 10, true), false);
    }
  });
  CredentialsMsg creds;
  for (int i = 0; i < 50'000; ++i) {
    ASSERT_EQ(identity_.AddCredentials(&creds), 0);
    ASSERT_THAT(creds.gids(), ElementsAre(creds.uid() + 1));
  }
}

void Overlay(const char* path, const std::string& contents) {
  const std::string file = test::MakeTempDir() + "/file";
  test::PutFile(file, contents);
  ASSERT_EQ(mount(file.c_str(), path, nullptr, MS_BIND, nullptr), 0);
}

TEST(ThreadUser, AUserSetInEachScopeIsAllocatedOnceAndStartsAfresh) {
  static constexpr std::string_view kLongName = "a name longer than a string's own room";
  // What each operation of a connection does on a thread that has no user between them. Says
  // whether the thread then acted for `expected`, compared in place: a copy would allocate.
  const auto actsAs = [](const UserInfo& expected, bool named = false) {
    const ScopedUser scope;
    ThreadUser::Set(expected.uid, expected.gids, expected.egid,
                    expected.impersonationMsg.value_or(""), expected.clientIp);
    UserInfo* const user = ThreadUser::Get();
    if (user == nullptr || !(*user == expected)) return false;
    if (named) user->name = kLongName;
    return true;
  };
  const UserInfo first{7, 1, {1, 2, 3}, 9, "message"};
  const UserInfo fewer{8, 4, {4, 5}, 9};
  const UserInfo more{8, 4, {4, 5, 6}, 9};
  EXPECT_TRUE(actsAs(first, /*named=*/true));
  EXPECT_EQ(ThreadUser::Get(), nullptr);
  // Nothing of the user before, neither its name nor its message; nothing allocated.
  FailAllocationAfter(0);
  const bool fewerSet = actsAs(fewer);
  const bool moreSet = actsAs(more);
  const bool allocated = StopFailingAllocations();
  EXPECT_TRUE(fewerSet);
  EXPECT_TRUE(moreSet);
  EXPECT_FALSE(allocated);
  EXPECT_EQ(ThreadUser::Get(), nullptr);

  // A scope that ends on an earlier user gives that one back whole; Clear keeps the storage too.
  ThreadUser::Set(3, Gids{30}, 30, "kept");
  const CapturedUser before = ThreadUser::Capture();
  EXPECT_TRUE(actsAs(first));
  EXPECT_EQ(ThreadUser::Capture(), before);
  ThreadUser::Clear();
  EXPECT_EQ(ThreadUser::Get(), nullptr);
  EXPECT_TRUE(actsAs({3, 2, {2}, 0}));
}

// What a flush does on a thread that acts for a user: a scope that sets none, in which the user is
// completed in place. Each gives the thread back the user it found, and copies it for that into
// the storage the last such scope gave back.
TEST(ThreadUser, AScopeThatSetsNoUserGivesItsUserBackAndCopiesItWithoutAllocating) {
  ThreadUser::Set(3, Gids{30, 31}, 30, "kept");
  const CapturedUser before = ThreadUser::Capture();
  const auto flush = [] {
    const ScopedUser scope;
    UserInfo* const user = ThreadUser::Get();
    if (user == nullptr) return false;
    user->uid = 4;
    user->gids.back() = 99;
    return true;
  };
  EXPECT_TRUE(flush());
  EXPECT_EQ(ThreadUser::Capture(), before);
  FailAllocationAfter(0);
  const bool second = flush();
  const bool third = flush();
  const bool allocated = StopFailingAllocations();
  EXPECT_TRUE(second);
  EXPECT_TRUE(third);
  EXPECT_FALSE(allocated);
  EXPECT_EQ(ThreadUser::Capture(), before);

  // Nested, around a scope that acts for another user, and one that clears the user.
  {
    const ScopedUser outer;
    {
      const ScopedUser other(UserInfo{8, 4, {4}, 0});
      EXPECT_TRUE(flush());
      ASSERT_NE(ThreadUser::Get(), nullptr);
      EXPECT_EQ(ThreadUser::Get()->uid, 8u);
    }
    EXPECT_EQ(ThreadUser::Capture(), before);
    ThreadUser::Clear();
    EXPECT_FALSE(flush());
  }
  EXPECT_EQ(ThreadUser::Capture(), before);
  ThreadUser::Clear();
}

TEST(Accounts, LargeEntriesAndLongGroupListsResolve) {
  SKIP_UNLESS_ISOLATED();
  Overlay("/etc/passwd", "wide:x:4000:4050:" + std::string(100'000, 'g') + ":/:/bin/sh\n");
  std::string groups;
  for (int gid = 4000; gid < 4100; ++gid) {
    groups += "g" + std::to_string(gid) + ":x:" + std::to_string(gid) + ":wide\n";
  }
  Overlay("/etc/group", groups);

  UserInfo user;
  ASSERT_EQ(GetGidsForUser("wide", 0, &user), 0);
  EXPECT_EQ(user.uid, 4000u);
  EXPECT_EQ(user.gids.size(), 100u);
  EXPECT_EQ(user.gids.front(), 4050u);
  EXPECT_EQ(GetGroupName(4001), "g4001");
  EXPECT_EQ(GetUserName(1234), "1234");
  EXPECT_EQ(GetUid("nobody-at-all", &user.uid), EINVAL);
}

TEST(ImpersonationGate, OnlyAGenuineEntryInRootsDirectoryGrants) {
  SKIP_UNLESS_ISOLATED();
  namespace files = std::filesystem;
  ManualClock clock;
  ImpersonationGate gate;
  gate.CheckImpersonation("root");
  EXPECT_TRUE(gate.UserValidForOperation(0, 5, nullptr));  // The switch is off.
  EXPECT_FALSE(gate.enabled());

  setenv("VEKT_IMPERSONATION_ENABLED", "", 1);
  const std::string proxy = test::HomeDir() + "/conf/proxy";
  const std::string entry = proxy + "/root";
  const auto grant = [&] {
    files::remove_all(proxy);
    test::PutFile(entry, "");
    chmod(proxy.c_str(), 0755);
  };
  const std::function<void()> kSpoilers[] = {
      [&] { files::remove_all(proxy); },
      [&] { chmod(proxy.c_str(), 0775); },
      [&] { files::rename(proxy, proxy + "2"), files::create_symlink(proxy + "2", proxy); },
      [&] { files::remove(entry), files::create_symlink("/", entry); },
      [&] { files::remove(entry); },
  };
  for (const auto& spoil : kSpoilers) {
    grant();
    spoil();
    gate.CheckImpersonation("root");
    EXPECT_FALSE(gate.UserValidForOperation(0, 5, "eve")) << &spoil - kSpoilers;
  }
  EXPECT_TRUE(gate.UserValidForOperation(0, 0, nullptr));

  grant();
  clock.Advance(300s);
  EXPECT_FALSE(gate.UserValidForOperation(0, 5, "eve"));
  clock.Advance(1s);
  EXPECT_TRUE(gate.UserValidForOperation(0, 5, "eve"));
  EXPECT_FALSE(gate.UserValidForOperation(0, 5, nullptr));
}

}  // namespace
}  // namespace vekt::fs
