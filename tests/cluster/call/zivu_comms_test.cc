#include "cluster/call/zivu_comms.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <utility>

#include "base/ip_addr.h"
#include "cluster/settings/config_paths.h"
#include "cluster/settings/settings.h"
#include "dispatch/task_executor.h"
#include "proto/zivu.pb.h"
#include "tests/cluster/call/async_driver.h"
#include "tests/cluster/containers/cache_rig.h"

namespace vekt::fs {
namespace {

using zivu::ClusterInfoProc;
using zivu::ContainerLookupProc;

struct Asked {
  uint32_t queue = 0;
  int result = 0;
};

// Runs a typed request and records the queue that it ends on.
Async Ask(ClientCore& core, uint16_t procId, const RpcThr::Message* request,
          zivu::ClusterInfoResponse* reply, Asked* asked) {
  asked->result =
      co_await ZivuCommManager::SendRequestToZivu(core, ZivuProgramId, procId, request, reply);
  asked->queue = CurrentWorkQueue();
  co_return asked->result;
}

class ZivuCommsTest : public testing::Test {
 protected:
  int Send(uint16_t procId) {
    asked = {};
    cluster.ClearCalls();
    Async ask = Ask(*rig.core, procId, &request, &reply, &asked);
    return stillTime ? completions.RunWithoutTime(std::move(ask))
                     : completions.Run(clock, std::move(ask));
  }

  // From now on time moves only by the pauses that requests sleep, and not while a reply is on
  // its way, so how long ago a node was passed over does not depend on the machine's speed.
  void StillTime() {
    clock.SkipSleeps();
    stillTime = true;
  }

  ManualClock clock;
  CacheRig rig{{.zivus = 3}};
  MiniCluster& cluster = rig.cluster;
  zivu::ClusterInfoRequest request;
  zivu::ClusterInfoResponse reply;  // Also parses what ContainerLookupProc answers.
  Asked asked;
  Completions completions;
  bool stillTime = false;
};

TEST_F(ZivuCommsTest, EndsOnTheQueueOfItsKindWithTheReplyToRead) {
  EXPECT_EQ(Send(ClusterInfoProc), 0);
  EXPECT_EQ(asked.queue, 4u);
  EXPECT_EQ(rig.Receivers(ClusterInfoProc), "zivu1");
  EXPECT_GT(reply.clustercapacitysizemb(), 0u);

  cluster.On(ContainerLookupProc).Once().Fail(ENOENT);
  EXPECT_EQ(Send(ContainerLookupProc), 0);
  EXPECT_EQ(asked.queue, 5u);
  EXPECT_EQ(reply.status(), ENOENT);
}

// The order in which the passed-over nodes are asked again depends on how long ago each was
// passed over, against the five seconds that a refusal is heeded.
TEST_F(ZivuCommsTest, FailsOverAndMovesToTheMasterWhenANodeIsReadOnly) {
  StillTime();
  // The nodes that are not the master answer this request as read-only.
  rig.cluster.Kill("zivu1");
  rig.cluster.MoveZivuMaster("zivu3");
  EXPECT_EQ(Send(ContainerLookupProc), 0);
  EXPECT_EQ(rig.Receivers(ContainerLookupProc), "zivu2 zivu3");
  EXPECT_EQ(reply.status(), 0);

  cluster.On(ContainerLookupProc).At("zivu3").Once().Fail(EROFS);
  // Every other node has been passed over lately, for failing or refusing: they are asked again,
  // the one passed over longest ago first, until the master answers.
  // A second on, so that no two nodes were passed over at the same time; every refusal still holds.
  rig.cluster.Start("zivu1");
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(Send(ContainerLookupProc), 0);
  EXPECT_EQ(rig.Receivers(ContainerLookupProc), "zivu2 zivu3 zivu1 zivu2 zivu3");
}

TEST_F(ZivuCommsTest, ASoftMountGivesUpWhenEveryNodeIsDown) {
  rig.MountSoft();
  for (const char* node : {"zivu1", "zivu2", "zivu3"}) rig.cluster.Kill(node);
  EXPECT_EQ(Send(ContainerLookupProc), EAGAIN);
  for (const char* node : {"zivu1", "zivu2", "zivu3"}) rig.cluster.Start(node);
}

TEST_F(ZivuCommsTest, ASoftMountEndsAMasterRequestThatStaysBusy) {
  rig.MountSoft();
  cluster.On(ClusterInfoProc).Fail(ESRCH);
  EXPECT_EQ(Send(ClusterInfoProc), ESRCH);
  EXPECT_EQ(rig.Receivers(ClusterInfoProc), "zivu1 zivu1 zivu1 zivu1");
  EXPECT_FALSE(rig.cache().isHardMount());
}

TEST_F(ZivuCommsTest, ABusyMasterMakesTheClientAHardMountUnlessThatIsDisabled) {
  for (const bool disabled : {false, true}) {
    SCOPED_TRACE(disabled);
    rig.MountSoft();
    g_settings.disableHardMount = disabled;
    cluster.On(ClusterInfoProc).Once().Fail(ESRCH);
    EXPECT_EQ(Send(ClusterInfoProc), 0);
    EXPECT_EQ(rig.cache().isHardMount(), !disabled);
  }
}

Async Visit(uint32_t queue) {
  co_await OnQueue(queue);
  co_return 0;
}

// A client that has heard of one node only finds the other in the edited cluster list, and asks it
// for the nodes it knows while the queue goes on serving others.
TEST(ZivuComms, RereadsTheClusterListOffTheQueue) {
  ManualClock clock;
  CacheRig rig({.zivus = 2});
  rig.cluster.On(zivu::ContainerRootLookupProc)
      .Once()
      .EditReply<zivu::ContainerRootLookupResponse>([](auto& reply) { reply.clear_ipports(); });
  rig.clientOptions.zivus.zivus.resize(1);
  ASSERT_EQ(rig.Connect(), 0);
  ASSERT_EQ(rig.cache().zivuTable().size(), 1u);
  const timespec later[2] = {{time(nullptr) + 5}, {time(nullptr) + 5}};
  ASSERT_EQ(utimensat(AT_FDCWD, GetClusterConfFile().c_str(), later, 0), 0);
  clock.Advance(std::chrono::minutes(11));

  minicluster::Gate gate = rig.cluster.On(zivu::ContainerRootLookupProc).At("zivu2").Hold();
  zivu::ClusterInfoRequest request;
  zivu::ClusterInfoResponse reply;
  Asked asked;
  Completions asking;
  Ask(*rig.core, ClusterInfoProc, &request, &reply, &asked).Start(Completions::Done, &asking);
  gate.WaitFor(1);
  Completions other;
  EXPECT_EQ(other.RunWithoutTime(Visit(ZivuCommManager::QueueFor(/*needsMaster=*/true))), 0);
  gate.Open();
  EXPECT_TRUE(clock.AdvanceUntil(std::chrono::milliseconds(100), [&] { return asking.count > 0; }));
  EXPECT_EQ(asking.result, 0);
  EXPECT_EQ(asked.queue, 4u);
  EXPECT_EQ(rig.cache().zivuTable().size(), 2u);
}

void CopyInto(int dataLen, uint8_t* dataBuf, void* arg) {
  static_cast<std::string*>(arg)->append(reinterpret_cast<char*>(dataBuf), dataLen);
}

TEST_F(ZivuCommsTest, ARawRequestHandsOverEveryReplyAndRetriesOnItsStatus) {
  zivu::ContainerLookupRequest lookup;
  lookup.add_containerid(static_cast<int32_t>(rig.core->rootCid()));
  const std::string bytes = lookup.SerializeAsString();
  std::string copied;
  cluster.On(ContainerLookupProc).At("zivu1").Once().Fail(EROFS);
  const std::span<const uint8_t> raw{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
  EXPECT_EQ(completions.Run(
                clock, ZivuCommManager::SendRequestToZivu(
                           *rig.core, ZivuProgramId, ContainerLookupProc, raw, CopyInto, &copied)),
            0);
  // The other nodes answer as read-only until the master is reached again.
  EXPECT_EQ(rig.Receivers(ContainerLookupProc), "zivu1 zivu2 zivu3 zivu1");
  // Every reply, one after the other.
  EXPECT_GT(copied.size(), 8u);
  EXPECT_EQ(cluster.Requests<zivu::ContainerLookupRequest>(ContainerLookupProc)[1].containerid(0),
            lookup.containerid(0));
}

}  // namespace
}  // namespace vekt::fs

namespace vekt::fs {
namespace {

TEST_F(ZivuCommsTest, AnAssignmentCachesTheContainersAndHandsOverTheReply) {
  ASSERT_EQ(AsyncTaskExecutor::Init(1), 0);
  const uint32_t cid = cluster.CreateVolume("assigned", "/assigned").cid();
  zivu::ContainerLookupRequest lookup;
  lookup.add_containerid(static_cast<int32_t>(cid));
  const auto found = cluster.Execute<zivu::ContainerLookupResponse>(ContainerLookupProc, lookup);
  ASSERT_EQ(found.containers_size(), 1);
  cluster.On(zivu::ContainerAssignProc)
      .Answer<zivu::ContainerAssignRequest, zivu::ContainerAssignResponse>(
          [&](const auto&, auto& answer) {
            answer.set_status(ENOSPC);  // The caller's to read.
            *answer.add_containers() = found.containers(0);
          });
  int serverId = 0;
  ASSERT_EQ(rig.cache().GetCachedBinding(cid, false, &serverId), nullptr);

  std::string bytes;
  IpAddr client;
  ASSERT_TRUE(client.parseHostName("10.1.2.3", IPV4));
  cluster.ClearCalls();
  // The caller's completion runs on the executor's one thread.
  struct Where {
    static void Done(void* arg, int err) {
      auto* self = static_cast<Where*>(arg);
      self->thread = std::this_thread::get_id();
      self->result = err;
      self->count.fetch_add(1);
    }
    std::atomic<int> count = 0;
    std::thread::id thread;
    int result = -1;
  } where, executor;
  AsyncTask probe;
  probe.Init(Where::Done, &executor);
  ASSERT_EQ(AsyncTaskExecutor::SubmitTask(&probe), 0);
  ZivuCommManager::SendContainerAssignReq(*rig.core, 7, true, &client, 5660, &bytes)
      .Start(Where::Done, &where);
  ASSERT_TRUE(clock.AdvanceUntil(std::chrono::milliseconds(100),
                                 [&] { return where.count > 0 && executor.count > 0; }));
  EXPECT_EQ(where.result, 0);
  EXPECT_EQ(where.thread, executor.thread);
  zivu::ContainerAssignResponse reply;
  ASSERT_TRUE(reply.ParseFromString(bytes));
  EXPECT_EQ(reply.status(), ENOSPC);
  EXPECT_NE(rig.cache().GetCachedBinding(cid, false, &serverId), nullptr);

  const auto sent = cluster.Requests<zivu::ContainerAssignRequest>(zivu::ContainerAssignProc);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(rig.Receivers(zivu::ContainerAssignProc), "zivu1");
  EXPECT_EQ(sent[0].volumeid(), 7);
  EXPECT_TRUE(sent[0].needmetacontainers());
  EXPECT_EQ(sent[0].client().port(), 5660u);
  EXPECT_TRUE(sent[0].has_creds());

  // Without an address of its own, the process's, with no port.
  EXPECT_EQ(completions.Run(clock, ZivuCommManager::SendContainerAssignReq(*rig.core, 7, false,
                                                                           nullptr, 5660, nullptr)),
            0);
  const auto second = cluster.Requests<zivu::ContainerAssignRequest>(zivu::ContainerAssignProc);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_TRUE(second[1].has_client());
  EXPECT_EQ(second[1].client().port(), 0u);
}

}  // namespace
}  // namespace vekt::fs
