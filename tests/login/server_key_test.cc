#include <gmock/gmock.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <memory>

#include "base/clock.h"
#include "base/cluster_conf.h"
#include "base/cpu_queue.h"
#include "dispatch/dispatch.h"
#include "login/security_helper.h"
#include "login/server_key_fetch.h"
#include "minicluster/fixture/mini_cluster.h"
#include "rpc/binding/binding.h"
#include "rpc/binding/call_timer.h"
#include "rpc/front/rpc_thr.h"
#include "security/security.h"
#include "tests/support/manual_clock.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs {
namespace {

using testing::ElementsAre;

class ServerKeys : public testing::Test {
 protected:
  void SetUp() override {
    InstallClusterOptionSink();
    Security& security = *Security::GetSecurityInstance();
    ASSERT_EQ(security.SetClusterOption(name(), "secure", "true"), 0);
    ASSERT_EQ(security.SetClusterOption("plain", "secure", "false"), 0);
    security.SetParsingDone();
    // Only the server ticket file may supply tickets: its ZivuKey ticket is the one that ZIVU sees.
    unlink(MiniCluster::TicketFile().c_str());
    char location[256];
    SecurityHelper::GetServerTicketFileLocation(location, sizeof(location));
    test::PutFile(location, cluster.IssueTicket({.uid = 0, .keyType = ZivuKey}));
    RpcBinding::SetTimeoutSeconds(5);  // Each 100 ms of it is a step of the call timer.
    ASSERT_GE(RpcThr::InitializeIndex(0, {.clusterName = name()}), 0);
    for (const char* zivu : {"zivu1", "zivu2", "zivu3"}) zivus.push_back(BindingTo(zivu, ZivuKey));
  }

  const char* name() const { return cluster.name().c_str(); }

  RpcBinding* BindingTo(const std::string& node, ServerKeyType keyType) {
    const MiniCluster::Node peer = cluster.NodeNamed(node);
    RpcBindingRequest request;
    request.add_ip()->set_host(static_cast<int32_t>(peer.ip));
    request.set_port(peer.port);
    request.set_peerid(peer.id);
    request.set_clustername(cluster.name());
    request.set_keytype(keyType);
    return RpcBinding::GetBindingTo(&request);
  }

  int FetchKey(const char* clusterName = nullptr) {
    return SecurityHelper::PopulateVektServerKeyAwait(zivus.data(), zivus.size(),
                                                      clusterName ? clusterName : name());
  }

  // The nodes asked, in order.
  std::vector<std::string> Asked(zivu::ZIVUProg proc) {
    std::vector<std::string> nodes;
    for (const MiniCluster::ObservedCall& call : cluster.Calls(proc)) nodes.push_back(call.node);
    return nodes;
  }

  ManualClock clock;  // Before the RPC threads, which then follow it.
  MiniCluster cluster{{.zivus = 3, .secure = true}};
  std::vector<RpcBinding*> zivus;
};

// Runs `look` on the RPC thread, which sends the fetch's calls, takes its replies and serves its
// timers, between two of its callbacks. False if the thread does not get to it in a minute.
bool OnRpcThread(const std::function<void()>& look) {
  struct Probe {
    std::function<void()> look;
    std::promise<void> done;
    GlobalDispatchWA wa;
  };
  auto* const probe = new Probe{look};  // Left behind if the thread never runs it.
  std::future<void> done = probe->done.get_future();
  const auto run = [](void* arg, int) {
    auto* const self = static_cast<Probe*>(arg);
    self->look();
    self->done.set_value();
    delete self;
  };
  GlobalDispatch::ExecuteAt(CpuQ_Rpc, run, probe, 0, 0, &probe->wa);
  return done.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
}

TEST_F(ServerKeys, ARetriedFetchGivesATicketThatAFileServerAccepts) {
  std::reverse(zivus.begin(), zivus.end());  // The master, zivu1, last.
  const MiniCluster::Gate silent = cluster.On(zivu::GetServerKeyProc).At("zivu3").Hold();
  cluster.On(zivu::GetServerKeyProc).At("zivu2").Fail(30);
  cluster.On(zivu::GetServerKeyProc).At("zivu1").Times(2).Fail(3);
  // Shared with the callback, so that a test that gives up leaves nothing dangling.
  struct Fetch {
    ServerKeyReqToZIVUWA wa;
    std::promise<int> done;
  };
  const auto fetch = std::make_shared<Fetch>();
  std::future<int> done = fetch->done.get_future();
  auto* const owner = new std::shared_ptr<Fetch>(fetch);
  SecurityHelper::PopulateVektServerKey(
      zivus.data(), zivus.size(), name(), /*checkKeyPresence=*/false,
      [](void* arg, int err) {
        const std::unique_ptr<std::shared_ptr<Fetch>> owner(
            static_cast<std::shared_ptr<Fetch>*>(arg));
        (*owner)->done.set_value(err);
      },
      owner, &fetch->wa);
  silent.WaitFor(1);

  // A call times out on the call timer's ticks, and a move of the clock gives one tick at most: the
  // clock moves one tick at a time until the held call has timed out, and then no more while a
  // call is in flight. The fetch's state is read on its own thread.
  const auto ended = [&done] {
    return done.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
  };
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  bool movedOn = false;
  while (!movedOn && !ended()) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "The held call never timed out";
    clock.Advance(std::chrono::milliseconds(CallTimer::kEraMillis));
    ASSERT_TRUE(OnRpcThread([&] { movedOn = fetch->wa.curBindingIndex > 0; }));
  }
  // Then only past each wait for the master, once it has begun.
  int waits = 0;
  while (!ended()) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp + std::chrono::minutes(1));
    uint64_t waitLeft = 0;  // Milliseconds, if the fetch waits.
    ASSERT_TRUE(OnRpcThread([&] {
      const GlobalDispatchWA& timer = fetch->wa.globWA;
      const uint64_t now = MonotonicMillis();
      if (timer.dispatchTime >= now) {
        waitLeft = timer.dispatchTime - now + 1;
      }
    }));
    if (waitLeft == 0) continue;
    EXPECT_EQ(waitLeft, kZivuMasterWaitSeconds * 1000u + 1);
    ASSERT_LE(++waits, 2);
    clock.Advance(std::chrono::milliseconds(waitLeft));
  }
  EXPECT_EQ(waits, 2);
  EXPECT_EQ(done.get(), 0);
  EXPECT_THAT(Asked(zivu::GetServerKeyProc),
              ElementsAre("zivu3", "zivu2", "zivu1", "zivu1", "zivu1"));
  for (const auto& request : cluster.Requests<zivu::GetServerKeyRequest>(zivu::GetServerKeyProc)) {
    EXPECT_EQ(request.creds().uid(), 0u);
    EXPECT_TRUE(request.sendblacklistinfo());
  }
  silent.Open();

  EXPECT_EQ(SecurityHelper::CheckKeyPresence(ServerKey), 0);  // This is the default cluster.
  EXPECT_EQ(SecurityHelper::CheckKeyPresence(ClusterKey), 0);
  GetattrRequest request;
  *request.mutable_node() = cluster.Stat("/").fid;
  GetattrResponse reply;
  ASSERT_EQ(RpcThr::SendRequest(BindingTo("fsrv1", ServerKey), FileServerProgramId, GetattrProc,
                                &request, &reply),
            0);
  EXPECT_EQ(reply.status(), 0);

  // Held now, so nothing is asked again.
  EXPECT_EQ(FetchKey(), 0);
  EXPECT_EQ(cluster.Count(zivu::GetServerKeyProc), 5u);
}

TEST_F(ServerKeys, AFetchEndsAtARefusalOrPastTheLastNode) {
  const struct {
    const char* what;
    std::function<void()> script;
    int err;
    std::vector<std::string> asked;
  } kCases[] = {
      {"no privilege",
       [&] { cluster.On(zivu::GetServerKeyProc).At("zivu1").Fail(1); },
       1,
       {"zivu1"}},
      {"another status",
       [&] { cluster.On(zivu::GetServerKeyProc).At("zivu1").Fail(2); },
       2,
       {"zivu1"}},
      {"no key",
       [&] {
         cluster.On(zivu::GetServerKeyProc)
             .At("zivu1")
             .EditReply<zivu::GetServerKeyResponse>([](auto& reply) { reply.clear_serverkey(); });
       },
       EINVAL,
       {"zivu1"}},
      {"every node elsewhere",
       [&] { cluster.On(zivu::GetServerKeyProc).Fail(30); },
       30,
       {"zivu1", "zivu2", "zivu3"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    c.script();
    EXPECT_EQ(FetchKey(), c.err);
    EXPECT_EQ(Asked(zivu::GetServerKeyProc), c.asked);
    EXPECT_EQ(SecurityHelper::CheckKeyPresence(ServerKey), ENOENT);
    EXPECT_NE(SecurityHelper::CheckTicketPresence(name(), ServerKey), 0);
    cluster.ClearRules();
    cluster.ClearCalls();
  }
  EXPECT_EQ(FetchKey("plain"), 0);  // Not secure: nothing to fetch.
  EXPECT_EQ(cluster.Count(zivu::GetServerKeyProc), 0u);
}

TEST_F(ServerKeys, BlacklistedUsersReachTheBindingLayer) {
  cluster.On(zivu::GetServerKeyProc).EditReply<zivu::GetServerKeyResponse>([](auto& reply) {
    for (const uint32_t uid : {4242, 4243}) {
      zivu::BlacklistedAeMsg* user = reply.add_blacklistedaes();
      user->set_id(uid);
      user->set_blacklisttime(1000 + uid);
    }
  });
  EXPECT_EQ(FetchKey(), 0);
  Security& security = *Security::GetSecurityInstance();
  for (int tries = 0; security.GetBlacklistTime(4243) == 0 && tries < 10000; ++tries) usleep(1000);
  EXPECT_EQ(security.GetBlacklistTime(4242), 5242u);
  EXPECT_EQ(security.GetBlacklistTime(4243), 5243u);
}

// Passes the options of the cluster list on, and counts the lists read on an RPC thread.
class WatchedOptions final : public ClusterOptionSink {
 public:
  WatchedOptions() : next_(GetClusterOptionSink()) { SetClusterOptionSink(this); }
  ~WatchedOptions() { SetClusterOptionSink(&next_); }

  int ParseClusterOptions(std::string_view cluster, std::string_view option) override {
    return next_.ParseClusterOptions(cluster, option);
  }
  void SetClusterConfParsingDone() override {
    if (IsRPCThread(GetMyQid())) ++onRpcThread;
    next_.SetClusterConfParsingDone();
  }

  std::atomic<int> onRpcThread = 0;

 private:
  ClusterOptionSink& next_;
};

TEST_F(ServerKeys, NoRpcThreadIsMadeToWait) {
  // Waiting there would keep the reply from arriving.
  struct Fetch {
    std::vector<RpcBinding*> zivus;
    const char* cluster;
    GlobalDispatchWA start;
    std::promise<int> done;
  } fetch{zivus, name()};
  const auto onRpcThread = [](void* arg, int) {
    auto* self = static_cast<Fetch*>(arg);
    self->done.set_value(SecurityHelper::PopulateVektServerKeyAwait(
        self->zivus.data(), self->zivus.size(), self->cluster));
  };
  GlobalDispatch::ExecuteAt(CpuQ_Rpc, onRpcThread, &fetch, 0, 0, &fetch.start);
  EXPECT_EQ(fetch.done.get_future().get(), EDEADLK);
  EXPECT_EQ(cluster.Count(zivu::GetServerKeyProc), 0u);

  // Nor does the install read the cluster list there, whose names may need looking up.
  const WatchedOptions options;
  EXPECT_EQ(FetchKey(), 0);
  EXPECT_EQ(SecurityHelper::CheckKeyPresence(ServerKey), 0);  // It did see the default cluster.
  EXPECT_EQ(options.onRpcThread, 0);
}

TEST_F(ServerKeys, TheCallbackRunsOnTheCallersQueue) {
  ASSERT_EQ(StartQueueThread("caller", 0, CpuQ_FS), 0);
  struct Fetch {
    std::vector<RpcBinding*> zivus;
    const char* cluster;
    ServerKeyReqToZIVUWA wa;
    GlobalDispatchWA start;
    std::promise<std::pair<int, uint32_t>> done;  // The result, and where it arrived.
  } fetch{zivus, name()};
  const auto begin = [](void* arg, int) {
    auto* self = static_cast<Fetch*>(arg);
    SecurityHelper::PopulateVektServerKey(
        self->zivus.data(), self->zivus.size(), self->cluster,
        /*checkKeyPresence=*/true,
        [](void* arg, int err) {
          static_cast<Fetch*>(arg)->done.set_value({err, GlobalDispatch::GetMyQid()});
        },
        self, &self->wa);
  };
  GlobalDispatch::ExecuteAt(CpuQ_FS, begin, &fetch, 0, 0, &fetch.start);
  EXPECT_EQ(fetch.done.get_future().get(), std::make_pair(0, uint32_t{CpuQ_FS}));
  EXPECT_EQ(SecurityHelper::CheckKeyPresence(ServerKey), 0);
}

TEST_F(ServerKeys, ATicketFetchStoresOnlyTheTicket) {
  ASSERT_EQ(SecurityHelper::LoadVektServerTicketEntries(), 0);  // A ticket fetch does not.
  std::promise<int> done;
  const auto finished = [](void* arg, int err) {
    static_cast<std::promise<int>*>(arg)->set_value(err);
  };
  ServerKeyReqToZIVUWA wa;
  SecurityHelper::PopulateVektServerTicket(zivus.data(), zivus.size(), name(), name(), ClusterKey,
                                           finished, &done, &wa);
  EXPECT_EQ(done.get_future().get(), 0);
  EXPECT_EQ(
      cluster.Requests<zivu::GetServerTicketRequest>(zivu::GetServerTicketProc).at(0).keytype(),
      ClusterKey);
  EXPECT_EQ(SecurityHelper::CheckTicketPresence(name(), ClusterKey), 0);
  EXPECT_EQ(SecurityHelper::CheckKeyPresence(ServerKey), ENOENT);
  EXPECT_EQ(SecurityHelper::CheckKeyPresence(ServerKeyTypeMax), EINVAL);
}

}  // namespace
}  // namespace vekt::fs
