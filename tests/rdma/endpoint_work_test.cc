// An endpoint's work areas run by type on a live server: destinations added, removed once idle and
// connected, and types that cannot run ended with an error.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/ip_addr.h"
#include "dispatch/work_area/async_wa_slabs.h"
#include "rdma/connection/rdma_conn.h"
#include "rdma/endpoint/rdma_endpoint.h"
#include "rdma/endpoint/request.h"
#include "rdma/memory/buffer_pool.h"
#include "rdma/server/setup_steps.h"
#include "rdma/work/work_areas.h"
#include "rpc/binding/binding.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/binding/connection.h"
#include "tests/rdma/soft_servers.h"
#include "tests/support/trace_capture.h"

namespace vekt::fs {
namespace {

constexpr int kWorkIid = 17;

// A work area of the endpoint whose end the test sees: `ended` holds 1000 + the error.
struct PostedWork {
  explicit PostedWork(RdmaEndPoint* ep, RdmaOpType op, RpcConnection* conn = nullptr) {
    wa.Init();
    wa.opType = op;
    wa.ep = ep;
    wa.conn = conn;
    wa.srcCpuQid = CpuQ_Rdma;
    wa.qid = CpuQ_Rdma;
    wa.cbarg = this;
    // Zero means "not ended yet", so the offset keeps success visible: error 0 is stored as 1000
    // and ECONNREFUSED (111) as 1111.
    wa.cb = [](void* arg, int err) { static_cast<PostedWork*>(arg)->ended = 1000 + err; };
  }
  // Runs it as a requester's dispatch does, and waits for its end.
  int Run() {
    GlobalDispatch::ExecuteAt(GlobalDispatch::GetMyInstanceId(), kWorkIid, CpuQ_Rdma, RdmaEPModify,
                              &wa, 0, 0, &wa.globalWA);
    // If the work never ends, the result is 0 - 1000 = -1000, which matches no expected error, so
    // the caller's check fails as well.
    EXPECT_TRUE(vekt::test::Eventually([this] { return ended.load() != 0; }));
    return ended - 1000;
  }

  // The work area lives inside this object and its callback writes to `ended`, so the object must
  // stay in scope until the work has ended.
  RdmaWA wa;
  std::atomic<int> ended = 0;
};

class EndpointWork : public SoftServers {
 protected:
  void SetUp() override {
    SoftServers::SetUp();
    if (IsSkipped()) return;
    Devices(1, 0);
    server_ = Build(kWorkIid, 0, 0, &kDeviceIp, 1, Regular(0));
    ASSERT_EQ(g_RdmaServer[kWorkIid][0], server_);
    for (int i = 0; i < 3; i++) rpc_[i].ip_ = IpAddr::FromIpv4(0x0a000101 + i);
    ep_ = std::make_unique<RdmaEndPoint>(server_, nullptr);
  }
  void TearDown() override {
    // The set-up steps are global, so a step replaced by one test would otherwise stay in force
    // for the next. The endpoint goes before the base class takes down the server it points to.
    g_RdmaSetupSteps = {};
    ep_.reset();
    SoftServers::TearDown();
  }

  RdmaServer* server_ = nullptr;
  // Slots of the endpoint point at these connections, so they are declared before it and outlive
  // it.
  RpcConnection rpc_[3];
  std::unique_ptr<RdmaEndPoint> ep_;
};

TEST_F(EndpointWork, DestinationsTakeFreeSlotsAndAPeerServedAlreadyGetsNone) {
  PostedWork first(ep_.get(), AddConnection, &rpc_[0]);
  first.wa.port = 7000;
  EXPECT_EQ(first.Run(), 0);
  // Asking for the same peer again is no error: it ends with 0 and takes no slot, which leaves
  // slot 1 for the next peer.
  PostedWork again(ep_.get(), AddConnection, &rpc_[0]);
  again.wa.port = 7000;
  EXPECT_EQ(again.Run(), 0);
  PostedWork second(ep_.get(), AddConnection, &rpc_[1]);
  second.wa.port = 7000;
  EXPECT_EQ(second.Run(), 0);
  EXPECT_EQ(ep_->outBoundConn[0].conn, &rpc_[0]);
  EXPECT_EQ(ep_->inBoundConn[1].conn, &rpc_[1]);
  EXPECT_EQ(ep_->outBoundConn[2].conn, nullptr);
  EXPECT_EQ(ep_->inBoundConn[1].peerInfo.ipaddr(), 0x0a000102u);
  EXPECT_EQ(ep_->inBoundConn[1].peerInfo.rdmaport(), 7000u);
  // An inbound record enters both tables and an outbound one only the listing, so two peers make 2
  // and 4 entries. The repeated request has added none.
  EXPECT_EQ(rdmaConnHashTable[kWorkIid][0]->numElements_, 2u);
  EXPECT_EQ(rdmaListConnHashTable[kWorkIid][0]->numElements_, 4u);

  // Another binding to the first peer and port: its records are detached again.
  RdmaEndPoint other(server_, nullptr);
  // This request also ends with 0. Only the empty slots of `other` show that it was turned away,
  // and the first endpoint's entries stay as they were.
  PostedWork refused(&other, AddConnection, &rpc_[0]);
  refused.wa.port = 7000;
  EXPECT_EQ(refused.Run(), 0);
  EXPECT_EQ(other.outBoundConn[0].conn, nullptr);
  EXPECT_EQ(other.inBoundConn[0].conn, nullptr);
  EXPECT_EQ(rdmaConnHashTable[kWorkIid][0]->numElements_, 2u);

  // A connection without an address is left out of every table.
  TraceCapture trace;
  PostedWork nowhere(&other, AddConnection, &rpc_[2]);
  // The work area holds a pointer to the connection, so clearing the address after construction
  // but before Run is still seen when the work runs.
  rpc_[2].ip_ = IpAddr();
  EXPECT_EQ(nowhere.Run(), 0);
  EXPECT_NE(trace.Take().find("Missing RPC binding IP address"), std::string::npos);
  EXPECT_EQ(rdmaListConnHashTable[kWorkIid][0]->numElements_, 4u);
}

TEST_F(EndpointWork, ARemovalWaitsUntilBothConnectionsAreIdle) {
  PostedWork add(ep_.get(), AddConnection, &rpc_[0]);
  EXPECT_EQ(add.Run(), 0);
  // One submit without a completion makes the inbound connection busy. The counters are changed on
  // the server's queue, where the endpoint's work runs, so that the two do not race.
  OnQueue(kWorkIid, [&] { ep_->inBoundConn[0].totalSubmits = 1; });
  PostedWork remove(ep_.get(), DeleteConnection, &rpc_[0]);
  // Posted without Run, which would wait for an end that cannot come until the completion is
  // counted below.
  GlobalDispatch::ExecuteAt(GlobalDispatch::GetMyInstanceId(), kWorkIid, CpuQ_Rdma, RdmaEPModify,
                            &remove.wa, 0, 0, &remove.wa.globalWA);
  // Other work of the endpoint goes on meanwhile.
  PostedWork disconnect(ep_.get(), Disconnect);
  EXPECT_EQ(disconnect.Run(), 0);
  // The disconnect was posted after the removal and has ended before it, so a waiting removal does
  // not hold up the endpoint.
  EXPECT_EQ(remove.ended, 0);
  // Submits and completions are now both 1. The removal finishes without being posted again.
  OnQueue(kWorkIid, [&] { ep_->inBoundConn[0].totalCompletions = 1; });
  ASSERT_TRUE(vekt::test::Eventually([&] { return remove.ended.load() != 0; }));
  EXPECT_EQ(remove.ended, 1000);
  EXPECT_EQ(ep_->outBoundConn[0].conn, nullptr);
  EXPECT_EQ(rdmaConnHashTable[kWorkIid][0]->numElements_, 0u);
  EXPECT_EQ(rdmaListConnHashTable[kWorkIid][0]->numElements_, 0u);

  // A connection that holds no slot is removed at once.
  PostedWork stranger(ep_.get(), DeleteConnection, &rpc_[1]);
  EXPECT_EQ(stranger.Run(), 0);
}

TEST_F(EndpointWork, AConnectStartsOnlyFromADisconnectedConnection) {
  // Static, so that the replacement step can count without capturing anything. It is set to zero
  // explicitly because a static keeps its value if the test is repeated in one process.
  static std::atomic<int> attempts;
  attempts = 0;
  g_RdmaSetupSteps.connectOne = [](RdmaWA* wa, int) {
    attempts++;
    // The replacement has to end the work itself; otherwise Run would wait until it gives up.
    RdmaEPModifyDone(wa, ECONNREFUSED);  // The attempt fails for good.
  };
  PostedWork add(ep_.get(), AddConnection, &rpc_[0]);
  EXPECT_EQ(add.Run(), 0);
  RdmaConn& out = ep_->outBoundConn[0];
  struct Case {
    RdmaConn::RdmaConnState state;
    int attempts, err, svdErr;
    RdmaConn::RdmaConnState after;
  };
  // An Unusable connection ends with error 0, and only svdErr = 1 tells that nothing was tried.
  // Connecting and Connected are left as they are. Disconnect and Filling both start an attempt,
  // and its refusal turns the connection Unusable.
  const Case cases[] = {
      {RdmaConn::Unusable, 0, 0, 1, RdmaConn::Unusable},
      {RdmaConn::Connecting, 0, 0, 0, RdmaConn::Connecting},
      {RdmaConn::Connected, 0, 0, 0, RdmaConn::Connected},
      {RdmaConn::Disconnect, 1, ECONNREFUSED, 0, RdmaConn::Unusable},
      {RdmaConn::Filling, 1, ECONNREFUSED, 0, RdmaConn::Unusable},
  };
  TraceCapture trace;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    attempts = 0;
    // Each case overwrites the state the previous one left behind, on the queue where the endpoint
    // reads it.
    OnQueue(kWorkIid, [&] { out.state = c.state; });
    PostedWork connect(ep_.get(), Connect, &rpc_[0]);
    EXPECT_EQ(connect.Run(), c.err);
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(connect.wa.svdErr, c.svdErr);
    EXPECT_EQ(out.state, c.after);
    // The work area names the outbound connection in every case, also when no attempt was started.
    EXPECT_EQ(connect.wa.rdmaConn, &out);
  }
  EXPECT_NE(trace.Take().find("RdmaConnect failed with 111"), std::string::npos);
}

TEST_F(EndpointWork, WorkThatCannotRunEndsWithAnError) {
  TraceCapture trace;
  struct Case {
    RdmaOpType op;
    bool onc;
    int err;
  };
  const Case cases[] = {
      {None, false, EINVAL},
      {PostRecv, false, EINVAL},
      {static_cast<RdmaOpType>(10), false, EINVAL},
      {Read, true, EOPNOTSUPP},  // No ONC layer to read for.
      {PostSend, false, EOPNOTSUPP},
      {Read, false, ESTALE},  // Nothing is connected.
      {SetRdmaAccessInfo, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    PostedWork work(ep_.get(), c.op);
    work.wa.isRdmaOnc = c.onc;
    work.wa.nvec = 1;
    // No case gets as far as moving data, so the fixture's own address serves as a one-byte
    // segment.
    work.wa.localAddr[0] = {this, 1};
    EXPECT_EQ(work.Run(), c.err);
  }
  EXPECT_NE(trace.Take().find("unkown RdmaWA type"), std::string::npos);
  // Without an endpoint a work area just ends.
  PostedWork alone(nullptr, Write);
  EXPECT_EQ(alone.Run(), 0);
}

TEST_F(EndpointWork, AnEndedRequestGivesItsBuffersBackOnTheServersQueue) {
  RdmaBufferPool* pool = nullptr;
  RdmaBuffer* held = nullptr;
  // The pool belongs to the server and is used on its queue, so the buffer is taken there and not
  // on the test's thread.
  OnQueue(kWorkIid, [&] {
    pool = server_->pools.GetRdmaBufferPool(server_);
    pool->attached = true;
    held = pool->getRdmaBuffer();
  });
  static std::atomic<int> done;
  done = -1;
  // The test does not delete this: with `alloc` set, FreeRdmaWA takes it over, and it must not be
  // touched after that call.
  auto* wa = new RdmaWA();
  wa->Init();
  wa->alloc = true;
  wa->iid = kWorkIid;
  wa->recvRdmaBuf = held;
  wa->doneCb = [](void*, int err) { done = err; };
  FreeRdmaWA(wa, 5);  // On the requester's thread, as its callback runs.
  // No wait is needed: the callback runs before FreeRdmaWA returns. The buffer comes back later,
  // on the queue, which is why that check polls.
  EXPECT_EQ(done, 5);
  ASSERT_TRUE(vekt::test::Eventually([&] {
    bool back = false;
    OnQueue(kWorkIid, [&] { back = pool->isAllRdmaBuffersFreed(); });
    return back;
  }));
}

TEST(RdmaRequest, SegmentsPairUpByTheirNonEmptyEntriesWithinAWorkAreasRoom) {
  static char bytes[128];
  auto at = [](size_t offset, size_t length) { return iovec{bytes + offset, length}; };
  struct Case {
    const char* what;
    std::vector<iovec> local, remote;
    int err;
    uint32_t nvec;
  };
  const std::vector<iovec> many(82, at(0, 1));
  // Empty entries are dropped on each side separately: local lengths 0, 2, 4 and remote lengths 2,
  // 0, 4 both leave 2, 4 and make two pairs. One empty remote entry against two filled local ones
  // leaves 2 to 1, which is refused. A work area has room for 81 pairs. A refused request leaves
  // nvec at 0.
  const Case cases[] = {
      {"empty", {}, {}, 0, 0},
      {"empties skipped", {at(0, 0), at(1, 2), at(3, 4)}, {at(8, 2), at(9, 0), at(10, 4)}, 0, 2},
      {"unequal", {at(0, 1), at(1, 1)}, {at(8, 1), at(9, 0)}, EINVAL, 0},
      {"81 fit", std::vector<iovec>(81, at(0, 1)), std::vector<iovec>(81, at(8, 1)), 0, 81},
      {"82 do not", many, many, EINVAL, 0},
      {"local length over 32 bits", {iovec{bytes, 1ULL << 32}}, {at(8, 1)}, EINVAL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RdmaWA wa;
    wa.Init();
    // One count serves both arrays, so local and remote must have the same number of entries,
    // empty ones included.
    const int err =
        PackRdmaSegments(&wa, static_cast<int>(c.local.size()), c.local.data(), c.remote.data());
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(wa.nvec, c.nvec);
  }
  RdmaWA wa;
  wa.Init();
  const std::vector<iovec> local = {at(0, 0), at(1, 2), at(3, 4)};
  const std::vector<iovec> remote = {at(8, 2), at(9, 0), at(10, 4)};
  ASSERT_EQ(PackRdmaSegments(&wa, 3, local.data(), remote.data()), 0);
  // Local entry 0 and remote entry 1 are empty, so the first local segment is entry 1 and the
  // second remote segment is entry 2.
  EXPECT_EQ(wa.localAddr[0].iov_base, bytes + 1);
  EXPECT_EQ(wa.remoteAddr[1].iov_base, bytes + 10);
}

// Requests of a binding, made on the RDMA queue as an RPC thread of the instance makes them, in
// work areas of the process's pool where it has one.
TEST_F(EndpointWork, RequestsOfABindingBecomeWorkOfItsEndpoint) {
  g_asyncWASlabs.Init(AsyncWASlabs::Client::POSIX_CLIENT_FUSE);
  CWASlab* pool = g_asyncWASlabs.pool(WAPool::kRdmaWA);
  ASSERT_NE(pool, nullptr);
  // The pool is shared by the whole process and this count only grows, so the test compares
  // against its value at the start.
  const uint64_t taken = pool->counts().totalAllocCnt;
  RpcBinding binding(RpcBindingInstance::InitInstance(kWorkIid, 0));
  binding.SetRdmaPort(7000);
  RpcConnection& conn = rpc_[0];
  conn.binding_ = &binding;
  struct Result {
    static void Done(void* arg, int err) {
      auto* self = static_cast<Result*>(arg);
      // The error is stored before the call is counted, so a thread that sees calls reach 1 reads
      // the final error.
      self->err = err;
      self->calls++;
    }
    std::atomic<int> calls = 0, err = -1;
  };
  auto request = [&](RdmaOpType op, std::vector<iovec> local, std::vector<iovec> remote,
                     Result& result, bool* atOnce) {
    // `atOnce` is read right after the dispatch returns, still on the queue. It tells a callback
    // that ran inside the call from one that came later.
    OnQueue(kWorkIid, [&] {
      PrepareAndDispatchRdmaWA(&conn, op, static_cast<int>(local.size()), local.data(),
                               remote.data(), Result::Done, &result);
      *atOnce = result.calls == 1;
    });
    EXPECT_TRUE(vekt::test::Eventually([&] { return result.calls.load() == 1; }));
    return result.err.load();
  };
  bool atOnce = false;
  Result added;
  EXPECT_EQ(request(AddConnection, {}, {}, added, &atOnce), 0);
  // The binding has its endpoint once the first request has ended. The peer's port is the 7000 set
  // on the binding, as the request itself carries none.
  RdmaEndPoint* ep = RdmaEndPointOf(&binding);
  ASSERT_NE(ep, nullptr);
  EXPECT_EQ(ep->outBoundConn[0].conn, &conn);
  EXPECT_EQ(ep->inBoundConn[0].peerInfo.rdmaport(), 7000u);

  char bytes[256];
  const std::vector<iovec> many(82, iovec{bytes, 1});
  struct Case {
    const char* what;
    std::vector<iovec> local, remote;
    int err;
    bool atOnce;
  };
  // The first three are settled while the request is being packed, so their callback runs inside
  // the call. The last has a valid segment and goes on to the endpoint, which finds no connected
  // slot and ends it with ESTALE afterwards.
  const Case cases[] = {
      {"82 segments", many, many, EINVAL, true},
      {"unequal counts", {{bytes, 1}, {bytes, 2}}, {{bytes, 1}, {bytes, 0}}, EINVAL, true},
      {"nothing to move", {{bytes, 0}}, {{bytes, 0}}, 0, true},
      {"no usable connection", {{bytes, 8}}, {{bytes + 128, 8}}, ESTALE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result result;
    EXPECT_EQ(request(Write, c.local, c.remote, result, &atOnce), c.err);
    EXPECT_EQ(atOnce, c.atOnce);
  }
  EXPECT_EQ(Counted(soft_->sendsPosted), 0);
  // One work area a request, each back in the pool once ended.
  EXPECT_EQ(pool->counts().totalAllocCnt - taken, 5u);
  // Polled, because a work area may return to the pool slightly after its callback has run.
  EXPECT_TRUE(vekt::test::Eventually([&] { return pool->counts().active == 0; }));

  // A binding without an RDMA port is refused.
  RpcBinding plain(RpcBindingInstance::InitInstance(kWorkIid, 0));
  RpcConnection other;
  other.binding_ = &plain;
  static std::atomic<int> refused;
  refused = -1;
  // Called straight from the test's thread; the refusal arrives before the call returns, so
  // `refused` is read without waiting.
  PrepareAndDispatchRdmaWA(
      &other, AddConnection, 0, nullptr, nullptr, [](void*, int err) { refused = err; }, nullptr);
  EXPECT_EQ(refused, EPERM);
  EXPECT_EQ(RdmaEndPointOf(&plain), nullptr);
  // The fixture's endpoint points to the same server, so it has to go before the servers are
  // cleared. The reset in TearDown then finds nothing to do.
  ep_.reset();
  servers_.clear();  // The binding's endpoint goes with its server, before the binding.
  EXPECT_EQ(RdmaEndPointOf(&binding), nullptr);
}

TEST(RdmaRequest, ABindingWithoutRdmaIsRefusedAtOnce) {
  // With no binding set, the request is refused before any server is needed, so this test runs
  // without the fixture.
  RpcConnection unbound;
  static std::atomic<int> got;
  got = -1;
  PrepareAndDispatchRdmaWA(
      &unbound, Write, 0, nullptr, nullptr, [](void*, int err) { got = err; }, nullptr);
  EXPECT_EQ(got, EPERM);
}

}  // namespace
}  // namespace vekt::fs
