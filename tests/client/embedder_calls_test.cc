// What a program that embeds a client reaches through it.

#include "client/embedder_calls.h"

#include <gmock/gmock.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/cpu_queue.h"
#include "dispatch/dispatch.h"
#include "tests/support/test_client.h"
#include "trace/modules.h"

namespace vekt::fs {
namespace {

using zivu::ContainerLookupProc;

// Takes the first address that the server lists, narrowed to 16 bits so that it compares with a
// node's port.
uint16_t PortOf(const Server& server) { return static_cast<uint16_t>(server.ips(0).port()); }

class EmbedderCallsTest : public testing::Test {
 protected:
  MiniCluster cluster;
  TestClient client{cluster};
};

TEST_F(EmbedderCallsTest, ContainersAreAskedForOrTakenFromARecordWithoutAsking) {
  const uint32_t cids[] = {cluster.CreateVolume("a").cid(), cluster.CreateVolume("b").cid()};
  zivu::ContainerLookupResponse reply;
  // The reply has to keep the order of the request, since entry i is compared with cids[i] below.
  ASSERT_EQ(client->getContainerInfo(cids, &reply), 0);
  ASSERT_EQ(reply.containers_size(), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(static_cast<uint32_t>(reply.containers(i).containerid()), cids[i]);
    EXPECT_EQ(PortOf(reply.containers(i).mserver()),
              cluster.NodeNamed(cluster.MasterOf(cids[i])).port);
  }

  // A record handed over makes a new entry at once; an entry that exists keeps its servers.
  zivu::ContainerInfo record = reply.containers(1);
  // The swap below takes aservers(1), so the record needs a second server.
  ASSERT_GE(record.aservers_size(), 2);
  // The lookup made above must not count: the zero expected at the end covers only the calls from
  // here on.
  cluster.ClearCalls();
  client->UpdateCidCacheGwInfo(record);
  // A failure comes back as a negative errno, which no port can equal, so a mismatch also shows
  // its cause.
  const auto masterPort = [&] {
    int serverId = 0, err = 0;
    const RpcBinding* binding = client->GetCidCache().GetBinding(cids[1], true, &serverId, &err);
    return binding != nullptr ? int{binding->port_} : -err;
  };
  const uint16_t master = PortOf(record.mserver());
  EXPECT_EQ(masterPort(), master);
  *record.mutable_mserver() = record.aservers(1);
  // Were the two ports equal, the last check of the master could not tell a kept entry from an
  // overwritten one.
  ASSERT_NE(PortOf(record.mserver()), master);
  client->UpdateCidCacheGwInfo(record);
  EXPECT_EQ(masterPort(), master);
  EXPECT_EQ(cluster.Count(ContainerLookupProc), 0u);
}

TEST_F(EmbedderCallsTest, AThreadOfTheEmbedderServesTheQueueThatItClaims) {
  struct Work {
    GlobalDispatchWA wa;
    std::atomic<pid_t> ranOn = 0;
    std::atomic<uint32_t> queue = 0;
  } work;
  // Both values are stored by whichever thread runs the work. They start at 0, which is no
  // thread's id, so 0 in ranOn means that the work has not run.
  constexpr auto run = [](void* arg, int) {
    auto* w = static_cast<Work*>(arg);
    w->queue = GetMyQid();
    w->ranOn = gettid();
  };
  // Work waits for the thread that will serve its queue.
  ASSERT_EQ(GlobalDispatch::ExecuteAt(CpuQ_Kafka, run, &work, 0, 0, &work.wa), 0);
  EXPECT_EQ(work.ranOn.load(), 0);
  pid_t server = 0;
  std::thread([&] {
    // The queue is claimed before Dispatch, which then finds the work already waiting there. With
    // forever false it returns, so the join ends, and it ends before work leaves the stack.
    EmbedderCalls::SetMyCpuQid(CpuQ_Kafka);
    server = gettid();
    EXPECT_FALSE(EmbedderCalls::Dispatch(/*forever=*/false));
  }).join();
  EXPECT_EQ(work.ranOn.load(), server);
  EXPECT_EQ(work.queue.load(), uint32_t{CpuQ_Kafka});
}

TEST(EmbedderCalls, OnlyAnExpiredOrMissingTicketEndsTheRetries) {
  for (const int err : {EKEYEXPIRED, 20020}) EXPECT_TRUE(EmbedderCalls::FatalError(err)) << err;
  // 20021 is the direct neighbour of 20020, so a check by range would be caught here.
  for (const int err : {0, EIO, EAGAIN, EACCES, 20021}) {
    EXPECT_FALSE(EmbedderCalls::FatalError(err)) << err;
  }
}

TEST(EmbedderCalls, ALevelByNameSetsTheClientsTraceModulesAndNoOther) {
  const int rpc = GetModuleLevel(Module::RPC);
  EmbedderCalls::SetTracing("debug");
  for (const Module::Id module : {Module::Client, Module::Cidcache, Module::DirentCache}) {
    EXPECT_EQ(GetModuleLevel(module), TraceLevel::Debug) << ModuleInfo[module].name;
  }
  EXPECT_EQ(GetModuleLevel(Module::RPC), rpc);
  // A name that is no level changes nothing: Client stays at Debug.
  EmbedderCalls::SetTracing("verbose");
  EXPECT_EQ(GetModuleLevel(Module::Client), TraceLevel::Debug);
  // This one sets no fixed level but brings back the module's own default from ModuleInfo.
  EmbedderCalls::SetTracing("Default");
  EXPECT_EQ(GetModuleLevel(Module::Client), ModuleInfo[Module::Client].defaultLevel);
}

}  // namespace
}  // namespace vekt::fs
