// Completions found by the server's poller and handed to their owners, on a server of the software
// verbs layer whose queue pairs are joined in the test.
#include <gtest/gtest.h>
#include <infiniband/verbs.h>
#include <rdma/rdma_cma.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "base/stats.h"
#include "dispatch/dispatch.h"
#include "rdma/connection/rdma_conn.h"
#include "rdma/endpoint/rdma_endpoint.h"
#include "rdma/memory/buffer_pool.h"
#include "rdma/server/event_channel.h"
#include "rdma/work/work_areas.h"
#include "tests/rdma/soft_servers.h"
#include "tests/support/threads.h"

namespace vekt::fs {
namespace {

constexpr int kIid = 14;

// What an owner's callback saw.
struct Outcome {
  static void Record(void* arg, int err) {
    auto* self = static_cast<Outcome*>(arg);
    self->err = err;
    self->calls++;
  }
  std::atomic<int> calls = 0;
  std::atomic<int> err = -1;
};

class CompletionPoller : public SoftServers {
 protected:
  void SetUp() override {
    SoftServers::SetUp();
    if (IsSkipped()) return;
    Devices(1, 0);
    server_ = Build(kIid, 0, 0, &kDeviceIp, 1, Regular(0));
    ASSERT_EQ(g_RdmaServer[kIid][0], server_);
    server_->RegisterMemory(memory_, sizeof(memory_));
    RdmaDevice& device = server_->dev[0];
    // Ours carries the connection's id; the peer is a bare queue pair on the same device.
    ASSERT_EQ(_rdma_create_id(server_->ech->eventChannel, &id_, nullptr, RDMA_PS_TCP), 0);
    ASSERT_EQ(_rdma_create_qp(id_, device.pd, device.qp_init_attr), 0);
    id_->qp->qp_context = new RdmaQpContext();
    peer_ = _ibv_create_qp(device.pd, device.qp_init_attr);
    auto* join = reinterpret_cast<vekt::test::SoftVerbsJoinFunc*>(
        dlsym(dlopen((vekt::test::BuildDir() + "/lib/libvekt_soft_verbs.so").c_str(),
                     RTLD_NOW | RTLD_NOLOAD),
              "SoftVerbsJoin"));
    join(id_->qp, peer_);
    endpoint_ = std::make_unique<RdmaEndPoint>(server_, nullptr);
    conn_ = &endpoint_->inBoundConn[0];
  }
  void TearDown() override {
    if (peer_ != nullptr) _ibv_destroy_qp(peer_);
    if (id_ != nullptr) {
      delete static_cast<RdmaQpContext*>(id_->qp->qp_context);
      _rdma_destroy_qp(id_);
      _rdma_destroy_id(id_);
    }
    SoftServers::TearDown();
  }

  void Post(RdmaWA& wa, ibv_wr_opcode opcode) {
    OnQueue(kIid, [&] { PostNow(wa, opcode); });
  }

  // Posts one signalled request of the work area's segments, as the transport's posts do, and asks
  // for a poll. On the server's queue.
  void PostNow(RdmaWA& wa, ibv_wr_opcode opcode) {
    ibv_mr* mr = server_->mr.maps[0].curr;
    std::vector<ibv_sge> sges;
    for (uint32_t i = 0; i < wa.nvec; i++) {
      sges.push_back({reinterpret_cast<uintptr_t>(wa.localAddr[i].iov_base),
                      static_cast<uint32_t>(wa.localAddr[i].iov_len), mr->lkey});
    }
    wa.wrId.wrIdType = RdmaWa;
    wa.wrId.ptr = &wa;
    wa.wrId.cmId = id_;
    ibv_send_wr wr{};
    wr.wr_id = wa.wrId.AsWrId();
    wr.sg_list = sges.data();
    wr.num_sge = static_cast<int>(sges.size());
    wr.opcode = opcode;
    wr.send_flags = IBV_SEND_SIGNALED;
    wr.wr.rdma.remote_addr = reinterpret_cast<uintptr_t>(wa.remoteAddr[0].iov_base);
    wr.wr.rdma.rkey = mr->rkey;
    ibv_send_wr* bad = nullptr;
    ASSERT_EQ(ibv_post_send(id_->qp, &wr, &bad), 0);
    Count(1);
  }

  // The bookkeeping of a post, on the server's queue.
  void Count(int requests) {
    server_->totalSubmits += requests;
    server_->dev[0].totalSubmits += requests;
    conn_->totalSubmits += requests;
    static_cast<RdmaQpContext*>(id_->qp->qp_context)->ouSends += requests;
    server_->SchedulePollDataEventCb();
  }

  // A work area of `lengths` segments from the start of our memory to the peer's half of it.
  void Fill(RdmaWA& wa, RdmaOpType op, std::vector<size_t> lengths, Outcome& outcome) {
    wa.Init();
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
      wa.localAddr[wa.nvec] = {memory_ + offset, length};
      wa.remoteAddr[wa.nvec] = {memory_ + sizeof(memory_) / 2 + offset, length};
      wa.nvec++;
      offset += length;
    }
  }

  bool Idle() {
    bool idle = false;
    OnQueue(kIid, [&] {
      idle =
          server_->canSchedulePollDataEventCb && server_->totalSubmits == server_->totalCompletions;
    });
    return idle;
  }

  RdmaServer* server_ = nullptr;
  rdma_cm_id* id_ = nullptr;
  ibv_qp* peer_ = nullptr;
  std::unique_ptr<RdmaEndPoint> endpoint_;
  RdmaConn* conn_ = nullptr;
  alignas(64) char memory_[16384] = {};
};

TEST_F(CompletionPoller, AWriteCountsItsBytesAndCompletesOnce) {
  const uint64_t sentBefore = ServerStats(kIid)->rpc.rdma.bytesSent;
  memcpy(memory_, "payload", 7);
  RdmaWA wa;
  Outcome outcome;
  Fill(wa, Write, {4096, 100}, outcome);
  Post(wa, IBV_WR_RDMA_WRITE);
  ASSERT_TRUE(vekt::test::Eventually([&] { return outcome.calls.load() == 1; }));
  EXPECT_EQ(outcome.err, 0);
  EXPECT_EQ(std::string(memory_ + sizeof(memory_) / 2, 7), "payload");
  EXPECT_TRUE(Idle());
  EXPECT_EQ(server_->outBytes, 4196u);
  EXPECT_EQ(endpoint_->info.outBytes, 4196u);
  EXPECT_EQ(ServerStats(kIid)->rpc.rdma.bytesSent - sentBefore, 4196u);
  EXPECT_EQ(conn_->totalCompletions, 1u);
  EXPECT_EQ(server_->dev[0].totalCompletions, 1u);
  EXPECT_EQ(outcome.calls, 1);
}

TEST_F(CompletionPoller, AFailedTransferGivesAPlainRequesterElevenAndAnOncOneTheStatus) {
  for (bool onc : {false, true}) {
    SCOPED_TRACE(onc);
    RdmaWA wa;
    Outcome outcome;
    Fill(wa, Read, {64}, outcome);
    wa.isRdmaOnc = onc;
    soft_->failRemoteAccess = 1;
    Post(wa, IBV_WR_RDMA_READ);
    ASSERT_TRUE(vekt::test::Eventually([&] { return outcome.calls.load() == 1; }));
    EXPECT_EQ(outcome.err, onc ? IBV_WC_REM_ACCESS_ERR : EAGAIN);
    EXPECT_TRUE(Idle());
  }
  EXPECT_EQ(server_->inBytes, 0u);
}

TEST_F(CompletionPoller, AFlushedReceiveKeepsItsLengthAndGoesToTheReceiverWithTheStatus) {
  RdmaBufferPool* pool = server_->pools.GetRdmaBufferPool(server_);
  ASSERT_NE(pool, nullptr);
  pool->attached = true;
  RdmaBuffer* buffer = pool->getRdmaBuffer();
  buffer->rdmaServer = server_;
  buffer->rdmaConn = conn_;
  buffer->wrId.wrIdType = RdmaBuf;
  buffer->wrId.ptr = buffer;
  static Outcome arrived;
  static RdmaBuffer* arrivedBuffer = nullptr;
  arrived.calls = 0;
  server_->bufferArrived = [](void* arg, int err) {
    arrivedBuffer = static_cast<RdmaBuffer*>(arg);
    Outcome::Record(&arrived, err);
  };
  // The pool's range is registered with the device, as for a connection that receives.
  ibv_mr* mr = _ibv_reg_mr(server_->dev[0].pd, pool->getPoolBaseAddress(), pool->getPoolSize(),
                           IBV_ACCESS_LOCAL_WRITE);
  ibv_sge sge{reinterpret_cast<uintptr_t>(buffer->data), buffer->size, mr->lkey};
  buffer->wr = {.wr_id = buffer->wrId.AsWrId(), .next = nullptr, .sg_list = &sge, .num_sge = 1};
  buffer->dataLen = 77;
  soft_->flushAll = true;
  OnQueue(kIid, [&] {
    ibv_recv_wr* bad = nullptr;
    ASSERT_EQ(ibv_post_recv(id_->qp, &buffer->wr, &bad), 0);
    Count(1);
  });
  ASSERT_TRUE(vekt::test::Eventually([&] { return arrived.calls.load() == 1; }));
  EXPECT_EQ(arrived.err, IBV_WC_WR_FLUSH_ERR);
  EXPECT_EQ(arrivedBuffer, buffer);
  EXPECT_EQ(buffer->dataLen, 0u);
  EXPECT_EQ(server_->inBytes, 0u);
  EXPECT_EQ(conn_->totalCompletions, 1u);
  OnQueue(kIid, [&] { pool->putRdmaBuffer(buffer); });
  _ibv_dereg_mr(mr);
}

TEST_F(CompletionPoller, TheLastCompletionOfADisconnectedQueuePairReleasesItsId) {
  RdmaWA first, second;
  Outcome one, two;
  Fill(first, Write, {8}, one);
  Fill(second, Write, {8}, two);
  auto* context = static_cast<RdmaQpContext*>(id_->qp->qp_context);
  const int destroyed = Counted(soft_->idsDestroyed);
  // Disconnected with another post still outstanding: this completion is not the last one.
  OnQueue(kIid, [&] {
    context->isDisconnected = true;
    context->ouSends = 1;
    PostNow(first, IBV_WR_RDMA_WRITE);
  });
  ASSERT_TRUE(vekt::test::Eventually([&] { return one.calls.load() == 1; }));
  bool waiting = false;
  OnQueue(kIid, [&] { waiting = context->ouSends == 1; });
  EXPECT_TRUE(waiting);
  EXPECT_EQ(Counted(soft_->idsDestroyed), destroyed);

  // The outstanding one was the other post; once it too completes, the id and its pair go.
  OnQueue(kIid, [&] { context->ouSends = 0; });
  Post(second, IBV_WR_RDMA_WRITE);
  ASSERT_TRUE(
      vekt::test::Eventually([&] { return Counted(soft_->idsDestroyed) == destroyed + 1; }));
  EXPECT_EQ(two.calls, 1);
  id_ = nullptr;  // Released, with its context.
}

TEST_F(CompletionPoller, ALostCompletionKeepsThePollerRunningAndTeardownStillStopsIt) {
  RdmaWA wa;
  Outcome outcome;
  Fill(wa, Write, {8}, outcome);
  soft_->dropCompletions = 1;
  Post(wa, IBV_WR_RDMA_WRITE);
  EXPECT_FALSE(Idle());
  EXPECT_EQ(outcome.calls, 0);
  // The fixture's teardown destroys the server while the poller still waits for it.
}

}  // namespace
}  // namespace vekt::fs
