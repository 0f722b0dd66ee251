#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>

#include "client/client_registry.h"
#include "cluster/identity/accounts.h"
#include "cluster/identity/ticket_keeper.h"
#include "proto/clientdebug.pb.h"
#include "rpc/binding/binding.h"
#include "security/key_store.h"
#include "tests/support/failing_thread_starts.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/test_client.h"
#include "tests/support/threads.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;
using test::Eventually;
using test::ThreadNames;

bool NoMonitorRuns() {
  return Eventually([] { return ThreadNames("ClientMonitor").empty(); });
}

TEST(Lifecycle, ClientsComeAndGoWithTheirThreads) {
  MiniCluster cluster({.name = "c1"});
  for (int i = 0; i < 10; ++i) {
    const TestClient client(cluster);
    EXPECT_EQ(client->clusterId(), 0xdfcf5a58d2dd3ab4u);
    EXPECT_EQ(client->clusterPathSlash(), "/vekt/c1/");
    EXPECT_EQ(client->rootCid(), cluster.Stat("/").fid.cid());
    EXPECT_TRUE(Eventually([] { return ThreadNames("ClientMonitor").size() == 1; }));
  }
  EXPECT_TRUE(NoMonitorRuns());
}

// A client made for options that no entry holds, as the Java natives make one for a cluster that
// the list does not name, can never be handed out again: its last connection's release ends it,
// with its threads; one that an entry holds stays for the next connect.
TEST(Lifecycle, AClientThatNoEntryHoldsEndsWithItsLastConnection) {
  MiniCluster cluster({.name = "c1"});
  const VekClientInitParams params;
  const ClientOptions options = OptionsFor(cluster, &params);
  // Rounds of a client that no entry holds; the first ones start what the process shares.
  const auto rounds = [&](int count) {
    for (int i = 0; i < count; ++i) {
      int err = 0;
      bool made = false;
      VekClient* const client = GetClient(options, /*cce=*/nullptr, &err, &made);
      ASSERT_NE(client, nullptr) << err;
      EXPECT_TRUE(made);
      EXPECT_EQ(client->rootCid(), cluster.Stat("/").fid.cid());
      ReleaseClient(client);
    }
  };
  ASSERT_NO_FATAL_FAILURE(rounds(20));
  EXPECT_TRUE(NoMonitorRuns());
  const size_t threadsBefore = ThreadNames("").size();
  ASSERT_NO_FATAL_FAILURE(rounds(2000));
  EXPECT_TRUE(NoMonitorRuns());
  // A client's threads end as it does; the process's own pools may grow a little under load, by
  // a few threads whatever the rounds.
  EXPECT_TRUE(Eventually([&] { return ThreadNames("").size() <= threadsBefore + 16; }))
      << ThreadNames("").size() << " threads, " << threadsBefore << " before";

  FCClusterConfEntry* const entry = ccp()->LookupCluster(cluster.name());
  ASSERT_NE(entry, nullptr);
  int err = 0;
  bool made = false;
  VekClient* const shared = GetClient(options, entry, &err, &made);
  ASSERT_NE(shared, nullptr) << err;
  ReleaseClient(shared);
  EXPECT_EQ(GetClient(options, entry, &err, &made), shared) << "the entry's client ended";
  EXPECT_FALSE(made);
  ReleaseClient(shared);
}

// Asking the cluster about a user while a client is being made would wait for a client.
class ForbiddenFallBack : public AccountFallBack {
 public:
  std::optional<Account> FindUser(const char*, uint32_t) override {
    ADD_FAILURE() << "asked for a user";
    return std::nullopt;
  }
  std::optional<Account> FindGroup(const char*, uint32_t) override { return FindUser(nullptr, 0); }
};

TEST(Lifecycle, AUserUnknownToThisMachineIsNamedByUid) {
  SKIP_UNLESS_ISOLATED();
  MiniCluster cluster;
  const std::string dir = test::MakeTempDir();
  // Without the name service that makes up an entry for root.
  const std::pair<const char*, const char*> kFiles[] = {
      {"/etc/passwd", "someone:x:4000:4000::/:/bin/sh\n"},
      {"/etc/nsswitch.conf", "passwd: files\ngroup: files\n"}};
  for (const auto& [path, contents] : kFiles) {
    const std::string copy = dir + "/" + std::filesystem::path(path).filename().string();
    test::PutFile(copy, contents);
    ASSERT_EQ(mount(copy.c_str(), path, nullptr, MS_BIND, nullptr), 0);
  }
  static ForbiddenFallBack fallBack;
  SetAccountFallBack(&fallBack);
  {
    const TestClient client(cluster);
    EXPECT_EQ(client->userName(), std::to_string(getuid()));
  }
  SetAccountFallBack(nullptr);
}

TEST(Lifecycle, AFailedStepYieldsNoClientAndTheRetryGoesOnFromThere) {
  MiniCluster cluster;
  VekClientInitParams params;
  int err = 0;
  {
    const test::FailThreadStarts noThreads;
    EXPECT_EQ(VekClient::GetClient({.clusterName = cluster.name(), .params = &params}, &err),
              nullptr);
  }
  EXPECT_GT(err, 0);
  EXPECT_FALSE(ProcessStarted());
  const FCClusterConfParser* registry = ccp();

  cluster.On({ZivuProgramId, MiniCluster::Proc::kAny}).Fail(EPERM);
  EXPECT_EQ(VekClient::GetClient(OptionsFor(cluster, &params), &err), nullptr);
  EXPECT_EQ(err, EPERM);
  EXPECT_TRUE(NoMonitorRuns());

  cluster.ClearRules();
  const TestClient client(cluster);
  EXPECT_EQ(ccp(), registry);
  EXPECT_EQ(RpcThr::numRpcThrServers(), 1);
}

// A client without its monitor would never read its ticket again: none is made, and the next try,
// once the thread can start, makes one.
TEST(Lifecycle, NoClientIsMadeWithoutItsMonitor) {
  MiniCluster cluster;
  VekClientInitParams params;
  const ClientOptions options = OptionsFor(cluster, &params);
  int err = 0;
  {
    const test::FailThreadStartsNamed refused("ClientMonitor");
    EXPECT_EQ(VekClient::GetClient(options, &err), nullptr);
    EXPECT_EQ(err, EAGAIN);
  }
  EXPECT_TRUE(NoMonitorRuns());
  const TestClient client(cluster);
  EXPECT_EQ(client->rootCid(), cluster.Stat("/").fid.cid());
  EXPECT_EQ(ThreadNames("ClientMonitor").size(), 1u);
}

// After start-up the security core asks the hardware key store first: here that store finds no
// token module, says so in its log, and the key file is read as before.
TEST(Lifecycle, AStartedClientHasTheHardwareKeySourceInstalled) {
  MiniCluster cluster;
  std::filesystem::create_directories(test::HomeDir() + "/logs");
  const std::string log = test::HomeDir() + "/logs/vekthsm.log";
  const TestClient client(cluster);
  ASSERT_FALSE(std::filesystem::exists(log));
  KeyStore store;
  EXPECT_NE(store.SetKeyFile(ServerKey, "/no/such/key/file"), 0);
  EXPECT_THAT(test::GetFile(log), testing::HasSubstr("Error loading PKCS#11 library"));
}

TEST(Lifecycle, RpcTimeoutsAreBounded) {
  for (const auto& [seconds, perAttempt] : {std::pair{30, 9}, {904, 300}, {0, 99}}) {
    EXPECT_EQ(SetRpcTimeoutSec(seconds), 0);
    EXPECT_EQ(RpcBinding::TimeoutSeconds(), perAttempt);
  }
  EXPECT_EQ(SetRpcTimeoutSec(29), -1);
  EXPECT_EQ(SetRpcTimeoutSec(905), -1);
  EXPECT_EQ(RpcBinding::TimeoutSeconds(), 99);
}

// And one set before the first connect outranks both the default and the site file's.
TEST(Lifecycle, ARpcTimeoutSetBeforeStartUpHolds) {
  MiniCluster cluster;
  ASSERT_FALSE(ProcessStarted());
  ASSERT_EQ(SetRpcTimeoutSec(60), 0);
  VekClientInitParams params;
  params.rpcTimeoutSec = 120;
  const TestClient client(cluster, params);
  EXPECT_EQ(RpcBinding::TimeoutSeconds(), 19);
}

TEST(Lifecycle, ARewrittenTicketFileSwitchesTheUser) {
  MiniCluster cluster({.secure = true});
  const Fid file = cluster.Put("/file", "data");
  const std::string ticketFile = MiniCluster::TicketFile();
  test::PutFile(ticketFile, cluster.IssueTicket({.user = "ann", .uid = 700, .gids = {70}}));
  VekClientInitParams params;
  params.ticketRefreshInterval = 1;
  const TestClient client(cluster, params);
  const auto userAtServer = [&] {
    EXPECT_EQ(client->hasAccess(file, kAccessRead), 0);
    return cluster.Calls(PermissionProc).back().creds.uid();
  };
  EXPECT_EQ(userAtServer(), 700u);
  EXPECT_EQ(client->userName(), "ann");

  const std::string next = ticketFile + ".next";
  test::PutFile(next, cluster.IssueTicket({.user = "ben", .uid = 800, .gids = {80}}));
  std::filesystem::last_write_time(next, std::filesystem::last_write_time(ticketFile) + 5s);
  std::filesystem::rename(next, ticketFile);
  EXPECT_TRUE(Eventually([&] { return userAtServer() == 800; }));
  EXPECT_THAT(client->defaultUser().clientGids, testing::ElementsAre(80));
}

// The client's own monitor has no say here: its next cycle is an hour away.
TEST(Lifecycle, ATicketFileRewrittenBeforeTheFirstCycleIsTakenOver) {
  MiniCluster cluster({.secure = true});
  const std::string ticketFile = MiniCluster::TicketFile();
  test::PutFile(ticketFile, cluster.IssueTicket({.user = "ann", .uid = 700, .gids = {70}}));
  VekClientInitParams params;
  params.ticketRefreshInterval = 3600;
  const TestClient client(cluster, params);

  TicketKeeper keeper(*client);
  const std::string next = ticketFile + ".next";
  test::PutFile(next, cluster.IssueTicket({.user = "ben", .uid = 800, .gids = {80}}));
  std::filesystem::last_write_time(next, std::filesystem::last_write_time(ticketFile) + 5s);
  std::filesystem::rename(next, ticketFile);
  keeper.KeepFresh();
  EXPECT_THAT(client->defaultUser().clientGids, testing::ElementsAre(70));
  keeper.KeepFresh();
  EXPECT_THAT(client->defaultUser().clientGids, testing::ElementsAre(80));
}

TEST(Lifecycle, ATokenThatCannotBeReadIsNoTicket) {
  MiniCluster cluster({.secure = true});
  std::filesystem::remove(MiniCluster::TicketFile());
  VekClientInitParams params;
  params.ssoTokenPath = "/missing/token";
  int err = 0;
  EXPECT_EQ(VekClient::GetClient(OptionsFor(cluster, &params), &err), nullptr);
  EXPECT_EQ(err, ENOENT);
}

template <typename Reply>
Reply Ask(ClientDebugProg procedure, const RpcThr::Message& request) {
  static RpcBinding* const self = RpcBinding::GetLocalBindingTo();
  Reply reply;
  EXPECT_EQ(RpcThr::SendRequest(self, ClientDebugProgramId, procedure, &request, &reply), 0);
  return reply;
}

TEST(DebugProgram, AnswersFromTheOldestReadyClient) {
  setenv("VEKT_ENABLE_CLIENT_DEBUG_TOOL", "1", 1);
  MiniCluster cluster;
  const Fid file = cluster.Put("/file", "data");
  GetCidInfoRequest about;
  about.set_cid(file.cid);
  {
    const TestClient client(cluster);
    ASSERT_EQ(client->hasAccess(file, kAccessRead), 0);
    const auto info = Ask<GetCidInfoResponse>(CidInfoProc, about);
    EXPECT_EQ(info.serverinfo().size(), std::ssize(cluster.ServersOf(file.cid)));
    EXPECT_EQ(info.masterinfo().port(), cluster.NodeNamed(cluster.MasterOf(file.cid)).port);
    EXPECT_EQ(Ask<GetZivuInfoResponse>(ZivuInfoProc, GetZivuInfoRequest()).zivuinfo(0).port(),
              cluster.NodeNamed("zivu1").port);

    ServerInvalidRequest invalid;
    invalid.set_index(info.masterinfo().index());
    EXPECT_EQ(Ask<ClientDebugResponse>(ServerInvalidProc, invalid).status(), 0);
    EXPECT_EQ(Ask<ClientDebugResponse>(ServerInvalidProc, invalid).status(), ENOENT);

    cluster.ClearCalls();
    EXPECT_EQ(Ask<ClientDebugResponse>(CidCacheRefreshProc, about).status(), 0);
    ASSERT_EQ(client->hasAccess(file, kAccessRead), 0);
    EXPECT_EQ(cluster.Count(zivu::ContainerLookupProc), 1u);
  }
  EXPECT_EQ(Ask<GetCidInfoResponse>(CidInfoProc, about).status(), ENOENT);
}

}  // namespace
}  // namespace vekt::fs
