// Completions found by the server's poller and handed to their owners, and the reads and writes
// that post them, on a server of the software verbs layer whose queue pairs the test joins.
#include <gtest/gtest.h>
#include <infiniband/verbs.h>
#include <rdma/rdma_cma.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/stats.h"
#include "dispatch/dispatch.h"
#include "rdma/connection/rdma_conn.h"
#include "rdma/endpoint/rdma_endpoint.h"
#include "rdma/memory/buffer_pool.h"
#include "rdma/server/event_channel.h"
#include "rdma/work/work_areas.h"
#include "rpc/binding/connection.h"
#include "tests/rdma/soft_servers.h"
#include "tests/support/threads.h"
#include "tests/support/trace_capture.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// The fixture builds its server under this index, and the tests use it to find the server in
// g_RdmaServer, to pick its queue and to read its stats, so one value has to serve for all of
// them.
constexpr int kTransferIid = 14;

// What an owner's callback saw.
struct TransferOutcome {
  // Stores the error before it raises the count. A test that waits for calls to reach 1 and then
  // reads err therefore sees the error of that call, not the starting -1.
  static void Record(void* arg, int err) {
    auto* self = static_cast<TransferOutcome*>(arg);
    self->err = err;
    self->calls++;
  }
  std::atomic<int> calls = 0;
  // Starts at a value that is neither success nor an errno, so an outcome nobody reported cannot
  // pass for 0.
  std::atomic<int> err = -1;
};

// Joins two queue pairs of one software device, so that a request posted on id_'s pair has a far
// end in the same process. Both ends use memory_, registered once: the lower half is the local
// side of a transfer and the upper half the remote side. Tests either post by hand with Post or,
// in the derived fixture, go through the endpoint.
class JoinedPair : public SoftServers {
 protected:
  void SetUp() override {
    SoftServers::SetUp();
    if (IsSkipped()) return;
    Devices(1, 0);
    // Set before Build, so that the server and the queue pairs created from its attributes come up
    // under this limit.
    soft_->devices[0].maxQpWr = maxQpWr_;
    server_ = Build(kTransferIid, 0, 0, &kDeviceIp, 1, Regular(0));
    ASSERT_EQ(g_RdmaServer[kTransferIid][0], server_);
    server_->RegisterMemory(memory_, sizeof(memory_));
    RdmaDevice& device = server_->dev[0];
    // Ours carries the connection's id; the peer is a bare queue pair on the same device.
    ASSERT_EQ(_rdma_create_id(server_->ech->eventChannel, &id_, nullptr, RDMA_PS_TCP), 0);
    ASSERT_EQ(_rdma_create_qp(id_, device.pd, device.qp_init_attr), 0);
    // Count and the tests cast qp_context back to this type, so it has to be in place before the
    // first post. TearDown deletes it if id_ is still ours by then.
    id_->qp->qp_context = new RdmaQpContext();
    peer_ = _ibv_create_qp(device.pd, device.qp_init_attr);
    // RTLD_NOLOAD yields the copy of the library already in the process instead of loading one, so
    // the join acts on the same state that created the two pairs.
    auto* join = reinterpret_cast<vekt::test::SoftVerbsJoinFunc*>(
        dlsym(dlopen((vekt::test::BuildDir() + "/lib/libvekt_soft_verbs.so").c_str(),
                     RTLD_NOW | RTLD_NOLOAD),
              "SoftVerbsJoin"));
    join(id_->qp, peer_);
    endpoint_ = std::make_unique<RdmaEndPoint>(server_, nullptr);
    // Points into the endpoint, so it is valid only while endpoint_ lives.
    conn_ = &endpoint_->inBoundConn[0];
  }
  // Ownership of the id decides the path. When the connection holds it, or a test has set id_ to
  // null after a release, nothing is freed by hand here; otherwise the context, the pair and the
  // id go in that order, since the context is reached through the pair and an id must lose its
  // pair before it is destroyed. The base class comes last because the ids and pairs were made on
  // its server.
  void TearDown() override {
    // A connection that holds the id releases it with its endpoint.
    if (conn_ != nullptr && conn_->ids[0] == id_) id_ = nullptr;
    endpoint_.reset();
    if (peer_ != nullptr) _ibv_destroy_qp(peer_);
    if (id_ != nullptr) {
      delete static_cast<RdmaQpContext*>(id_->qp->qp_context);
      _rdma_destroy_qp(id_);
      _rdma_destroy_id(id_);
    }
    SoftServers::TearDown();
  }

  void Post(RdmaWA& wa, ibv_wr_opcode opcode) {
    OnQueue(kTransferIid, [&] { PostNow(wa, opcode); });
  }

  // Posts one signalled request of the work area's segments, as the transport's posts do, and asks
  // for a poll. On the server's queue.
  void PostNow(RdmaWA& wa, ibv_wr_opcode opcode) {
    // One registration covers both halves of memory_, so the same region supplies the local key
    // for the segments and the remote key for the target.
    ibv_mr* mr = server_->mr.maps[0].curr;
    std::vector<ibv_sge> sges;
    for (uint32_t i = 0; i < wa.nvec; i++) {
      sges.push_back({reinterpret_cast<uintptr_t>(wa.localAddr[i].iov_base),
                      static_cast<uint32_t>(wa.localAddr[i].iov_len), mr->lkey});
    }
    // The work request id is what leads from a completion back to this work area, so the work area
    // has to stay alive and in place until its callback has run. The segment list may go as soon
    // as the post returns.
    wa.wrId.wrIdType = RdmaWa;
    wa.wrId.ptr = &wa;
    wa.wrId.cmId = id_;
    ibv_send_wr wr{};
    wr.wr_id = wa.wrId.AsWrId();
    wr.sg_list = sges.data();
    wr.num_sge = static_cast<int>(sges.size());
    wr.opcode = opcode;
    wr.send_flags = IBV_SEND_SIGNALED;
    // A request names a single remote address, so the segments land there back to back. That
    // matches Fill, which lays the remote segments out without gaps: {4096, 100} becomes one run
    // of 4196 bytes.
    wr.wr.rdma.remote_addr = reinterpret_cast<uintptr_t>(wa.remoteAddr[0].iov_base);
    wr.wr.rdma.rkey = mr->rkey;
    ibv_send_wr* bad = nullptr;
    // A failed assertion returns from this function, so a refused post is never counted.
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
  void Fill(RdmaWA& wa, RdmaOpType op, std::vector<size_t> lengths, TransferOutcome& outcome) {
    wa.Init();
    wa.wrId.wrIdType = RdmaWa;  // As the requester fills it.
    wa.wrId.ptr = &wa;
    wa.opType = op;
    wa.iid = kTransferIid;
    wa.srcCpuQid = CpuQ_Rdma;
    wa.cb = TransferOutcome::Record;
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

  // Reads the server's state on its own queue and hands the answer back, which relies on OnQueue
  // returning after the function has run. True needs both halves: a poll can be scheduled again,
  // and each submit has met its completion.
  bool Idle() {
    bool idle = false;
    OnQueue(kTransferIid, [&] {
      idle =
          server_->canSchedulePollDataEventCb && server_->totalSubmits == server_->totalCompletions;
    });
    return idle;
  }

  // SetUp reads this, so a derived fixture has to change it in its constructor.
  int maxQpWr_ = 4096;
  RdmaServer* server_ = nullptr;
  // Null once something else has released the id. A test that causes such a release must clear it,
  // or TearDown would free it again.
  rdma_cm_id* id_ = nullptr;
  ibv_qp* peer_ = nullptr;
  std::unique_ptr<RdmaEndPoint> endpoint_;
  RdmaConn* conn_ = nullptr;
  alignas(64) char memory_[16384] = {};
};

// These tests post by hand and do the bookkeeping themselves, so the poller is exercised apart
// from the endpoint's own posting code.
class CompletionPoller : public JoinedPair {};

// The poller's line for a completion, at Debug when it succeeded and at Err when it failed.
bool TracedACompletion(TraceCapture& trace) {
  return trace.Take().find("received completion for") != std::string::npos;
}

TEST_F(CompletionPoller, AWriteCountsItsBytesAndCompletesOnce) {
  TraceCapture trace;
  // The stats are compared as a difference, since they are kept per index and not in the server
  // object. The server's and endpoint's own counters are compared outright: 4096 + 100 = 4196.
  const uint64_t sentBefore = ServerStats(kTransferIid)->rpc.rdma.bytesSent;
  memcpy(memory_, "payload", 7);
  RdmaWA wa;
  TransferOutcome outcome;
  Fill(wa, Write, {4096, 100}, outcome);
  Post(wa, IBV_WR_RDMA_WRITE);
  ASSERT_TRUE(vekt::test::Eventually([&] { return outcome.calls.load() == 1; }));
  EXPECT_EQ(outcome.err, 0);
  EXPECT_EQ(std::string(memory_ + sizeof(memory_) / 2, 7), "payload");
  EXPECT_TRUE(Idle());
  EXPECT_EQ(server_->outBytes, 4196u);
  EXPECT_EQ(endpoint_->info.outBytes, 4196u);
  EXPECT_EQ(ServerStats(kTransferIid)->rpc.rdma.bytesSent - sentBefore, 4196u);
  EXPECT_EQ(conn_->totalCompletions, 1u);
  EXPECT_EQ(server_->dev[0].totalCompletions, 1u);
  // Looked at again after the server went idle, so a second callback for the same write would show
  // here.
  EXPECT_EQ(outcome.calls, 1);
  // The line must appear exactly when Debug tracing is on for the module, so the test holds at
  // either setting.
  EXPECT_EQ(TracedACompletion(trace), TraceEnabled(Module::RDMA, TraceLevel::Debug));
}

// The RPC layer reads an endpoint's counts on its own threads while the poller adds to them.
TEST_F(CompletionPoller, AnotherThreadReadsTheCountsWhileThePollerAddsThem) {
  // Tells the reader when to stop. Until then it checks that the byte count never steps back from
  // one reading to the next.
  std::atomic<bool> done = false;
  std::thread reader([&] {
    uint64_t last = 0;
    while (!done.load()) {
      const uint64_t now = endpoint_->Info().outBytes;
      EXPECT_GE(now, last);
      last = now;
    }
  });
  constexpr int kWrites = 20;
  for (int i = 0; i < kWrites; i++) {
    RdmaWA wa;
    TransferOutcome outcome;
    Fill(wa, Write, {64}, outcome);
    Post(wa, IBV_WR_RDMA_WRITE);
    // An EXPECT on purpose: an ASSERT would return while the reader is still joinable, and
    // destroying such a thread ends the process. The wait also keeps wa and outcome alive until
    // their callback is done, as both end with this pass.
    EXPECT_TRUE(vekt::test::Eventually([&] { return outcome.calls.load() == 1; }));
  }
  done = true;
  reader.join();
  // 20 writes of 64 bytes give 1280.
  EXPECT_EQ(endpoint_->Info().outBytes, 64u * kWrites);
}

TEST_F(CompletionPoller, AFailedTransferGivesAPlainRequesterElevenAndAnOncOneTheStatus) {
  TraceCapture trace;
  for (bool onc : {false, true}) {
    SCOPED_TRACE(onc);
    RdmaWA wa;
    TransferOutcome outcome;
    Fill(wa, Read, {64}, outcome);
    wa.isRdmaOnc = onc;
    // Armed anew in each pass, for one request. The pair stays usable after the failure because
    // errorsBreakQps is not set here, so the second pass gets its own access error and not a
    // flush.
    soft_->failRemoteAccess = 1;
    Post(wa, IBV_WR_RDMA_READ);
    ASSERT_TRUE(vekt::test::Eventually([&] { return outcome.calls.load() == 1; }));
    EXPECT_EQ(outcome.err, onc ? IBV_WC_REM_ACCESS_ERR : EAGAIN);
    // A failed request still counts as completed, so the totals balance.
    EXPECT_TRUE(Idle());
    EXPECT_EQ(TracedACompletion(trace), TraceEnabled(Module::RDMA, TraceLevel::Err));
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
  // Static so that the callback below can reach them without a capture, and therefore reset before
  // use: they would keep their values if the test ran again in the same process.
  static TransferOutcome arrived;
  static RdmaBuffer* arrivedBuffer = nullptr;
  arrived.calls = 0;
  server_->bufferArrived = [](void* arg, int err) {
    arrivedBuffer = static_cast<RdmaBuffer*>(arg);
    TransferOutcome::Record(&arrived, err);
  };
  // The pool's range is registered with the device, as for a connection that receives.
  ibv_mr* mr = _ibv_reg_mr(server_->dev[0].pd, pool->getPoolBaseAddress(), pool->getPoolSize(),
                           IBV_ACCESS_LOCAL_WRITE);
  // A receive has the device write into the buffer, hence the local write access on the region and
  // its key in this segment.
  ibv_sge sge{reinterpret_cast<uintptr_t>(buffer->data), buffer->size, mr->lkey};
  buffer->wr = {.wr_id = buffer->wrId.AsWrId(), .next = nullptr, .sg_list = &sge, .num_sge = 1};
  buffer->dataLen = 77;
  // Makes the receive complete with the flush status although the peer sends nothing.
  soft_->flushAll = true;
  OnQueue(kTransferIid, [&] {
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
  // The buffer goes back on the server's queue, after its completion has arrived and before the
  // region that covers it is deregistered.
  OnQueue(kTransferIid, [&] { pool->putRdmaBuffer(buffer); });
  _ibv_dereg_mr(mr);
}

TEST_F(CompletionPoller, TheLastCompletionOfADisconnectedQueuePairReleasesItsId) {
  RdmaWA first, second;
  TransferOutcome one, two;
  Fill(first, Write, {8}, one);
  Fill(second, Write, {8}, two);
  // Dangles once the id is released, so it must not be touched after the second post completes.
  auto* context = static_cast<RdmaQpContext*>(id_->qp->qp_context);
  const int destroyed = Counted(soft_->idsDestroyed);
  // Disconnected with another post still outstanding: this completion is not the last one.
  OnQueue(kTransferIid, [&] {
    context->isDisconnected = true;
    // PostNow adds its own post, making 2 outstanding. The completion of the first brings that
    // down to 1, which is not zero, so the id has to stay.
    context->ouSends = 1;
    PostNow(first, IBV_WR_RDMA_WRITE);
  });
  ASSERT_TRUE(vekt::test::Eventually([&] { return one.calls.load() == 1; }));
  bool waiting = false;
  OnQueue(kTransferIid, [&] { waiting = context->ouSends == 1; });
  EXPECT_TRUE(waiting);
  EXPECT_EQ(Counted(soft_->idsDestroyed), destroyed);

  // The outstanding one was the other post; once it too completes, the id and its pair go.
  OnQueue(kTransferIid, [&] { context->ouSends = 0; });
  Post(second, IBV_WR_RDMA_WRITE);
  ASSERT_TRUE(
      vekt::test::Eventually([&] { return Counted(soft_->idsDestroyed) == destroyed + 1; }));
  // Its callback was queued before the id's release, on a queue of its own.
  EXPECT_TRUE(vekt::test::Eventually([&] { return two.calls.load() == 1; }));
  id_ = nullptr;  // Released, with its context.
}

TEST_F(CompletionPoller, ALostCompletionKeepsThePollerRunningAndTeardownStillStopsIt) {
  RdmaWA wa;
  TransferOutcome outcome;
  Fill(wa, Write, {8}, outcome);
  // The post is accepted and counted, but its completion never arrives. Submits stay one ahead of
  // completions, so Idle is false and the callback has not run.
  soft_->dropCompletions = 1;
  Post(wa, IBV_WR_RDMA_WRITE);
  EXPECT_FALSE(Idle());
  EXPECT_EQ(outcome.calls, 0);
  // The fixture's teardown destroys the server while the poller still waits for it.
}

// Transfers through the endpoint, on its inbound connection over the joined pair. The peer's memory
// is the upper half of the test's registered memory.
class RdmaTransfer : public JoinedPair {
 protected:
  void SetUp() override {
    JoinedPair::SetUp();
    if (IsSkipped()) return;
    conn_->conn = &rpcConnection_;
    conn_->state = RdmaConn::Connected;
    conn_->SetDevice(&server_->dev[0]);
    // The peer's memory belongs to the same registration, so the peer's remote key is this
    // server's own.
    conn_->peerMemInfo.set_rkey(server_->mr.maps[0].curr->rkey);
    // From here on the connection holds the id, and TearDown leaves its release to the endpoint.
    conn_->ids[0] = id_;
  }

  // Runs the transfer on the server's queue, as the endpoint's dispatcher does.
  void Run(RdmaWA& wa) {
    OnQueue(kTransferIid, [&] {
      if (wa.opType == Read) {
        endpoint_->RdmaRead(&wa);
      } else {
        endpoint_->RdmaWrite(&wa);
      }
    });
  }

  // The connection keeps a pointer to this. TearDown drops the endpoint before the fixture's
  // members are destroyed, so the pointer does not outlive it.
  RpcConnection rpcConnection_;
};

TEST_F(RdmaTransfer, EachSegmentMovesItsLocalLengthAndOnlyTheLastRequestIsSignalled) {
  // One segment, where the first request is also the last, and 81, the most a transfer may have:
  // the next test sees 82 refused.
  for (uint32_t nvec : {1u, 81u}) {
    SCOPED_TRACE(nvec);
    RdmaWA wa;
    TransferOutcome outcome;
    Fill(wa, Write, std::vector<size_t>(nvec, 8), outcome);
    ibv_sge sges[RdmaWA::kMaxSegments];
    ibv_send_wr wrs[RdmaWA::kMaxSegments];
    // Builds the requests without posting them, so sendsPosted at the end of the test counts just
    // the read below.
    RdmaEndPoint::PrepareIbvSendWR(IBV_WR_RDMA_WRITE, wrs, sges, &wa, conn_);
    for (uint32_t i = 0; i < nvec; i++) {
      const bool last = i + 1 == nvec;
      // The last request alone carries the work area's id and asks for a completion, so a transfer
      // of many segments reports back once.
      EXPECT_EQ(wrs[i].wr_id, last ? wa.wrId.AsWrId() : 0u) << i;
      EXPECT_EQ(wrs[i].send_flags, last ? unsigned{IBV_SEND_SIGNALED} : 0u) << i;
      EXPECT_EQ(wrs[i].next, last ? nullptr : &wrs[i + 1]) << i;
      EXPECT_EQ(sges[i].lkey, server_->mr.maps[0].curr->lkey);
      EXPECT_EQ(wrs[i].wr.rdma.rkey, server_->mr.maps[0].curr->rkey);
    }
  }

  // Remote segments of other lengths: each pair moves its local length.
  const char text[] = "abcdefghijklmnop";
  memcpy(memory_ + sizeof(memory_) / 2, text, 16);
  RdmaWA read;
  TransferOutcome outcome;
  Fill(read, Read, {5, 11}, outcome);
  // Lengths change but the addresses do not: the remote segments still start at offsets 8192 and
  // 8197. Moving the local lengths 5 and 11 yields the 16 bytes of text in order; the remote
  // lengths 100 and 1 would not.
  read.remoteAddr[0].iov_len = 100;
  read.remoteAddr[1].iov_len = 1;
  const uint64_t calls = ServerStats(kTransferIid)->rpc.rdma.callsMade;
  Run(read);
  ASSERT_TRUE(vekt::test::Eventually([&] { return outcome.calls.load() == 1; }));
  EXPECT_EQ(outcome.err, 0);
  EXPECT_EQ(std::string(memory_, 16), text);
  EXPECT_EQ(server_->inBytes, 16u);
  // The transfer is one call in the stats although it took two posted requests.
  EXPECT_EQ(ServerStats(kTransferIid)->rpc.rdma.callsMade - calls, 1u);
  EXPECT_TRUE(Idle());
  EXPECT_EQ(Counted(soft_->sendsPosted), 2);
}

TEST_F(RdmaTransfer, TransfersThatCannotGoEndAtOnceThroughTheEndpoint) {
  struct Case {
    const char* what;
    std::function<void(RdmaWA&)> spoil;
    int err;
  };
  // Each entry spoils one thing in an otherwise valid transfer. 1 << 32 is one more than the
  // longest length that fits the 32-bit field of a scatter-gather entry.
  const Case cases[] = {
      {"82 segments", [](RdmaWA& wa) { wa.nvec = 82; }, EINVAL},
      {"a local length over 32 bits", [](RdmaWA& wa) { wa.localAddr[0].iov_len = 1ULL << 32; },
       EINVAL},
      {"no usable connection", [this](RdmaWA&) { conn_->state = RdmaConn::Authenticating; },
       ESTALE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RdmaWA wa;
    TransferOutcome outcome;
    Fill(wa, Write, {8}, outcome);
    c.spoil(wa);
    Run(wa);
    ASSERT_TRUE(vekt::test::Eventually([&] { return outcome.calls.load() == 1; }));
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(wa.ep, endpoint_.get());
    // The transfer was turned away before anything reached the device, so no submit may be left
    // waiting for a completion.
    EXPECT_EQ(Counted(soft_->sendsPosted), 0);
    EXPECT_EQ(conn_->totalSubmits, 0u);
    // Undoes the third case's change, so that each case and the teardown meet a connected
    // connection.
    conn_->state = RdmaConn::Connected;
  }
}

TEST_F(RdmaTransfer, ARefusedPostDisconnectsTheConnectionAndReturnsTheError) {
  // The device refuses one post, with the errno set on the next line, and the requester is to hear
  // that errno itself.
  soft_->failPostSend = 1;
  soft_->failErrno = ENOMEM;
  const int destroyed = Counted(soft_->idsDestroyed);
  RdmaWA wa;
  TransferOutcome outcome;
  Fill(wa, Write, {8}, outcome);
  Run(wa);
  ASSERT_TRUE(vekt::test::Eventually([&] { return outcome.calls.load() == 1; }));
  EXPECT_EQ(outcome.err, ENOMEM);
  EXPECT_EQ(conn_->state, RdmaConn::Disconnect);
  // A refused post brings no completion, so counting it would leave the connection waiting
  // forever.
  EXPECT_EQ(conn_->totalSubmits, 0u);
  // Nothing was outstanding on its queue pair, so its id goes at once.
  ASSERT_TRUE(
      vekt::test::Eventually([&] { return Counted(soft_->idsDestroyed) == destroyed + 1; }));
  id_ = nullptr;
}

// Seeded transfers, failures, disconnects and reconnects against a model of the connection: each
// requester hears once, with the model's result, and at rest nothing is outstanding.
TEST_F(RdmaTransfer, SeededOperationsAgreeWithAModelOfTheConnection) {
  // One failure now makes the pair unusable, which is why the model's broken flag stays set until
  // a reconnect.
  soft_->errorsBreakQps = true;
  auto* join = reinterpret_cast<vekt::test::SoftVerbsJoinFunc*>(
      dlsym(dlopen((vekt::test::BuildDir() + "/lib/libvekt_soft_verbs.so").c_str(),
                   RTLD_NOW | RTLD_NOLOAD),
            "SoftVerbsJoin"));
  // Fixed seeds make a failing run repeatable. The order of the random draws is part of that:
  // moving one changes all the steps after it.
  for (const uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    bool connected = true, broken = false;
    uint64_t moved = 0;
    const uint64_t before = server_->inBytes + server_->outBytes;
    // Allocated one by one because the endpoint holds addresses of the work area and the outcome,
    // which must not move as the vector grows.
    struct Transfer {
      RdmaWA wa;
      TransferOutcome outcome;
      int expected = 0;
    };
    std::vector<std::unique_ptr<Transfer>> transfers;
    for (int step = 0; step < 200; step++) {
      // 8 disconnects a connected connection, 9 reconnects a disconnected one, and 7 injects a
      // failure if the pair is healthy. All other draws, including 8 and 9 in the wrong state,
      // make an ordinary transfer.
      const int kind = static_cast<int>(random() % 10);
      if (kind == 8 && connected) {
        OnQueue(kTransferIid, [&] { conn_->RdmaDisconnect(); });
        // Expected results of earlier transfers stay as they are: the model lets those already
        // posted finish as if the disconnect had not happened.
        connected = false;
        id_ = nullptr;  // Released by the disconnect or by its last completion.
        continue;
      }
      if (kind == 9 && !connected) {
        RdmaDevice& device = server_->dev[0];
        // A reconnect takes a new id and queue pair, as the old pair may be broken or still
        // awaiting completions. The same peer is joined again.
        ASSERT_EQ(_rdma_create_id(server_->ech->eventChannel, &id_, nullptr, RDMA_PS_TCP), 0);
        ASSERT_EQ(_rdma_create_qp(id_, device.pd, device.qp_init_attr), 0);
        id_->qp->qp_context = new RdmaQpContext();
        join(id_->qp, peer_);
        OnQueue(kTransferIid, [&] {
          conn_->ids[0] = id_;
          conn_->state = RdmaConn::Connected;
        });
        connected = true;
        broken = false;
        continue;
      }
      auto transfer = std::make_unique<Transfer>();
      // One to four segments of 1 to 64 bytes, so at most 256 bytes. All transfers start at the
      // same offset and overwrite each other, which is why the model follows byte counts and not
      // contents.
      std::vector<size_t> lengths(1 + random() % 4);
      for (size_t& length : lengths) length = 1 + random() % 64;
      Fill(transfer->wa, random() % 2 ? Read : Write, lengths, transfer->outcome);
      // A failure is armed only for a transfer that would otherwise succeed, so that it hits this
      // transfer and not a later one.
      const bool inject = kind == 7 && connected && !broken;
      if (!connected) {
        transfer->expected = ESTALE;
      } else if (broken || inject) {
        // The request that fails and those flushed after it look alike to a plain requester: both
        // give EAGAIN.
        transfer->expected = EAGAIN;
        broken = true;
      } else {
        for (size_t length : lengths) moved += length;
      }
      if (inject) soft_->failRemoteAccess = 1;
      Run(transfer->wa);
      transfers.push_back(std::move(transfer));
    }
    for (const auto& transfer : transfers) {
      // Waits for more than zero calls, so a requester called twice fails the exact count below
      // instead of timing out here.
      ASSERT_TRUE(vekt::test::Eventually([&] { return transfer->outcome.calls.load() > 0; }));
    }
    EXPECT_TRUE(Idle());
    for (const auto& transfer : transfers) {
      EXPECT_EQ(transfer->outcome.calls, 1);
      EXPECT_EQ(transfer->outcome.err, transfer->expected);
    }
    // Taken as a difference because the server's totals run on from seed to seed.
    EXPECT_EQ(server_->inBytes + server_->outBytes - before, moved);
    OnQueue(kTransferIid, [&] {
      EXPECT_EQ(conn_->totalSubmits, conn_->totalCompletions);
      if (connected) {
        auto* context = static_cast<RdmaQpContext*>(id_->qp->qp_context);
        EXPECT_EQ(context->ouSends, 0u);
        EXPECT_EQ(context->sendSlots, 0u);
      }
    });
    if (connected) {
      OnQueue(kTransferIid, [&] { conn_->RdmaDisconnect(); });
      id_ = nullptr;
    }
    OnQueue(kTransferIid, [&] { conn_->state = RdmaConn::Disconnect; });
    // One id that is not the connection's stays alive throughout, hence the minus one. Comparing
    // with the number created holds however many reconnects the seed drew.
    ASSERT_TRUE(vekt::test::Eventually(
        [&] { return Counted(soft_->idsDestroyed) == Counted(soft_->idsCreated) - 1; }));
    // The next seed starts connected again.
    RdmaDevice& device = server_->dev[0];
    ASSERT_EQ(_rdma_create_id(server_->ech->eventChannel, &id_, nullptr, RDMA_PS_TCP), 0);
    ASSERT_EQ(_rdma_create_qp(id_, device.pd, device.qp_init_attr), 0);
    id_->qp->qp_context = new RdmaQpContext();
    join(id_->qp, peer_);
    // Done after the last seed as well, so TearDown finds the connection holding a live id.
    OnQueue(kTransferIid, [&] {
      conn_->conn = &rpcConnection_;
      conn_->ids[0] = id_;
      conn_->state = RdmaConn::Connected;
    });
  }
}

class FullSendQueue : public RdmaTransfer {
 protected:
  // In the constructor because SetUp hands the limit to the device.
  FullSendQueue() { maxQpWr_ = 4; }
};

TEST_F(FullSendQueue, ATransferThatDoesNotFitWaitsForRoomAndKeepsItsTurn) {
  RdmaWA first, second, third;
  TransferOutcome one, two, three;
  Fill(first, Write, {8, 8, 8}, one);
  Fill(second, Write, {8, 8, 8}, two);
  Fill(third, Write, {8}, three);
  // All three are handed over in one turn on the queue, so the first still fills three of the four
  // slots when the others ask.
  OnQueue(kTransferIid, [&] {
    endpoint_->RdmaWrite(&first);
    endpoint_->RdmaWrite(&second);  // Three more do not fit in four slots.
    endpoint_->RdmaWrite(&third);   // One would, but it waits behind the second.
    EXPECT_EQ(Counted(soft_->sendsPosted), 3);
  });
  ASSERT_TRUE(vekt::test::Eventually(
      [&] { return one.calls.load() + two.calls.load() + three.calls.load() == 3; }));
  EXPECT_EQ(one.err + two.err + three.err, 0);
  // 3 + 3 + 1: each segment was posted once, whether or not its transfer had to wait.
  EXPECT_EQ(Counted(soft_->sendsPosted), 7);
  EXPECT_TRUE(Idle());
  EXPECT_EQ(static_cast<RdmaQpContext*>(id_->qp->qp_context)->sendSlots, 0u);
}

}  // namespace
}  // namespace vekt::fs
