// Connection set-up of RPC over RDMA on the software layer, whose connection manager carries each
// connection over a socket: one server's endpoint connects to another's, the passive side accepts
// the request its connect info names, the two exchange access information, and the passive side
// then reads the active side's memory through the connection.
#include <gtest/gtest.h>
#include <infiniband/verbs.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "base/ip_addr.h"
#include "proto/rdma.pb.h"
#include "rdma/connection/rdma_conn.h"
#include "rdma/endpoint/rdma_endpoint.h"
#include "rdma/server/setup_steps.h"
#include "rdma/setup/access_info.h"
#include "rdma/setup/connect_steps.h"
#include "rdma/work/work_areas.h"
#include "rpc/binding/connection.h"
#include "tests/rdma/soft_servers.h"
#include "tests/support/threads.h"
#include "tests/support/trace_capture.h"

namespace vekt::fs {
namespace {

constexpr int kActive = 22;
constexpr int kPassive = 23;
constexpr uint16_t kActivePort = 7200;
constexpr uint16_t kPassivePort = 7100;
constexpr size_t kSetupMemory = 1 << 16;

// A work area of an endpoint whose end the test sees: `ended` holds 1000 + the error.
struct Work {
  Work(RdmaEndPoint* ep, int iid, RdmaOpType op, RpcConnection* conn) : iid(iid) {
    wa.Init();
    wa.opType = op;
    wa.ep = ep;
    wa.conn = conn;
    wa.iid = iid;
    wa.srcCpuQid = CpuQ_Rdma;
    wa.qid = CpuQ_Rdma;
    wa.cbarg = this;
    wa.cb = [](void* arg, int err) { static_cast<Work*>(arg)->ended = 1000 + err; };
    wa.wrId.wrIdType = RdmaWa;
    wa.wrId.ptr = &wa;
  }
  int Run() {
    GlobalDispatch::ExecuteAt(GlobalDispatch::GetMyInstanceId(), iid, CpuQ_Rdma, RdmaEPModify, &wa,
                              0, 0, &wa.globalWA);
    EXPECT_TRUE(vekt::test::Eventually([this] { return ended.load() != 0; }));
    return ended - 1000;
  }

  int iid;
  RdmaWA wa;
  std::atomic<int> ended = 0;
};

class ConnectSetup : public SoftServers {
 protected:
  void SetUp() override {
    SoftServers::SetUp();
    if (IsSkipped()) return;
    soft_->betweenProcesses = true;
    Devices(1, 0);
    InstallRdmaSetupSteps();
    for (auto& memory : memory_)
      memory.reset(static_cast<char*>(aligned_alloc(4096, kSetupMemory)));
    active_ = Build(kActive, 0, 0, &kDeviceIp, 1, Regular(kActivePort));
    passive_ = Build(kPassive, 0, 0, &kDeviceIp, 1, Regular(kPassivePort));
    active_->RegisterMemory(memory_[0].get(), kSetupMemory);
    passive_->RegisterMemory(memory_[1].get(), kSetupMemory);
    activeEp_ = std::make_unique<RdmaEndPoint>(active_, nullptr);
    passiveEp_ = std::make_unique<RdmaEndPoint>(passive_, nullptr);
    toPassive_.ip_ = IpAddr::FromIpv4(kDeviceIp);
    toActive_.ip_ = IpAddr::FromIpv4(kDeviceIp);
    Work add(activeEp_.get(), kActive, AddConnection, &toPassive_);
    add.wa.port = kPassivePort;
    ASSERT_EQ(add.Run(), 0);
    Work addPassive(passiveEp_.get(), kPassive, AddConnection, &toActive_);
    addPassive.wa.port = kActivePort;
    ASSERT_EQ(addPassive.Run(), 0);
  }
  void TearDown() override {
    if (activeEp_ != nullptr) {
      OnQueue(kActive, [&] { activeEp_->RdmaDisconnect(); });
      OnQueue(kPassive, [&] { passiveEp_->RdmaDisconnect(); });
      // Each side sees the other go.
      EXPECT_TRUE(vekt::test::Eventually(
          [&] { return Counted(soft_->idsCreated) == Counted(soft_->idsDestroyed) + 4; }));
      activeEp_.reset();
      passiveEp_.reset();
    }
    g_RdmaSetupSteps = {};
    SoftServers::TearDown();
  }

  int ConnectOut() {
    Work connect(activeEp_.get(), kActive, RdmaOpType::Connect, &toPassive_);
    const int err = connect.Run();
    svdErr_ = connect.wa.svdErr;
    return err;
  }

  // Hands what one side publishes to the other, as the RPC headers do, and lets it apply it.
  void Exchange(RdmaEndPoint* from, RdmaEndPoint* to, int toIid) {
    RdmaAccessInfo info;
    OnQueue(from == activeEp_.get() ? kActive : kPassive,
            [&] { HeaderRdmaAccessInfo(from, &info); });
    OnQueue(toIid, [&] {
      to->peerRdmaAccessInfo.MergeFrom(info);
      ApplyPeerRdmaAccessInfo(to);
    });
  }

  struct Free {
    void operator()(char* p) const { free(p); }
  };
  std::unique_ptr<char, Free> memory_[2];
  RdmaServer* active_ = nullptr;
  RdmaServer* passive_ = nullptr;
  std::unique_ptr<RdmaEndPoint> activeEp_;
  std::unique_ptr<RdmaEndPoint> passiveEp_;
  RpcConnection toPassive_;
  RpcConnection toActive_;
  int svdErr_ = 0;
};

TEST_F(ConnectSetup, ConnectsExchangesKeysAndMovesData) {
  ASSERT_EQ(ConnectOut(), 0);
  RdmaConn& out = activeEp_->outBoundConn[0];
  RdmaConn& in = passiveEp_->inBoundConn[0];
  ASSERT_TRUE(vekt::test::Eventually([&] {
    bool accepted = false;
    OnQueue(kPassive, [&] { accepted = in.ids[0] != nullptr; });
    return accepted;
  }));
  EXPECT_EQ(out.state, RdmaConn::Connected);
  EXPECT_EQ(in.state, RdmaConn::Authenticating);
  // Each side's connect info went to the other: addresses, ports and the sessions they took.
  EXPECT_EQ(in.peerInfo.rdmaport(), kActivePort);
  EXPECT_EQ(in.peerInfo.sessionid(), out.myInfo.sessionid());
  EXPECT_EQ(in.myInfo.rdmaport(), kPassivePort);
  EXPECT_EQ(in.myInfo.ipaddr(), kDeviceIp);
  EXPECT_EQ(activeEp_->sendAccessInfo, RdmaEndPoint::kSendAccessInfo);
  ASSERT_EQ(activeEp_->rdmaAccessInfo.rsi_size(), 1);
  EXPECT_EQ(activeEp_->rdmaAccessInfo.rsi(0).rkey(), out.map->curr->rkey);
  EXPECT_EQ(activeEp_->info.connected, 0);  // The peer does not hold our keys yet.

  // The active side's segment reaches the passive side, whose confirmation comes back.
  Exchange(activeEp_.get(), passiveEp_.get(), kPassive);
  EXPECT_EQ(in.state, RdmaConn::Connected);
  EXPECT_EQ(in.peerMemInfo.rkey(), out.map->curr->rkey);
  Exchange(passiveEp_.get(), activeEp_.get(), kActive);
  EXPECT_TRUE(out.peerHasRkey);
  EXPECT_EQ(activeEp_->info.connected, 1);
  // The same confirmation again counts nothing twice.
  OnQueue(kActive, [&] {
    activeEp_->peerRdmaAccessInfo.add_rci()->CopyFrom(in.myInfo);
    ApplyPeerRdmaAccessInfo(activeEp_.get());
  });
  EXPECT_EQ(activeEp_->info.connected, 1);

  // The passive side reads from the active side's memory, which a server lets its peers read.
  memset(memory_[1].get(), 0, kSetupMemory);
  strcpy(memory_[0].get() + 100, "read by rdma");
  Work read(passiveEp_.get(), kPassive, Read, &toActive_);
  read.wa.nvec = 1;
  read.wa.localAddr[0] = {memory_[1].get(), 13};
  read.wa.remoteAddr[0] = {memory_[0].get() + 100, 13};
  EXPECT_EQ(read.Run(), 0);
  EXPECT_STREQ(memory_[1].get(), "read by rdma");
}

// Without a record for the requester, the passive side refuses; three refusals end the connect
// with ECONNRESET and leave the record unusable, every id released.
TEST_F(ConnectSetup, ARequestWithoutARecordIsRejectedUntilTheRetriesRunOut) {
  Work remove(passiveEp_.get(), kPassive, DeleteConnection, &toActive_);
  ASSERT_EQ(remove.Run(), 0);
  TraceCapture trace;
  GT().SetLevel(Module::RDMA, TraceLevel::Debug);
  EXPECT_EQ(ConnectOut(), ECONNRESET);
  EXPECT_EQ(activeEp_->outBoundConn[0].state, RdmaConn::Unusable);
  const std::string text = trace.Take();
  EXPECT_NE(text.find("Rejected connection request from 10.1.2.3:7200 hostid 0x0 ret = 0"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Max retries 3 Done. Return err 104"), std::string::npos) << text;
  EXPECT_TRUE(vekt::test::Eventually(
      [&] { return Counted(soft_->idsCreated) == Counted(soft_->idsDestroyed) + 4; }));
}

// A connect that fails at once keeps the record connecting and the errno in the work area.
TEST_F(ConnectSetup, AnImmediateFailureEndsWithZeroAndKeepsTheError) {
  soft_->failCreateId = 1;
  soft_->failErrno = ENOMEM;
  EXPECT_EQ(ConnectOut(), 0);
  EXPECT_EQ(svdErr_, ENOMEM);
  EXPECT_EQ(activeEp_->outBoundConn[0].state, RdmaConn::Connecting);
}

// A change goes out in 17 headers; what is published meanwhile waits for the next series.
TEST(HeaderRdmaAccessInfo, AChangeTravelsInSeventeenHeaders) {
  RdmaEndPoint ep(nullptr, nullptr);
  auto publish = [&ep](uint32_t devid) {
    std::lock_guard lock(ep.rdmaAccessLock);
    ep.rdmaAccessInfo.add_rsi()->set_devid(devid);
    ep.sendAccessInfo = RdmaEndPoint::kSendAccessInfo;
  };
  // The devid of the one segment each header carries, 0 for none.
  auto next = [&ep] {
    RdmaAccessInfo info;
    info.add_rci();  // Whatever the caller held is replaced.
    HeaderRdmaAccessInfo(&ep, &info);
    EXPECT_LE(info.rsi_size() + info.rci_size(), 1);
    return info.rsi_size() == 1 ? info.rsi(0).devid() : 0u;
  };
  EXPECT_EQ(next(), 0u);
  publish(1);
  EXPECT_EQ(next(), 1u);
  publish(2);
  for (int i = 0; i < 16; i++) EXPECT_EQ(next(), 1u) << i;
  for (int i = 0; i < 17; i++) EXPECT_EQ(next(), 2u) << i;
  EXPECT_EQ(next(), 0u);
}

// A header that went without it, for want of room, is not one of the series: the 16 repeats
// start again after it, whether it took the change or repeated it.
TEST(HeaderRdmaAccessInfo, AHeaderWithoutRoomStartsTheRepeatsAgain) {
  for (const int carried : {0, 9}) {
    SCOPED_TRACE(carried);
    RdmaEndPoint ep(nullptr, nullptr);
    {
      std::lock_guard lock(ep.rdmaAccessLock);
      ep.rdmaAccessInfo.add_rsi()->set_devid(1);
      ep.sendAccessInfo = RdmaEndPoint::kSendAccessInfo;
    }
    RdmaAccessInfo info;
    for (int i = 0; i < carried; i++) HeaderRdmaAccessInfo(&ep, &info);
    HeaderRdmaAccessInfo(&ep, &info);
    RdmaAccessInfoLeftOut(&ep);
    for (int i = 0; i < 16; i++) {
      HeaderRdmaAccessInfo(&ep, &info);
      EXPECT_EQ(info.rsi_size(), 1) << i;
    }
    HeaderRdmaAccessInfo(&ep, &info);
    EXPECT_EQ(info.rsi_size(), 0);
  }
}

// A connect request over InfiniBand carries at most 56 bytes of private data: the connect info of
// an IPv4 connection fits whatever its values.
TEST(ConnectInfo, TheLargestIpv4ConnectInfoFitsAConnectRequest) {
  RdmaConnectInfo info;
  info.set_rdmaport(0xffffffff);
  info.set_ipaddr(0xffffffff);
  info.set_sessionid(0xffffffff);
  info.set_devid(0xffffffff);
  info.set_hostid(~uint64_t{0});
  EXPECT_LE(info.ByteSizeLong(), 56u);
}

TEST(CanUseSameRdmaDevice, MatchesAnInterfaceAndItsAliasesOnly) {
  // Loopback carries 127.0.0.1 in every namespace; no interface carries 192.0.2.1.
  const uint32_t loopback = 0x7f000001;
  EXPECT_TRUE(CanUseSameRdmaDevice(loopback, htonl(loopback)));
  EXPECT_FALSE(CanUseSameRdmaDevice(loopback, htonl(0xc0000201)));
  EXPECT_FALSE(CanUseSameRdmaDevice(0xc0000201, htonl(loopback)));
}

}  // namespace
}  // namespace vekt::fs
