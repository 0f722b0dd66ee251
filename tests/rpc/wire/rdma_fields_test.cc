// The RDMA fields of the RPC header, through the hook table: what the library's frames carry when
// an RDMA server exists, and which received access information reaches the transport.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "proto/rdma.pb.h"
#include "rpc/rdma_hooks.h"
#include "tests/rpc/wire/fixture.h"

namespace vekt::fs {
namespace {

using vekt::test::KeyMessage;
using vekt::test::WireFrame;
using vekt::test::WireSocket;

constexpr int kRdmaPortField = 21;
constexpr int kAccessInfoField = 22;

std::atomic<int> g_taken = 0;
std::atomic<uint32_t> g_takenDevice = 0;
int g_segmentsToSend = 0;
std::atomic<int> g_leftOut = 0;

class RdmaFields : public RpcTest {
 protected:
  void TearDown() override {
    // The RPC thread reads the hooks as it closes the test's connections.
    OnRpcThread([] { RdmaDefaultHelper = {}; });
    RpcTest::TearDown();
  }
};

TEST_F(RdmaFields, ReceivedAccessInformationReachesTheTransportOnlyWhole) {
  RdmaDefaultHelper.SetRdmaAccessInfoFunc = [](RpcBinding*, RdmaAccessInfo* info) {
    g_takenDevice = info->rsi_size() == 1 ? info->rsi(0).devid() : 0;
    g_taken++;
  };
  RdmaAccessInfo info;
  info.add_rsi()->set_devid(7);
  WireSocket socket = WireSocket::Connect(port_);
  const struct {
    std::string bytes;
    int taken;
  } cases[] = {
      {info.SerializeAsString(), 1},
      {"\x0a\x10\x08", 1},  // A segment cut short: dropped.
      {"\xff\xff\xff", 1},
      {info.SerializeAsString(), 2},
  };
  uint32_t callId = 1;
  for (const auto& c : cases) {
    WireFrame request = WireFrame::Request(kProgram, kEcho, callId++, KeyMessage("ping"));
    request.strings[kAccessInfoField] = c.bytes;
    socket.Send(request);
    EXPECT_EQ(socket.ReadFrame().message, KeyMessage("ping"));  // Served either way.
    EXPECT_EQ(g_taken, c.taken);
  }
  EXPECT_EQ(g_takenDevice, 7u);
}

TEST_F(RdmaFields, FramesNameThePortAndCarryWhatFits) {
  WireSocket socket = WireSocket::Connect(port_);
  // Without an RDMA server the reply says nothing of RDMA.
  socket.Send(WireFrame::Request(kProgram, kEcho, 1, KeyMessage("ping")));
  WireFrame reply = socket.ReadFrame();
  EXPECT_EQ(reply.header.count(kAccessInfoField), 0u);

  static int server;  // Any non-null pointer stands for the server.
  RdmaDefaultHelper.GetRdmaServerFunc = [](int, int) {
    return reinterpret_cast<RdmaServer*>(&server);
  };
  RdmaDefaultHelper.GetRdmaAccessInfoFunc = [](RpcBinding*, RdmaAccessInfo* info) {
    info->Clear();
    for (int i = 0; i < g_segmentsToSend; i++) {
      RdmaSegmentInfo* segment = info->add_rsi();
      segment->set_devid(static_cast<uint32_t>(i));
      segment->set_rkey(0xffffffff);
      segment->set_baseaddr(~uint64_t{0});
    }
  };
  RdmaDefaultHelper.RdmaAccessInfoLeftOutFunc = [](RpcBinding*) { ++g_leftOut; };
  RdmaAccessInfo one;
  RdmaSegmentInfo* segment = one.add_rsi();
  segment->set_devid(0);
  segment->set_rkey(0xffffffff);
  segment->set_baseaddr(~uint64_t{0});
  // The transport hears of the information it gave that was left out, so as to offer it again.
  const struct {
    int segments;
    bool carried;
    int leftOut;
  } cases[] = {{0, false, 0}, {1, true, 0}, {40, false, 1}};  // 40 segments pass 511 bytes.
  uint32_t callId = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segments);
    g_segmentsToSend = c.segments;
    socket.Send(WireFrame::Request(kProgram, kEcho, callId++, KeyMessage("ping")));
    reply = socket.ReadFrame();
    EXPECT_EQ(reply.header.count(kRdmaPortField), 1u);
    EXPECT_EQ(reply.header.count(kAccessInfoField), c.carried ? 1u : 0u);
    EXPECT_EQ(g_leftOut.exchange(0), c.leftOut);
    if (c.carried) {
      EXPECT_EQ(reply.header[kAccessInfoField], one.ByteSizeLong());
    }
  }
}

}  // namespace
}  // namespace vekt::fs
