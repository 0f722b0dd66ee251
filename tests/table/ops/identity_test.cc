// Whose requests the table operations send: the calling thread's user, also on the RPCs that the
// gets hand to the write queue's flushers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "base/arena.h"
#include "cluster/identity/api_user.h"
#include "cluster/identity/id_names.h"
#include "cluster/identity/thread_user.h"
#include "table/ops/get_calls.h"
#include "table/ops/gets.h"
#include "table/ops/row_ops.h"
#include "table/request/get.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/table/ops/ops_rig.h"

namespace vekt::fs {
namespace {

// A caller as a table face describes it.
class Caller final : public ApiCommonUserInfo {
 public:
  Caller(uint32_t uid, std::vector<uint32_t> gids, bool impersonated,
         const char* userName = nullptr, const char* fullName = nullptr)
      : uid_(uid),
        gids_(std::move(gids)),
        impersonated_(impersonated),
        userName_(userName),
        fullName_(fullName) {}
  bool isImpersonatedUser() override { return impersonated_; }
  uint32_t getUserID() override { return uid_; }
  void setUserID(uint32_t uid) override { uid_ = uid; }
  const uint32_t* getGroupIDList() override { return gids_.data(); }
  uint32_t getNumGroupIDs() override { return static_cast<uint32_t>(gids_.size()); }
  int setGroupIDList(const uint32_t* gids, uint32_t count) override {
    gids_.assign(gids, gids + count);
    return 0;
  }
  int setEncryptedImpersonationMsg(const uint8_t*, int) override { return 0; }
  const uint8_t* getEncryptedImpMsg() override { return nullptr; }
  int getEncryptedLen() override { return 0; }
  const char* getUserName() override { return userName_; }
  const char* getFullUserName() override { return fullName_; }
  const std::vector<uint32_t>& gids() const { return gids_; }

 private:
  uint32_t uid_;
  std::vector<uint32_t> gids_;
  const bool impersonated_;
  const char* const userName_;
  const char* const fullName_;
};

// The uids the stand-in saw on the calls of `proc`.
template <typename Request>
std::set<uint32_t> UidsOf(MiniCluster& cluster, MiniCluster::Proc proc) {
  std::set<uint32_t> uids;
  for (const Request& r : cluster.Requests<Request>(proc)) uids.insert(r.creds().uid());
  return uids;
}

// Reads keys of both tablets alternately, once batched and once by server, so that the RPCs run
// on three threads.
void ReadAll(OpsRig& rig) {
  std::vector<std::string> keys = {"a", "x", "b", "y"};
  std::vector<std::unique_ptr<VektCGet>> gets;
  std::vector<ApiCommonGet*> list;
  for (const std::string& key : keys) {
    gets.push_back(std::make_unique<VektCGet>());
    gets.back()->setRow(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    list.push_back(gets.back().get());
  }
  for (const bool multi : {false, true}) {
    ASSERT_EQ(multi ? apiCommonMultiTabletGet(list, false, rig.table, nullptr)
                    : apiCommonGet(list, false, rig.table, nullptr, false, true),
              0);
    Arena* chain = list.front()->getAllocator();
    list.front()->setAllocator(0);
    apiCommonFreeArenas(chain);
  }
}

// Whom the stand-in took the sender of each get for, "uid:gid,gid", each once.
std::set<std::string> SendersOf(MiniCluster& cluster) {
  std::set<std::string> seen;
  const auto add = [&](const CredentialsMsg& creds) {
    std::string text = std::to_string(creds.uid()) + ":";
    for (int i = 0; i < creds.gids_size(); ++i) {
      text += (i > 0 ? "," : "") + std::to_string(creds.gids(i));
    }
    seen.insert(text);
  };
  for (const MiniCluster::Proc proc : {GetProc, MultiTabletGetProc}) {
    for (const auto& call : cluster.Calls(proc)) add(call.creds);
  }
  return seen;
}

class Identity : public testing::Test {
 protected:
  Identity() : rig({.splitKeys = {"m"}}) {
    for (const char* key : {"a", "b", "x", "y"}) rig.Seed(key, "c", "v");
  }
  ~Identity() override { ThreadUser::Clear(); }

  void ReadAll() { vekt::fs::ReadAll(rig); }

  OpsRig rig;
};

TEST_F(Identity, EveryGetGoesAsTheCallersUserOnWhicheverThreadItRuns) {
  ClientIdentity::SetThreadLocalUserInfo(4242, std::vector<uint32_t>{77, 78});
  rig.cluster.ClearCalls();
  ReadAll();
  EXPECT_EQ(UidsOf<GetRequest>(rig.cluster, GetProc), std::set<uint32_t>{4242});
  EXPECT_EQ(UidsOf<MultiTabletGetRequest>(rig.cluster, MultiTabletGetProc),
            std::set<uint32_t>{4242});
  for (const auto& r : rig.cluster.Requests<GetRequest>(GetProc)) {
    EXPECT_EQ(std::vector<uint32_t>(r.creds().gids().begin(), r.creds().gids().end()),
              (std::vector<uint32_t>{77, 78}));
  }
  EXPECT_EQ(rig.cluster.Count(GetProc), 4u);
}

// Without impersonation the client's own user goes, whoever the caller names; no caller at all
// is that user too.
TEST_F(Identity, AClientThatMayNotImpersonateActsAsItsOwnUser) {
  const uint32_t self = rig.client->GetThreadLocalUserId();
  const struct {
    const char* name;
    std::optional<Caller> caller;
  } kCases[] = {
      {"impersonated", Caller(4242, {77}, true)},
      {"not impersonated", Caller(4243, {78}, false)},
      {"none", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ClientIdentity::SetThreadLocalUserInfo(1, std::vector<uint32_t>{1});
    Caller caller = c.caller.value_or(Caller(0, {}, false));
    ASSERT_EQ(apiCommonSetThreadUser(*rig.client, c.caller ? &caller : nullptr), 0);
    rig.cluster.ClearCalls();
    ReadAll();
    EXPECT_EQ(UidsOf<GetRequest>(rig.cluster, GetProc), std::set<uint32_t>{self});
    EXPECT_EQ(UidsOf<MultiTabletGetRequest>(rig.cluster, MultiTabletGetProc),
              std::set<uint32_t>{self});
  }
}

// A face fills its caller's object from the credentials that the client would send for it: by
// the caller's name when it acts for another, else as the calling thread's user.
TEST_F(Identity, AUserInfoIsFilledFromTheCredentialsTheClientWouldSend) {
  ClientIdentity::SetThreadLocalUserInfo(4100, std::vector<uint32_t>{41, 42});
  const struct {
    const char* name;
    bool impersonated;
    const char* userName;
    const char* fullName;
    int result;
    uint32_t uid;  // 9: left as it was.
  } kCases[] = {
      {"acts for a user", true, "daemon", nullptr, 0, 1},
      {"known by its full name", true, "no-such-user", "daemon", 0, 1},
      {"known by neither", true, "no-such-user", "nor-this-one", EINVAL, 9},
      {"acts for nobody", false, "daemon", nullptr, 0, 4100},
      {"without a name", true, nullptr, "daemon", -1, 9},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Caller caller(9, {9}, c.impersonated, c.userName, c.fullName);
    EXPECT_EQ(apiCommonGetUserInfo(*rig.client, &caller), c.result);
    EXPECT_EQ(caller.getUserID(), c.uid);
    if (c.uid == 4100) {
      EXPECT_EQ(caller.gids(), (std::vector<uint32_t>{41, 42}));
    }
  }
}

// Each way a client may be set up to act for others, with a caller who asks it to and one who
// does not. The grant is an entry named after the process's user in root's conf/proxy. Each
// setup runs in a process of its own, for the client reads the switch when it starts.
struct ClientSetup {
  const char* name;
  bool secure;   // The cluster's ticket of the process's user allows acting for others.
  bool checked;  // The switch that makes the client check its grant.
  bool granted;
  int impersonated;  // apiCommonSetThreadUser's result for a caller who asks.
  bool asCaller;     // That caller's requests go as the caller; else as the client's user.
};

class IdentitySetups : public testing::TestWithParam<ClientSetup> {};

TEST_P(IdentitySetups, TheServersSeeTheUserTheClientMayActFor) {
  const ClientSetup& c = GetParam();
  const std::string proxy = test::HomeDir() + "/conf/proxy";
  mkdir(proxy.c_str(), 0755);
  chmod(proxy.c_str(), 0755);
  if (c.checked) setenv("VEKT_IMPERSONATION_ENABLED", "1", 1);
  if (c.granted) test::PutFile(proxy + "/" + apiCommonGetUserName(getuid()), "");
  // No rows: what is asked counts here, not what is found.
  OpsRig rig({.splitKeys = {"m"}}, {.secure = c.secure});
  const DefaultUser& self = rig.client->defaultUser();
  std::string own = std::to_string(self.clientUid) + ":";
  for (size_t i = 0; i < self.clientGids.size(); ++i) {
    own += (i > 0 ? "," : "") + std::to_string(self.clientGids[i]);
  }
  // An earlier identity of the thread, which a refusal must leave in place.
  ClientIdentity::SetThreadLocalUserInfo(4100, std::vector<uint32_t>{41});
  for (const bool asks : {true, false}) {
    SCOPED_TRACE(asks ? "a caller who asks" : "a caller who does not");
    Caller caller(4242, {77, 78}, asks);
    const int result = apiCommonSetThreadUser(*rig.client, &caller);
    rig.cluster.ClearCalls();
    ReadAll(rig);
    if (!asks) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(SendersOf(rig.cluster), std::set<std::string>{own});
    } else if (c.impersonated != 0) {
      EXPECT_EQ(result, c.impersonated);
      EXPECT_EQ(SendersOf(rig.cluster), std::set<std::string>{"4100:41"});
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(SendersOf(rig.cluster), std::set<std::string>{c.asCaller ? "4242:77,78" : own});
    }
  }
  ThreadUser::Clear();
  unsetenv("VEKT_IMPERSONATION_ENABLED");
}

INSTANTIATE_TEST_SUITE_P(
    , IdentitySetups,
    testing::Values(ClientSetup{"Off", false, false, false, 0, false},
                    ClientSetup{"CheckedAndGranted", false, true, true, 0, true},
                    ClientSetup{"CheckedWithoutGrant", false, true, false, -EACCES, false},
                    ClientSetup{"ByTicket", true, false, false, 0, true}),
    [](const testing::TestParamInfo<ClientSetup>& info) { return info.param.name; });

}  // namespace
}  // namespace vekt::fs
