// Reads and writes of the endpoint on a connection to another process: a peer of its own process
// on the software verbs layer, whose memory the transfers reach only through its registrations.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <infiniband/verbs.h>
#include <poll.h>
#include <rdma/rdma_cma.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dispatch/dispatch.h"
#include "proto/rdma.pb.h"
#include "rdma/connection/rdma_conn.h"
#include "rdma/endpoint/rdma_endpoint.h"
#include "rdma/work/work_areas.h"
#include "rpc/binding/connection.h"
#include "tests/rdma/soft_servers.h"
#include "tests/support/sandbox/subprocess.h"
#include "tests/support/threads.h"
#include "tests/support/trace_capture.h"

namespace vekt::fs {
namespace {

constexpr int kIid = 15;
constexpr char kPeerAddress[] = "10.9.0.2";
constexpr int kPeerPort = 7472;
constexpr size_t kMemory = 1 << 20;

struct Outcome {
  static void Record(void* arg, int err) {
    auto* self = static_cast<Outcome*>(arg);
    self->err = err;
    self->calls++;
  }
  std::atomic<int> calls = 0;
  std::atomic<int> err = -1;
};

uint64_t Sum(const char* data, size_t length) {
  uint64_t sum = 14695981039346656037ULL;  // FNV-1a, as the peer sums.
  for (size_t i = 0; i < length; i++)
    sum = (sum ^ static_cast<uint8_t>(data[i])) * 1099511628211ULL;
  return sum;
}

class TransferToAPeer : public SoftServers {
 protected:
  void SetUp() override {
    SoftServers::SetUp();
    if (IsSkipped()) return;
    const int added = vekt::test::AddLocalAddress(kPeerAddress, 24);
    ASSERT_TRUE(added == 0 || added == EEXIST) << added;
    soft_->betweenProcesses = true;
    Devices(1, 0);
    memory_.reset(static_cast<char*>(aligned_alloc(4096, kMemory)));
    // Listening on a port of its own, as a server that accepts connections.
    server_ = Build(kIid, 0, 0, &kDeviceIp, 1, Regular(7000));
    server_->RegisterMemory(memory_.get(), kMemory);

    const std::string layer = vekt::test::BuildDir() + "/lib/libvekt_soft_verbs.so";
    peer_ = std::make_unique<vekt::test::Subprocess>(
        std::vector<std::string>{vekt::test::BuildDir() + "/bin/soft_peer", layer, kPeerAddress,
                                 std::to_string(kPeerPort), "hello"});
    std::istringstream ready(peer_->ReadLine());
    std::string word;
    uint64_t shown;
    uint32_t shownKey;
    ready >> word >> window_ >> windowKey_ >> shown >> shownKey;
    ASSERT_EQ(word, "ready");

    // Connected from an event channel of the test's, so the server's listener sees none of it.
    channel_ = _rdma_create_event_channel();
    ASSERT_EQ(_rdma_create_id(channel_, &id_, nullptr, RDMA_PS_TCP), 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(kDeviceIp);
    to.sin_addr.s_addr = inet_addr(kPeerAddress);
    to.sin_port = htons(kPeerPort);
    ASSERT_EQ(_rdma_resolve_addr(id_, reinterpret_cast<sockaddr*>(&from),
                                 reinterpret_cast<sockaddr*>(&to), 1000),
              0);
    ASSERT_EQ(NextEvent(), RDMA_CM_EVENT_ADDR_RESOLVED);
    ASSERT_EQ(_rdma_resolve_route(id_, 1000), 0);
    ASSERT_EQ(NextEvent(), RDMA_CM_EVENT_ROUTE_RESOLVED);
    RdmaDevice& device = server_->dev[0];
    ASSERT_EQ(id_->pd, device.pd);
    ASSERT_EQ(_rdma_create_qp(id_, device.pd, device.qp_init_attr), 0);
    id_->qp->qp_context = new RdmaQpContext();
    rdma_conn_param param{};
    param.private_data = "hello";
    param.private_data_len = 5;
    ASSERT_EQ(_rdma_connect(id_, &param), 0);
    ASSERT_EQ(NextEvent(), RDMA_CM_EVENT_ESTABLISHED);
    ASSERT_EQ(peer_->ReadLine(), "request hello accepted");
    ASSERT_EQ(peer_->ReadLine(), "established");

    endpoint_ = std::make_unique<RdmaEndPoint>(server_, nullptr);
    conn_ = &endpoint_->inBoundConn[0];
    conn_->conn = &rpcConnection_;
    conn_->state = RdmaConn::Connected;
    conn_->SetDevice(&device);
    conn_->peerMemInfo.set_rkey(windowKey_);
    conn_->ids[0] = id_;
  }

  void TearDown() override {
    if (endpoint_ != nullptr) {
      // The id stays the test's: it came from the test's channel.
      OnQueue(kIid, [&] { conn_->ids[0] = nullptr; });
      endpoint_.reset();
    }
    if (id_ != nullptr) {
      delete static_cast<RdmaQpContext*>(id_->qp->qp_context);
      _rdma_destroy_qp(id_);
      _rdma_destroy_id(id_);
    }
    if (channel_ != nullptr) _rdma_destroy_event_channel(channel_);
    if (peer_ != nullptr) {
      peer_->Write("quit\n");
      std::string last = peer_->ReadLine();
      if (last == "disconnected") last = peer_->ReadLine();
      EXPECT_EQ(last, "left ids 0 qps 0 mrs 0");
      EXPECT_EQ(peer_->Wait(), 0);
    }
    SoftServers::TearDown();
  }

  int NextEvent() {
    pollfd wait{.fd = channel_->fd, .events = POLLIN, .revents = 0};
    if (poll(&wait, 1, 20000) != 1) return -1;
    rdma_cm_event* event = nullptr;
    if (_rdma_get_cm_event(channel_, &event) != 0) return -1;
    const int type = event->event;
    _rdma_ack_cm_event(event);
    return type;
  }

  std::string Ask(const std::string& line) {
    peer_->Write(line + "\n");
    return peer_->ReadLine();
  }

  // Segments of `lengths` from the start of our memory to the start of the peer's window.
  void Fill(RdmaWA& wa, RdmaOpType op, const std::vector<size_t>& lengths, Outcome& outcome) {
    wa.Init();
    wa.wrId.wrIdType = RdmaWa;
    wa.wrId.ptr = &wa;
    wa.opType = op;
    wa.iid = kIid;
    wa.srcCpuQid = CpuQ_Rdma;
    wa.cb = Outcome::Record;
    wa.cbarg = &outcome;
    wa.ep = endpoint_.get();
    wa.rdmaConn = conn_;
    wa.rdmaServer = server_;
    size_t offset = 0;
    for (size_t length : lengths) {
      wa.localAddr[wa.nvec] = {memory_.get() + offset, length};
      wa.remoteAddr[wa.nvec] = {reinterpret_cast<void*>(window_ + offset), length};
      wa.nvec++;
      offset += length;
    }
  }

  // Runs the transfer on the server's queue and waits for its one callback.
  int Run(RdmaWA& wa, Outcome& outcome) {
    OnQueue(kIid, [&] {
      if (wa.opType == Read) {
        endpoint_->RdmaRead(&wa);
      } else {
        endpoint_->RdmaWrite(&wa);
      }
    });
    EXPECT_TRUE(vekt::test::Eventually([&] { return outcome.calls.load() >= 1; }));
    return outcome.err;
  }

  bool Idle() {
    bool idle = false;
    OnQueue(kIid, [&] {
      idle =
          server_->canSchedulePollDataEventCb && server_->totalSubmits == server_->totalCompletions;
    });
    return idle;
  }

  struct Free {
    void operator()(char* p) const { free(p); }
  };
  std::unique_ptr<char, Free> memory_;
  RdmaServer* server_ = nullptr;
  std::unique_ptr<vekt::test::Subprocess> peer_;
  uint64_t window_ = 0;
  uint32_t windowKey_ = 0;
  rdma_event_channel* channel_ = nullptr;
  rdma_cm_id* id_ = nullptr;
  std::unique_ptr<RdmaEndPoint> endpoint_;
  RdmaConn* conn_ = nullptr;
  RpcConnection rpcConnection_;
};

// A seeded mix from 1 byte to 1 MiB in 1 to 81 segments: each write lands in the peer's window as
// it was, each read brings it back, each callback runs once and the counters equal what moved.
TEST_F(TransferToAPeer, SeededWritesAndReadsMoveExactlyTheirBytes) {
  std::mt19937 random(50);
  std::vector<std::vector<size_t>> mixes = {{1}, {kMemory}, std::vector<size_t>(81, 4096)};
  for (int i = 0; i < 12; i++) {
    const size_t nvec = 1 + random() % 81;
    std::vector<size_t> lengths;
    size_t left = kMemory;
    for (size_t s = 0; s < nvec && left > 0; s++) {
      lengths.push_back(1 + random() % std::min<size_t>(left, kMemory / nvec));
      left -= lengths.back();
    }
    mixes.push_back(lengths);
  }
  uint64_t written = 0, read = 0;
  for (const std::vector<size_t>& lengths : mixes) {
    size_t total = 0;
    for (size_t length : lengths) total += length;
    SCOPED_TRACE(testing::Message() << lengths.size() << " segments, " << total << " bytes");
    for (size_t i = 0; i < total; i++) memory_.get()[i] = static_cast<char>(random());
    const uint64_t want = Sum(memory_.get(), total);
    RdmaWA write;
    Outcome wrote;
    Fill(write, Write, lengths, wrote);
    EXPECT_EQ(Run(write, wrote), 0);
    EXPECT_EQ(Ask("sum 0 " + std::to_string(total)), std::to_string(want));
    written += total;

    memset(memory_.get(), 0, total);
    RdmaWA back;
    Outcome came;
    Fill(back, Read, lengths, came);
    EXPECT_EQ(Run(back, came), 0);
    EXPECT_EQ(Sum(memory_.get(), total), want);
    read += total;
    EXPECT_TRUE(Idle());
    EXPECT_EQ(wrote.calls, 1);
    EXPECT_EQ(came.calls, 1);
  }
  EXPECT_EQ(server_->outBytes, written);
  EXPECT_EQ(server_->inBytes, read);
  EXPECT_EQ(endpoint_->info.outBytes, written);
}

// The peer's checks reach the requester: a segment outside its window fails the transfer, and a
// peer that disconnects flushes what was outstanding; each requester still hears once.
TEST_F(TransferToAPeer, ThePeersRefusalsAndDisconnectReachTheRequesterOnce) {
  RdmaWA outside;
  Outcome refused;
  Fill(outside, Write, {4096, 8}, refused);
  outside.remoteAddr[1].iov_base = reinterpret_cast<void*>(window_ + kMemory - 4);
  EXPECT_EQ(Run(outside, refused), EAGAIN);  // A plain requester's failed transfer.
  EXPECT_TRUE(Idle());
  EXPECT_EQ(refused.calls, 1);

  ASSERT_EQ(Ask("disconnect"), "disconnecting");
  ASSERT_EQ(peer_->ReadLine(), "disconnected");
  ASSERT_EQ(NextEvent(), RDMA_CM_EVENT_DISCONNECTED);
  RdmaWA late;
  Outcome flushed;
  Fill(late, Read, {64}, flushed);
  EXPECT_EQ(Run(late, flushed), EAGAIN);
  EXPECT_TRUE(Idle());
  EXPECT_EQ(flushed.calls, 1);
  EXPECT_EQ(server_->inBytes, 0u);
}

// A connect from the peer's process reaches the server's own listener over the layer: counted,
// its private data read, and refused while no step accepts connections, its id released.
TEST_F(TransferToAPeer, APeersConnectReachesTheServersListener) {
  GT().SetLevel(Module::RDMA, TraceLevel::Debug);
  TraceCapture trace;
  RdmaConnectInfo info;
  info.set_sessionid(7);
  info.set_devid(2);
  std::string hex;
  for (unsigned char c : info.SerializeAsString()) {
    char two[3];
    snprintf(two, sizeof(two), "%02x", c);
    hex += two;
  }
  const int destroyed = Counted(soft_->idsDestroyed);
  peer_->Write("connect 10.1.2.3 " + std::to_string(server_->rdmaPort) + " " + hex + "\n");
  EXPECT_EQ(peer_->ReadLine(), "ended " + std::to_string(RDMA_CM_EVENT_REJECTED) + " 28 ");
  bool counted = false;
  OnQueue(kIid, [&] { counted = server_->numConnectRequest == 1; });
  EXPECT_TRUE(counted);
  EXPECT_NE(trace.Take().find("peerSessionId 7 peerDevId 2"), std::string::npos);
  EXPECT_EQ(Counted(soft_->rejects), 1);
  ASSERT_TRUE(
      vekt::test::Eventually([&] { return Counted(soft_->idsDestroyed) == destroyed + 1; }));
}

}  // namespace
}  // namespace vekt::fs
