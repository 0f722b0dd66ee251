/*
 * These tests build RDMA servers on a software verbs layer and check what construction leaves in
 * the server object, in the per-instance globals and in the layer's counters. A test first
 * describes the devices, then sets the instance's memory globals if it needs them, and then calls
 * Build, because construction reads both. Published servers are indexed by instance and a second
 * slot number, while the runner, listener and free-resources thread ids are indexed by instance
 * alone. Those globals are shared by the whole process, so each test uses instance numbers that no
 * other test here uses.
 */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/dispatch.h"
#include "proto/rdma.pb.h"
#include "proto/rpcadmin.pb.h"
#include "rdma/admin/server_dump.h"
#include "rdma/server/rdma_server.h"
#include "rdma/verbs/verbs_table.h"
#include "tests/rdma/soft_servers.h"
#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/soft_verbs/soft_verbs.h"
#include "tests/support/threads.h"
#include "tests/support/trace_capture.h"

namespace vekt::fs {
namespace {

constexpr uint32_t kLoopbackIp = 0x7f000001;
constexpr uint32_t kNobodysIp = 0x0a090909;

class ServerConstruction : public SoftServers {};

TEST_F(ServerConstruction, ChoosesTheDeviceThatCarriesAnAddressAndListens) {
  Devices(3, 1);
  // Static, because the fixture's servers outlive the test body and may still have this buffer
  // registered.
  static char memory[1 << 16];
  g_RdmaMemoryStart[1] = memory;
  g_RdmaMemoryLen[1] = sizeof(memory);
  const uint32_t ips[] = {kLoopbackIp, kNobodysIp, kDeviceIp};
  const rpc_rdma_attrs attrs = Regular(7000);
  auto* server = Build(1, 0, 0x42, ips, 3, attrs);

  EXPECT_EQ(g_RdmaServer[1][0], server);
  ASSERT_EQ(server->numIps, 1u);
  EXPECT_EQ(server->ips[0], kDeviceIp);
  // The server numbers the devices it uses from zero: the address is on device 1 of the layer, yet
  // it fills slot 0 here.
  EXPECT_NE(server->dev[0].pd, nullptr);
  EXPECT_EQ(server->dev[1].pd, nullptr);
  EXPECT_TRUE(server->isServer);
  EXPECT_EQ(soft_->listens, 1);
  EXPECT_EQ(soft_->lastListenPort, 7000);
  EXPECT_EQ(soft_->lastBacklog, 3);
  // A server that accepts connections lets peers read its memory, not write it.
  ASSERT_NE(server->mr.maps[0].curr, nullptr);
  // 5 is local write (1) plus remote read (4); remote write (2) is absent.
  EXPECT_EQ(server->mr.access, 5);
  EXPECT_NE(rdmaConnHashTable[1][0], nullptr);
  EXPECT_NE(rdmaListConnHashTable[1][0], rdmaConnHashTable[1][0]);
  EXPECT_NE(g_RdmaRunnerThreadId[1], 0u);
  EXPECT_NE(g_RdmaListenerThreadId[1], 0u);
  EXPECT_NE(g_RdmaFreeResourcesThreadId[1], 0u);
  EXPECT_EQ(server->subnetCount, 4u);
  EXPECT_TRUE(server->canSchedulePollDataEventCb);
}

TEST_F(ServerConstruction, ClientSideServerNeitherListensNorHidesItsMemory) {
  Devices(1, 0);
  static char memory[4096];
  g_RdmaMemoryStart[2] = memory;
  g_RdmaMemoryLen[2] = sizeof(memory);
  const rpc_rdma_attrs attrs = Regular(0);
  auto* server = Build(2, 1, 0, &kDeviceIp, 1, attrs);
  EXPECT_EQ(g_RdmaServer[2][1], server);
  EXPECT_FALSE(server->isServer);
  EXPECT_EQ(soft_->listens, 0);
  // 7 adds remote write (2) to the 5 of a listening server, so peers can place data directly in a
  // client's memory.
  EXPECT_EQ(server->mr.access, 7);
  // No port was configured, so the bound device chose one.
  EXPECT_EQ(server->rdmaPort, 20049);
}

TEST_F(ServerConstruction, ConstructionStopsUnpublished) {
  struct Case {
    int numDevices;
    int transport;
    uint16_t rdmaPort, rpcPort;
    const char* message;
  };
  // With equal ports on iWARP, the RDMA port moves up by 128 in 16 bits: 7000 becomes 7128, and
  // 65500 + 128 = 65628 wraps to 65628 - 65536 = 92. The last row has different ports, so it shows
  // the transport error instead. No row ends with a published server.
  const Case cases[] = {
      {0, 0, 7000, 6000, "Found 0 rdma devices. Not initializing the RdmaServer"},
      {1, IBV_TRANSPORT_IWARP, 7000, 7000,
       "device soft0 uses iWARP. Changing rdmaPort for rpcPort 7000 to 7128"},
      {1, IBV_TRANSPORT_IWARP, 65500, 65500,
       "device soft0 uses iWARP. Changing rdmaPort for rpcPort 65500 to 92"},
      {1, IBV_TRANSPORT_IWARP, 7000, 6000, "unsupported rdma transport type 1 for device soft0"},
  };
  TraceCapture trace;
  // A fresh instance for each case, 3 to 6, so the null checks can't be affected by an earlier
  // case.
  int iid = 3;
  for (const Case& c : cases) {
    Devices(c.numDevices, 0, c.transport);
    const rpc_rdma_attrs attrs = Regular(c.rdmaPort, c.rpcPort);
    auto* server = Build(iid, 0, 0, &kDeviceIp, 1, attrs);
    EXPECT_EQ(g_RdmaServer[iid][0], nullptr) << c.message;
    EXPECT_EQ(g_RdmaRunnerThreadId[iid], 0u) << c.message;
    EXPECT_NE(trace.Take().find(c.message), std::string::npos) << c.message;
    // The port change reported in the trace must stay inside the server, since callers may reuse
    // their attributes.
    EXPECT_EQ(attrs.rdmaPort, c.rdmaPort) << "the caller's attributes are not changed";
    iid++;
    (void)server;
  }
}

TEST_F(ServerConstruction, OnlyTheFirstSixteenDevicesAreExamined) {
  TraceCapture trace;
  // The address sits on device 17, past the examined indexes 0 to 15, so the server ends up with
  // no addresses but is still published and listens.
  Devices(20, 17);
  const rpc_rdma_attrs attrs = Regular(7000);
  auto* server = Build(8, 0, 0, &kDeviceIp, 1, attrs);
  EXPECT_NE(trace.Take().find("Found 20 rdma devices. This rdmaServer supports only 16"),
            std::string::npos);
  EXPECT_EQ(g_RdmaServer[8][0], server);
  EXPECT_EQ(server->numIps, 0u);
  EXPECT_EQ(soft_->listens, 1);
}

TEST_F(ServerConstruction, OncServerOfAPublishedPairListensAndGetsTheMemoryMap) {
  Devices(1, 0);
  static char memory[4096];
  g_RdmaMemoryStart[9] = memory;
  g_RdmaMemoryLen[9] = sizeof(memory);
  const rpc_rdma_attrs regular = Regular(7000);
  auto* first = Build(9, 2, 0, &kDeviceIp, 1, regular);
  // Saved to show later that the second server joins the running thread and does not start
  // another.
  const pthread_t runner = g_RdmaRunnerThreadId[9];
  const rpc_rdma_attrs onc = {.port_type = PT_ONC,
                              .rdmaPort = 20049,
                              .rpcPort = 2049,
                              .sq_depth = 512,
                              .max_send_sge = 16,
                              .rq_depth = 128,
                              .max_recv_sge = 16,
                              .credits = 128};
  auto* second = Build(9, 2, 0, &kDeviceIp, 1, onc);
  EXPECT_EQ(g_RdmaServer[9][2], second);
  // The count is cumulative: one listen for the regular server and one for the ONC server.
  EXPECT_EQ(soft_->listens, 2);
  EXPECT_EQ(g_RdmaRunnerThreadId[9], runner);
  // The published server is the ONC one, and it must still have the instance's memory.
  ASSERT_NE(second->mr.maps[0].curr, nullptr);
  EXPECT_EQ(second->mr.start, memory);

  // A regular server built after a published one does not listen again.
  auto* third = Build(9, 2, 0, &kDeviceIp, 1, regular);
  EXPECT_EQ(soft_->listens, 2);
  EXPECT_EQ(g_RdmaServer[9][2], third);
  (void)first;
}

// Queued to one queue of an instance, it sets a timer there, and the timer raises `ran`.
struct QueueProbe {
  static void First(void* arg, int) {
    auto* probe = static_cast<QueueProbe*>(arg);
    // Adding the timer from inside the callback puts it on the queue under test, so the probe
    // covers timers as well as queued work.
    GlobalDispatch::AddTimed(1, Second, probe, 0, 0, &probe->timer);
  }
  static void Second(void* arg, int) { static_cast<QueueProbe*>(arg)->ran = true; }

  // Whether the queue's thread ran both steps.
  bool Runs(int iid, CpuQid queue) {
    // Cleared before queuing; clearing afterwards could erase the result of a thread that had
    // already finished.
    ran = false;
    GlobalDispatch::ExecuteAt(GlobalDispatch::GetMyInstanceId(), iid, queue, First, this, 0, 0,
                              &item);
    return vekt::test::Eventually([this] { return ran.load(); });
  }

  // Two separate items, because the timer is armed while the callback of the first is still
  // running. Both are passed by pointer, so the probe must outlive the two steps.
  GlobalDispatchWA item, timer;
  // Atomic because a dispatch thread sets it while the test thread polls it.
  std::atomic<bool> ran = false;
};

TEST_F(ServerConstruction, InstanceThreadsServeTheirQueuesUntilTheLastServerGoes) {
  Devices(1, 0);
  const rpc_rdma_attrs attrs = Regular(7000);
  Build(12, 0, 0, &kDeviceIp, 1, attrs);
  Build(12, 1, 0, &kDeviceIp, 1, attrs);
  // Two servers share one set of three threads.
  EXPECT_EQ(vekt::test::ThreadNames("12"),
            (std::vector<std::string>{"Rdma12", "RdmaFreen12", "RdmaLstn12"}));
  QueueProbe probe;
  for (CpuQid queue : {CpuQ_Rdma, CpuQ_RdmaLstn, CpuQ_RdmaFreen}) {
    EXPECT_TRUE(probe.Runs(12, queue)) << queue;
  }
  // The other server of the instance still needs them.
  servers_.erase(servers_.begin());
  EXPECT_NE(g_RdmaRunnerThreadId[12], 0u);
  // A nonzero id alone would not show that the thread still serves its queue.
  EXPECT_TRUE(probe.Runs(12, CpuQ_Rdma));
}

TEST_F(ServerConstruction, AThreadThatCouldNotStartIsTriedAgainByTheNextServer) {
  Devices(1, 0);
  const rpc_rdma_attrs attrs = Regular(7000);
  TraceCapture trace;
  {
    // Thread starts fail only within this scope, so the second Build can succeed.
    vekt::test::FailThreadStarts refused;
    Build(13, 0, 0, &kDeviceIp, 1, attrs);
  }
  EXPECT_NE(trace.Take().find("Error creating RdmaRunner thread"), std::string::npos);
  EXPECT_EQ(g_RdmaServer[13][0], nullptr);
  // The id stays zero after a failed start, which lets the next server try again.
  EXPECT_EQ(g_RdmaRunnerThreadId[13], 0u);
  RdmaServer* second = Build(13, 0, 0, &kDeviceIp, 1, attrs);
  EXPECT_EQ(g_RdmaServer[13][0], second);
  EXPECT_NE(g_RdmaRunnerThreadId[13], 0u);
}

TEST_F(ServerConstruction, ARefreshKeepsThePreviousRegistrationAndPublishesTheNewKey) {
  Devices(1, 0);
  RdmaServer* server = Build(18, 0, 0, &kDeviceIp, 1, Regular(0));
  static char memory[4096];
  server->RegisterMemory(memory, sizeof(memory));
  MemoryMap& map = server->mr.maps[0];
  ibv_mr* first = map.curr;
  ASSERT_NE(first, nullptr);
  server->mr.RefreshMemoryMap();
  EXPECT_EQ(map.prev, first);
  ASSERT_NE(map.curr, nullptr);
  // Reading the old key through `first` is valid only because the refresh kept that registration
  // in `prev`.
  EXPECT_NE(map.curr->rkey, first->rkey);
  EXPECT_EQ(server->mr.maps[1].curr, nullptr);  // No device there.

  RdmaSegmentInfo segment;
  server->mr.FillRkey(&segment);
  EXPECT_FALSE(segment.has_rkey());  // No device named.
  segment.set_devid(0);
  server->mr.FillRkey(&segment);
  EXPECT_EQ(segment.rkey(), map.curr->rkey);
  RdmaSegmentInfo elsewhere;
  elsewhere.set_devid(5);
  server->mr.FillRkey(&elsewhere);
  EXPECT_FALSE(elsewhere.has_rkey());

  TraceCapture trace;
  ibv_mr* second = map.curr;
  soft_->failRegMr = 1;
  soft_->failErrno = ENOMEM;
  server->mr.RefreshMemoryMap();
  // A failed refresh still shifts the registrations: the last good one moves to `prev` and `curr`
  // becomes null, so code using `curr` must allow for null.
  EXPECT_EQ(map.prev, second);
  EXPECT_EQ(map.curr, nullptr);
  EXPECT_NE(trace.Take().find("ibv_reg_mr failed with 12"), std::string::npos);
}

TEST_F(ServerConstruction, KeepsAtMostFourSubnets) {
  Devices(1, 0);
  setenv("VEKT_SUBNETS", "10.0.0.0/8,10.1.0.0/16,10.2.0.0/16,10.3.0.0/16,10.4.0.0/16", 1);
  const rpc_rdma_attrs attrs = Regular(7000);
  auto* server = Build(10, 0, 0, &kDeviceIp, 1, attrs);
  // Unset before the first assertion that can leave the test, so later tests never inherit it.
  unsetenv("VEKT_SUBNETS");
  ASSERT_EQ(server->subnetCount, 4u);
  EXPECT_EQ(server->prefixLength[0], 8);
  EXPECT_EQ(server->subnetIpAddr[3].toString(), "10.3.0.0");
}

TEST_F(ServerConstruction, DumpShowsCountersOnlyWhenVerboseAndKeysOnlyOnceRegistered) {
  Devices(1, 0);
  const rpc_rdma_attrs attrs = Regular(7000);
  auto* server = Build(11, 0, 0x42, &kDeviceIp, 1, attrs);
  // Set by hand so that the verbose dump has a nonzero counter to show.
  server->numDisconnects = 3;
  RdmaDumpServerInfoRequest brief, verbose;
  verbose.set_verbose(true);

  RdmaDumpServerInfoResponse plain;
  FillRdmaServerInfo(*server, brief, &plain);
  EXPECT_TRUE(plain.isserver());
  EXPECT_EQ(plain.rdmaport(), 7000u);
  EXPECT_EQ(plain.rdmaepoch(), 1u);
  EXPECT_TRUE(plain.has_rdmasessionid());
  // Without a registration the region is reported as zero, whereas the device keys are left out
  // altogether.
  EXPECT_EQ(plain.memoryregionstart(), 0u);
  EXPECT_EQ(plain.memoryregionsize(), 0u);
  EXPECT_FALSE(plain.has_numdisconnects());
  ASSERT_EQ(plain.devinfos_size(), 1);
  EXPECT_EQ(plain.devinfos(0).ip(), kDeviceIp);
  EXPECT_FALSE(plain.devinfos(0).has_rkey());

  RdmaDumpServerInfoResponse unregistered;
  FillRdmaServerInfo(*server, verbose, &unregistered);
  EXPECT_EQ(unregistered.numdisconnects(), 3u);
  EXPECT_EQ(unregistered.numconnects(), 0u);
  EXPECT_EQ(unregistered.hostid(), 0x42u);
  // Verbose output alone does not bring out the keys; a registration must exist too.
  EXPECT_FALSE(unregistered.devinfos(0).has_lkey());

  static char memory[4096];
  server->RegisterMemory(memory, sizeof(memory));
  RdmaDumpServerInfoResponse registered;
  FillRdmaServerInfo(*server, verbose, &registered);
  EXPECT_EQ(registered.memoryregionstart(), reinterpret_cast<uintptr_t>(memory));
  EXPECT_EQ(registered.memoryregionsize(), sizeof(memory));
  EXPECT_EQ(registered.devinfos(0).rkey(), server->mr.maps[0].curr->rkey);
  EXPECT_EQ(registered.devinfos(0).lkey(), server->mr.maps[0].curr->lkey);
  EXPECT_FALSE(registered.has_status());
}

}  // namespace
}  // namespace vekt::fs
