// RPC over RDMA with a peer of another process on the software layer: the set-up connects to the
// peer with this side's connect info as private data, the peer answers with its own, and once
// this side's keys are published the peer moves bulk data straight into and out of our memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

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
#include "tests/support/sandbox/subprocess.h"
#include "tests/support/threads.h"

namespace vekt::fs {
namespace {

constexpr int kProcessesIid = 24;
constexpr char kPeerAddress[] = "10.1.2.9";  // On the device's subnet, as a route would need.
constexpr uint32_t kPeerIp = 0x0a010209;
constexpr uint16_t kPeerPort = 7473;
constexpr uint64_t kHostId = 0x5eed;
constexpr size_t kMemory = 1 << 16;

std::string Hex(const std::string& bytes) {
  std::string hex;
  for (unsigned char c : bytes) {
    char two[3];
    snprintf(two, sizeof(two), "%02x", c);
    hex += two;
  }
  return hex;
}

class ConnectToAPeer : public SoftServers {
 protected:
  void SetUp() override {
    SoftServers::SetUp();
    if (IsSkipped()) return;
    const int added = vekt::test::AddLocalAddress(kPeerAddress, 24);
    ASSERT_TRUE(added == 0 || added == EEXIST) << added;
    soft_->betweenProcesses = true;
    Devices(1, 0);
    InstallRdmaSetupSteps();
    memory_.reset(static_cast<char*>(aligned_alloc(4096, kMemory)));
    // A client: it listens for no connection, and its peers may write its memory.
    server_ = Build(kProcessesIid, 0, kHostId, &kDeviceIp, 1, Regular(0));
    server_->RegisterMemory(memory_.get(), kMemory);

    // The peer takes only the connect info this side must send, and answers with its own.
    RdmaConnectInfo mine;
    mine.set_rdmaport(server_->rdmaPort);  // The port the server got, listening or not.
    mine.set_ipaddr(kDeviceIp);
    mine.set_sessionid(0);
    mine.set_devid(0);
    mine.set_hostid(kHostId);
    RdmaConnectInfo theirs;
    theirs.set_rdmaport(kPeerPort);
    theirs.set_ipaddr(kPeerIp);
    theirs.set_sessionid(41);
    theirs.set_devid(0);
    const std::string layer = vekt::test::BuildDir() + "/lib/libvekt_soft_verbs.so";
    peer_ = std::make_unique<vekt::test::Subprocess>(std::vector<std::string>{
        vekt::test::BuildDir() + "/bin/soft_peer", layer, kPeerAddress, std::to_string(kPeerPort),
        "hex:" + Hex(mine.SerializeAsString()), Hex(theirs.SerializeAsString())});
    std::istringstream ready(peer_->ReadLine());
    std::string word;
    ready >> word;
    ASSERT_EQ(word, "ready");

    endpoint_ = std::make_unique<RdmaEndPoint>(server_, nullptr);
    toPeer_.ip_ = IpAddr::FromIpv4(kPeerIp);
    ASSERT_EQ(Run(AddConnection), 0);
  }

  void TearDown() override {
    if (endpoint_ != nullptr) {
      OnQueue(kProcessesIid, [&] { endpoint_->RdmaDisconnect(); });
      EXPECT_TRUE(vekt::test::Eventually(
          [&] { return Counted(soft_->idsCreated) == Counted(soft_->idsDestroyed) + 1; }));
      endpoint_.reset();
    }
    if (peer_ != nullptr) {
      peer_->Write("quit\n");
      std::string last = peer_->ReadLine();
      while (last == "disconnected" || last == "established") last = peer_->ReadLine();
      EXPECT_EQ(last, "left ids 0 qps 0 mrs 0");
      EXPECT_EQ(peer_->Wait(), 0);
    }
    g_RdmaSetupSteps = {};
    SoftServers::TearDown();
  }

  int Run(RdmaOpType op) {
    struct Work {
      RdmaWA wa;
      std::atomic<int> ended = 0;
    } work;
    work.wa.Init();
    work.wa.opType = op;
    work.wa.ep = endpoint_.get();
    work.wa.conn = &toPeer_;
    work.wa.port = kPeerPort;
    work.wa.iid = kProcessesIid;
    work.wa.srcCpuQid = CpuQ_Rdma;
    work.wa.qid = CpuQ_Rdma;
    work.wa.cbarg = &work;
    work.wa.cb = [](void* arg, int err) { static_cast<Work*>(arg)->ended = 1000 + err; };
    GlobalDispatch::ExecuteAt(GlobalDispatch::GetMyInstanceId(), kProcessesIid, CpuQ_Rdma,
                              RdmaEPModify, &work.wa, 0, 0, &work.wa.globalWA);
    EXPECT_TRUE(vekt::test::Eventually([&] { return work.ended.load() != 0; }));
    svdErr_ = work.wa.svdErr;
    return work.ended - 1000;
  }

  std::string Ask(const std::string& line) {
    peer_->Write(line + "\n");
    return peer_->ReadLine();
  }

  struct Free {
    void operator()(char* p) const { free(p); }
  };
  std::unique_ptr<char, Free> memory_;
  RdmaServer* server_ = nullptr;
  std::unique_ptr<vekt::test::Subprocess> peer_;
  std::unique_ptr<RdmaEndPoint> endpoint_;
  RpcConnection toPeer_;
  int svdErr_ = 0;
};

TEST_F(ConnectToAPeer, ThePeerMovesDataWithTheKeysThisSidePublishes) {
  ASSERT_EQ(Run(RdmaOpType::Connect), 0) << svdErr_;
  // The peer took our request, which it accepts only with the private data it expects, and saw
  // it established. (The line of the request stops at the first zero byte of that data.)
  EXPECT_TRUE(peer_->ReadLine().starts_with("request "));
  EXPECT_EQ(peer_->ReadLine(), "established");
  RdmaConn& out = endpoint_->outBoundConn[0];
  EXPECT_EQ(out.state, RdmaConn::Connected);
  // Our keys go to the peer in headers; here the test carries them.
  RdmaAccessInfo published;
  OnQueue(kProcessesIid, [&] { HeaderRdmaAccessInfo(endpoint_.get(), &published); });
  ASSERT_EQ(published.rsi_size(), 1);
  const RdmaSegmentInfo segment = published.rsi(0);
  EXPECT_EQ(segment.baseaddr(), reinterpret_cast<uintptr_t>(memory_.get()));
  EXPECT_EQ(endpoint_->info.connected, 0);
  // The peer confirms that it holds them: the binding is ready for RDMA.
  OnQueue(kProcessesIid, [&] {
    RdmaConnectInfo* confirmed = endpoint_->peerRdmaAccessInfo.add_rci();
    confirmed->set_ipaddr(kPeerIp);
    confirmed->set_rdmaport(kPeerPort);
    confirmed->set_hostid(0);
    ApplyPeerRdmaAccessInfo(endpoint_.get());
  });
  EXPECT_EQ(endpoint_->info.connected, 1);

  // The reply data of a read lands in our memory; the data of a write is read from it.
  const std::string key = std::to_string(segment.rkey());
  EXPECT_EQ(Ask("fill 0 reply-data-by-rdma"), "filled");
  EXPECT_EQ(Ask("write 0 18 " + std::to_string(segment.baseaddr() + 512) + " " + key), "done 0");
  fence_();  // The layer's thread wrote that memory.
  EXPECT_EQ(std::string(memory_.get() + 512, 18), "reply-data-by-rdma");
  strcpy(memory_.get() + 2048, "call-data");
  EXPECT_EQ(Ask("read 100 9 " + std::to_string(segment.baseaddr() + 2048) + " " + key), "done 0");
  EXPECT_EQ(Ask("show 100 9"), "call-data");
}

}  // namespace
}  // namespace vekt::fs
