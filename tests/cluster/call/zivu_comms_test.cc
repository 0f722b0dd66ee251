#include "cluster/call/zivu_comms.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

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
    return completions.Run(clock, Ask(*rig.core, procId, &request, &reply, &asked));
  }

  ManualClock clock;
  CacheRig rig{{.zivus = 3}};
  MiniCluster& cluster = rig.cluster;
  zivu::ClusterInfoRequest request;
  zivu::ClusterInfoResponse reply;  // Also parses what ContainerLookupProc answers.
  Asked asked;
  Completions completions;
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

TEST_F(ZivuCommsTest, FailsOverAndMovesToTheMasterWhenANodeIsReadOnly) {
  // The nodes that are not the master answer this request as read-only.
  rig.cluster.Kill("zivu1");
  rig.cluster.MoveZivuMaster("zivu3");
  EXPECT_EQ(Send(ContainerLookupProc), 0);
  EXPECT_EQ(rig.Receivers(ContainerLookupProc), "zivu2 zivu3");
  EXPECT_EQ(reply.status(), 0);

  cluster.On(ContainerLookupProc).At("zivu3").Once().Fail(EROFS);
  rig.cluster.Start("zivu1");  // Still skipped: it failed too recently.
  EXPECT_EQ(Send(ContainerLookupProc), 0);
  EXPECT_EQ(rig.Receivers(ContainerLookupProc), "zivu2 zivu3 zivu2 zivu3");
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
