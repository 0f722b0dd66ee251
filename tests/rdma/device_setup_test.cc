/*
 * Sets up RDMA devices against a software verbs library and checks queue pair sizes, port choice
 * and what is undone when a step does not succeed. The fixture loads that library and keeps a
 * pointer to its control block: tests write device limits and failure switches into it, and read
 * its counters back. The Init helper makes the server's event channel on first use and then
 * initialises one device of the server from the soft device of the same index. TearDown destroys
 * the server before it compares created with destroyed objects, so each test is also a leak check.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <infiniband/verbs.h>

#include <memory>
#include <string>

#include "rdma/server/event_channel.h"
#include "rdma/server/rdma_device.h"
#include "rdma/server/rdma_server.h"
#include "rdma/verbs/verbs_table.h"
#include "tests/support/sandbox/paths.h"
#include "tests/support/soft_verbs/soft_verbs.h"
#include "tests/support/trace_capture.h"

namespace vekt::fs {
namespace {

constexpr uint32_t kDeviceIp = 0x0a010203;  // 10.1.2.3

// Device set-up on the software verbs layer, one server and one configured device per test.
class DeviceSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string soft = vekt::test::BuildDir() + "/lib/libvekt_soft_verbs.so";
    ASSERT_TRUE(LoadRdmaLibraries(soft.c_str(), soft.c_str()));
    // RTLD_NOLOAD loads nothing: it returns a handle only if the library is already in the
    // process, so the control block found is that of the copy LoadRdmaLibraries brought in.
    void* handle = dlopen(soft.c_str(), RTLD_NOW | RTLD_NOLOAD);
    auto* control =
        reinterpret_cast<vekt::test::SoftVerbsControlFunc*>(dlsym(handle, "SoftVerbsControl"));
    ASSERT_NE(control, nullptr);
    // The whole block is then overwritten, so counters and failure switches from an earlier test
    // do not carry over.
    soft_ = control();
    *soft_ = vekt::test::SoftVerbsControl{.nextPort = 20049};
    soft_->numDevices = 2;
    soft_->devices[0] = {.ip = kDeviceIp, .maxQpWr = 16384, .maxSge = 30};
    soft_->devices[1] = {.ip = kDeviceIp + 1, .maxQpWr = 16384, .maxSge = 30};
    devices_ = _ibv_get_device_list(nullptr);
    server_.rdmaAttrs = &attrs_;
  }
  // The server takes its devices down; nothing they made may be left.
  void TearDown() override {
    server_.rdmaAttrs = nullptr;  // Not the server's own copy.
    owned_.reset();
    EXPECT_EQ(soft_->idsCreated, soft_->idsDestroyed);
    EXPECT_EQ(soft_->qpsCreated, soft_->qpsDestroyed);
    EXPECT_EQ(soft_->cqsCreated, soft_->cqsDestroyed);
    EXPECT_EQ(soft_->compChannelsCreated, soft_->compChannelsDestroyed);
    EXPECT_EQ(soft_->eventChannelsCreated, soft_->eventChannelsDestroyed);
  }

  // Sets up device `index` of the soft layer with the server's event channel.
  RdmaDevice& Init(int index = 0) {
    // A channel that a test has put in place beforehand is kept. The server takes the channel
    // over, as the event channel counts in TearDown require.
    if (server_.ech == nullptr) server_.ech = new RdmaEventChannel(&server_);
    RdmaDevice& device = server_.dev[index];
    device.Init(&server_, devices_[index], static_cast<int>(soft_->devices[index].ip),
                static_cast<unsigned>(index));
    return device;
  }

  vekt::test::SoftVerbsControl* soft_ = nullptr;
  ibv_device** devices_ = nullptr;
  rpc_rdma_attrs attrs_;
  // Must be declared before server_, which is bound to the object it holds. After TearDown resets
  // it, server_ must not be used.
  std::unique_ptr<RdmaServer> owned_ = std::make_unique<RdmaServer>();
  RdmaServer& server_ = *owned_;
};

TEST_F(DeviceSetup, QueuePairSizesFollowTheDeviceWithinLimits) {
  struct Case {
    int maxQpWr, maxSge;
    uint32_t wantWr, wantSge;
  };
  // The wanted size is the smaller of the default (2048 requests, 8 segments) and the device's
  // limit: 16384 and 30 give 2048 and 8, while 1000 and 4 are taken as they are. The last case
  // sits exactly on the defaults.
  for (const Case& c : {Case{16384, 30, 2048, 8}, Case{1000, 4, 1000, 4}, Case{2048, 8, 2048, 8}}) {
    soft_->devices[0].maxQpWr = c.maxQpWr;
    soft_->devices[0].maxSge = c.maxSge;
    // On the first pass the device has not been set up yet, so DeInit has to accept that too.
    server_.dev[0].DeInit();
    RdmaDevice& device = Init();
    ASSERT_NE(device.pd, nullptr);
    ASSERT_NE(device.cq, nullptr);
    const ibv_qp_init_attr& qp = *device.qp_init_attr;
    EXPECT_EQ(qp.cap.max_send_wr, c.wantWr);
    EXPECT_EQ(qp.cap.max_recv_wr, c.wantWr);
    EXPECT_EQ(qp.cap.max_send_sge, c.wantSge);
    EXPECT_EQ(qp.cap.max_recv_sge, c.wantSge);
    EXPECT_EQ(qp.qp_type, IBV_QPT_RC);
    EXPECT_EQ(qp.send_cq, device.cq);
    EXPECT_EQ(qp.recv_cq, device.cq);
    // The completion queue keeps its size in all three cases, even when the queue pair shrinks to
    // 1000.
    EXPECT_EQ(soft_->lastCqEntries, 8192);
    EXPECT_NE(device.dummy_qp, nullptr);
    EXPECT_EQ(device.ip, kDeviceIp);
  }
}

TEST_F(DeviceSetup, OncServerKeepsItsOwnDepthsUnclamped) {
  attrs_ = {.port_type = PT_ONC,
            .sq_depth = 4096,
            .max_send_sge = 16,
            .rq_depth = 128,
            .max_recv_sge = 16};
  // The limit is below the 4096 sends asked for, and 16 segments exceed the usual 8, yet all four
  // values come through unchanged.
  soft_->devices[0].maxQpWr = 2000;
  const ibv_qp_init_attr& qp = *Init().qp_init_attr;
  EXPECT_EQ(qp.cap.max_send_wr, 4096u);
  EXPECT_EQ(qp.cap.max_recv_wr, 128u);
  EXPECT_EQ(qp.cap.max_send_sge, 16u);
  EXPECT_EQ(qp.cap.max_recv_sge, 16u);
}

TEST_F(DeviceSetup, FirstBoundDeviceChoosesTheServersPort) {
  // 20049 is the nextPort given in SetUp. The first device records it in the server, and setting
  // up the second leaves it alone.
  Init(0);
  EXPECT_EQ(server_.rdmaPort, 20049);
  Init(1);
  EXPECT_EQ(server_.rdmaPort, 20049);

  // A port set before Init is kept. This server is a local, so it is gone before TearDown compares
  // the counters.
  RdmaServer configured;
  configured.rdmaPort = 7000;
  configured.ech = new RdmaEventChannel(&configured);
  configured.dev[0].Init(&configured, devices_[0], static_cast<int>(kDeviceIp), 0);
  EXPECT_EQ(configured.rdmaPort, 7000);
}

TEST_F(DeviceSetup, FailedStepsLeaveNoDeviceAndUndoWhatTheyMade) {
  struct Case {
    int vekt::test::SoftVerbsControl::*fail;
    const char* message;
    int idsLeft;
  };
  const Case cases[] = {
      {&vekt::test::SoftVerbsControl::failCreateId, "rdma_create_id(eventChannel=", 0},
      {&vekt::test::SoftVerbsControl::failBind, "rdma_bind_addr(rdmaCmId=", 0},
      {&vekt::test::SoftVerbsControl::failCompChannel, "ibv_create_comp_channel(rdmaCmId=", 0},
      {&vekt::test::SoftVerbsControl::failQueryDevice, "ibv_query_device(rdmaCmId=", 0},
      {&vekt::test::SoftVerbsControl::failCreateCq, "ibv_create_cq(rdmaCmId=", 0},
  };
  TraceCapture trace;
  for (const Case& c : cases) {
    // The switch is never cleared here. It has to be used up by the one call it fails, since the
    // next case needs that step to succeed again to reach its own message.
    soft_->*c.fail = 1;
    server_.dev[0].DeInit();
    RdmaDevice& device = Init();
    EXPECT_EQ(device.pd, nullptr) << c.message;
    EXPECT_EQ(device.cq, nullptr) << c.message;
    // The link to the server is set even when set-up stops early; the null pd and cq are what mark
    // the device as not set up.
    EXPECT_EQ(device.rdmaServer, &server_);
    EXPECT_EQ(soft_->idsCreated - soft_->idsDestroyed, c.idsLeft) << c.message;
    EXPECT_EQ(soft_->compChannelsCreated, soft_->compChannelsDestroyed) << c.message;
    EXPECT_NE(trace.Take().find(c.message), std::string::npos) << c.message;
  }
}

TEST_F(DeviceSetup, DeviceBelowMinimumCapabilityIsRefused) {
  TraceCapture trace;
  // Only the request limit is too low; the 30 segments would do, but the message reports both
  // values.
  soft_->devices[0].maxQpWr = 0;
  RdmaDevice& device = Init();
  EXPECT_EQ(device.pd, nullptr);
  EXPECT_EQ(device.cq, nullptr);
  EXPECT_EQ(soft_->idsCreated, soft_->idsDestroyed);
  EXPECT_NE(trace.Take().find("does not have minimum capability max_qp_wr:0, max_sge:30"),
            std::string::npos);
}

TEST_F(DeviceSetup, MissingDummyQueuePairIsNoFailure) {
  TraceCapture trace;
  GT().SetLevel(Module::RDMA, TraceLevel::Debug);
  soft_->failCreateQp = 1;
  RdmaDevice& device = Init();
  EXPECT_EQ(device.dummy_qp, nullptr);
  EXPECT_NE(device.pd, nullptr);
  EXPECT_NE(trace.Take().find("10.1.2.3:20049"), std::string::npos);
  // The bound id stays open: the device's context and domain belong to it.
  EXPECT_EQ(soft_->idsCreated - soft_->idsDestroyed, 1);
}

TEST_F(DeviceSetup, WithoutAnEventChannelNothingIsMade) {
  // Set before the channel is constructed, because that is when the failure is met. The Init
  // helper then finds a channel in place and does not make another.
  soft_->failEventChannel = 1;
  server_.ech = new RdmaEventChannel(&server_);
  EXPECT_FALSE(server_.ech->Usable());
  RdmaDevice& device = Init();
  EXPECT_EQ(device.rdmaServer, &server_);
  EXPECT_EQ(device.pd, nullptr);
  EXPECT_EQ(soft_->idsCreated, 0);
}

}  // namespace
}  // namespace vekt::fs
