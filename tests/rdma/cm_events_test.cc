// Connection-manager events read from a server's channel by its listener and handled on its queue:
// each is counted, handed to its step, acknowledged once, and its work area given back.
#include <gtest/gtest.h>
#include <rdma/rdma_cma.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "proto/rdma.pb.h"
#include "rdma/connection/rdma_conn.h"
#include "rdma/endpoint/rdma_endpoint.h"
#include "rdma/server/event_channel.h"
#include "rdma/server/setup_steps.h"
#include "rdma/work/work_areas.h"
#include "rpc/binding/connection.h"
#include "tests/rdma/soft_servers.h"
#include "tests/support/trace_capture.h"

namespace vekt::fs {
namespace {

constexpr int kIid = 16;

// What the set-up steps were asked to do.
struct StepLog {
  // Replaces the real step: it notes the call and ends the work area at once. The note comes
  // first, because ending the work area runs the callback that lets the test read `calls`.
  static void ConnectOne(RdmaWA* wa, int err) {
    calls.push_back("connectOne " + std::to_string(err));
    RdmaEPModifyDone(wa, err);
  }
  static void PostProcess(RdmaWA* wa, rdma_cm_id*) {
    calls.push_back("postProcess");
    RdmaEPModifyDone(wa, 0);
  }
  static inline std::vector<std::string> calls;  // Written on the server's queue only.
};

class CmEvents : public SoftServers {
 protected:
  void SetUp() override {
    SoftServers::SetUp();
    // A skip in the base class returns from its own SetUp only, so it has to be looked for here.
    if (IsSkipped()) return;
    GT().SetLevel(Module::RDMA, TraceLevel::Debug);
    Devices(1, 0);
    StepLog::calls.clear();
    // These steps are global, so TearDown() clears them again to keep them from reaching other
    // tests.
    g_RdmaSetupSteps = {.connectOne = StepLog::ConnectOne,
                        .postProcessEstablished = StepLog::PostProcess};
  }
  void TearDown() override {
    // The ids go before the base class is torn down, since librdmacm wants a channel's ids
    // destroyed before the channel itself.
    for (rdma_cm_id* id : ids_) _rdma_destroy_id(id);
    g_RdmaSetupSteps = {};
    SoftServers::TearDown();
  }

  RdmaServer* Server(PortType type) {
    rpc_rdma_attrs attrs = Regular(7000);
    attrs.port_type = type;
    server_ = Build(kIid, 0, 0, &kDeviceIp, 1, attrs);
    endpoint_ = std::make_unique<RdmaEndPoint>(server_, nullptr);
    return server_;
  }

  // An id of the server's channel that the test destroys, unless `owned` by the code under test.
  rdma_cm_id* Id(bool owned = false) {
    rdma_cm_id* id = nullptr;
    EXPECT_EQ(_rdma_create_id(server_->ech->eventChannel, &id, nullptr, RDMA_PS_TCP), 0);
    if (!owned) ids_.push_back(id);
    return id;
  }

  // Puts the event on the channel and waits until its handler has acknowledged it.
  void Deliver(int type, rdma_cm_id* id, const std::string& data = "") {
    // Read before the push, since the handler runs on another thread and may acknowledge at once.
    // The wait is for one more than this, so events have to be delivered one at a time.
    const int acked = Counted(soft_->eventsAcked);
    // RTLD_NOLOAD gives a handle only to a library that is already in the process, so the event
    // goes into the same instance that the server reads from.
    auto* push = reinterpret_cast<vekt::test::SoftVerbsPushEventFunc*>(
        dlsym(dlopen((vekt::test::BuildDir() + "/lib/libvekt_soft_verbs.so").c_str(),
                     RTLD_NOW | RTLD_NOLOAD),
              "SoftVerbsPushEvent"));
    push(server_->ech->eventChannel, type, id, data.data(), static_cast<int>(data.size()));
    ASSERT_TRUE(vekt::test::Eventually([&] { return Counted(soft_->eventsAcked) == acked + 1; }));
  }

  // A connection of the endpoint that owns `id`.
  RdmaConn& ConnectionOwning(rdma_cm_id* id) {
    RdmaConn& conn = endpoint_->inBoundConn[0];
    conn.conn = &rpcConnection_;
    conn.state = RdmaConn::Connected;
    conn.ids[0] = id;
    // The handler finds an event's owner through the id's context, so this line is what makes the
    // connection, and not a stranger, receive it.
    id->context = &conn.idOwner;
    return conn;
  }

  // A connect work area attempting on `id`.
  void Attempt(RdmaWA& wa, rdma_cm_id* id, std::atomic<int>& ended) {
    wa.Init();
    wa.opType = Connect;
    wa.id = id;
    wa.srcCpuQid = CpuQ_Rdma;
    wa.cbarg = &ended;
    // The offset tells an attempt that ended with 0 from one that has not ended: success stores
    // 1000, error 11 stores 1011, and 0 means still running.
    wa.cb = [](void* arg, int err) { static_cast<std::atomic<int>*>(arg)->store(err + 1000); };
    id->context = &wa.idOwner;
  }

  RdmaServer* server_ = nullptr;
  std::unique_ptr<RdmaEndPoint> endpoint_;
  RpcConnection rpcConnection_;
  std::vector<rdma_cm_id*> ids_;
};

TEST_F(CmEvents, EventsWithoutTheirOwnerAreOnlyCountedWhereTheyAlwaysCount) {
  Server(PT_Regular);
  TraceCapture trace;
  struct Case {
    int type;
    // Null where the trace text is not checked.
    const char* traced;
  };
  const Case cases[] = {
      {RDMA_CM_EVENT_ADDR_RESOLVED, nullptr},
      {RDMA_CM_EVENT_ADDR_ERROR, "Received event 1"},
      {RDMA_CM_EVENT_CONNECT_ERROR, "Received unsupported event 6"},
      {RDMA_CM_EVENT_ESTABLISHED, nullptr},
      {RDMA_CM_EVENT_DISCONNECTED, "RDMA_CM_EVENT_DISCONNECTED"},
      {16, "Received unsupported event 16"},
  };
  // Its context is never set, so the handler finds neither a connection nor a work area behind it.
  rdma_cm_id* stranger = Id();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Deliver(c.type, stranger);
    const std::string text = trace.Take();
    if (c.traced != nullptr) {
      EXPECT_NE(text.find(c.traced), std::string::npos) << text;
    }
  }
  // Both counters start at zero and only grow, so a sum of 0 means that neither moved: an event
  // without an owner is not counted here.
  EXPECT_EQ(server_->numAddrResolved + server_->numConnectEstablished, 0u);
  EXPECT_TRUE(StepLog::calls.empty());
  EXPECT_EQ(Counted(soft_->eventsTaken), Counted(soft_->eventsAcked));
}

TEST_F(CmEvents, ARequestIsCountedAndRefusedWhileNoOneAcceptsConnections) {
  Server(PT_Regular);
  TraceCapture trace;
  const int destroyed = Counted(soft_->idsDestroyed);
  RdmaConnectInfo peer;
  peer.set_sessionid(7);
  peer.set_devid(2);
  // The refusal destroys the id, so the test must not keep it in `ids_`, where it would be
  // destroyed a second time.
  Deliver(RDMA_CM_EVENT_CONNECT_REQUEST, Id(/*owned=*/true), peer.SerializeAsString());
  EXPECT_EQ(server_->numConnectRequest, 1u);
  EXPECT_NE(trace.Take().find("peerSessionId 7 peerDevId 2"), std::string::npos);
  EXPECT_EQ(Counted(soft_->rejects), 1);
  // Waited for on its own, because librdmacm requires an id's events to be acknowledged before it
  // is destroyed; Deliver() may return in between.
  ASSERT_TRUE(
      vekt::test::Eventually([&] { return Counted(soft_->idsDestroyed) == destroyed + 1; }));
}

TEST_F(CmEvents, AnAttemptEndsOnEveryFailureAndGoesOnOnlyWithAnAnnouncedPeer) {
  Server(PT_Regular);
  struct Case {
    int type;
    std::string data;
    const char* step;
  };
  RdmaConnectInfo announced;
  // This is 10.1.2.9. Address and port together make the peer announced; `silent` is a valid
  // message that has neither, and so ends the attempt like unreadable data.
  announced.set_ipaddr(0x0a010209);
  announced.set_rdmaport(7000);
  RdmaConnectInfo silent;
  silent.set_sessionid(3);
  const Case cases[] = {
      {RDMA_CM_EVENT_ROUTE_ERROR, "", "connectOne 11"},
      {RDMA_CM_EVENT_REJECTED, "", "connectOne 11"},
      {RDMA_CM_EVENT_UNREACHABLE, "", "connectOne 11"},
      {RDMA_CM_EVENT_CONNECT_ERROR, "", "connectOne 11"},
      {RDMA_CM_EVENT_ESTABLISHED, silent.SerializeAsString(), "connectOne 11"},
      {RDMA_CM_EVENT_ESTABLISHED, "not a message", "connectOne 11"},
      {RDMA_CM_EVENT_ESTABLISHED, announced.SerializeAsString(), "postProcess"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    RdmaWA wa;
    std::atomic<int> ended = 0;
    Attempt(wa, Id(), ended);
    StepLog::calls.clear();
    Deliver(c.type, wa.id, c.data);
    // The acknowledgement does not show that the step has run. `wa` and `ended` live on this stack
    // frame, so the loop must not go on before the callback has used them.
    ASSERT_TRUE(vekt::test::Eventually([&] { return ended.load() != 0; }));
    ASSERT_EQ(StepLog::calls.size(), 1u);
    EXPECT_EQ(StepLog::calls[0], c.step);
  }
  // All three ESTABLISHED events are counted, also the two whose attempts then failed for lack of
  // an announced peer.
  EXPECT_EQ(server_->numConnectEstablished, 3u);
}

TEST_F(CmEvents, AnUnresolvableRouteReleasesTheIdAndEndsTheAttempt) {
  Server(PT_Regular);
  RdmaWA wa;
  std::atomic<int> ended = 0;
  const int destroyed = Counted(soft_->idsDestroyed);
  Attempt(wa, Id(/*owned=*/true), ended);
  // A resolved address leads on to resolving the route, which fails here with ENOSYS. The code
  // under test then destroys the id, hence the owned one above.
  Deliver(RDMA_CM_EVENT_ADDR_RESOLVED, wa.id);
  ASSERT_TRUE(vekt::test::Eventually([&] { return ended.load() != 0; }));
  EXPECT_EQ(ended, 1000);  // Ended with 0; the reason is kept.
  EXPECT_EQ(wa.svdErr, ENOSYS);
  EXPECT_EQ(server_->numAddrResolved, 1u);
  ASSERT_TRUE(
      vekt::test::Eventually([&] { return Counted(soft_->idsDestroyed) == destroyed + 1; }));
}

TEST_F(CmEvents, ADisconnectTakesDownTheConnectionThatOwnsTheIdOnce) {
  for (PortType type : {PT_Regular, PT_ONC}) {
    SCOPED_TRACE(type);
    Server(type);
    const int destroyed = Counted(soft_->idsDestroyed);
    rdma_cm_id* id = Id(/*owned=*/true);
    RdmaConn& conn = ConnectionOwning(id);
    Deliver(RDMA_CM_EVENT_DISCONNECTED, id);
    // Read straight after the acknowledgement, so the state, epoch and count have to change before
    // the event is acknowledged; the id's destruction may follow later.
    EXPECT_EQ(conn.state, RdmaConn::Disconnect);
    EXPECT_EQ(conn.epoch, 1u);
    EXPECT_EQ(server_->numDisconnects, 1u);
    ASSERT_TRUE(
        vekt::test::Eventually([&] { return Counted(soft_->idsDestroyed) == destroyed + 1; }));
    // The id is gone from the connection, so a later event finds no owner.
    rdma_cm_id* again = Id();
    conn.ids[0] = nullptr;
    // The second id points to the same connection but is not among its ids. The handler has to
    // compare the two and leave the connection alone, so the epoch stays 1 and does not become 2.
    again->context = &conn.idOwner;
    Deliver(RDMA_CM_EVENT_TIMEWAIT_EXIT, again);
    EXPECT_EQ(conn.epoch, 1u);
    // Each round takes down its own set-up in dependency order: ids, then the endpoint that refers
    // to the server, then the servers. With `ids_` emptied, TearDown() destroys none of them
    // twice.
    for (rdma_cm_id*& kept : ids_) _rdma_destroy_id(kept);
    ids_.clear();
    endpoint_.reset();
    servers_.clear();
  }
}

TEST_F(CmEvents, AnOncServerSupportsOnlyRequestsAndDisconnects) {
  Server(PT_ONC);
  TraceCapture trace;
  Deliver(RDMA_CM_EVENT_ESTABLISHED, Id());
  // 9 is the number of RDMA_CM_EVENT_ESTABLISHED. A regular server takes this event without
  // calling it unsupported, while the ONC server reports it and leaves the counter at 0.
  EXPECT_NE(trace.Take().find("ONC Received unsupported event 9"), std::string::npos);
  Deliver(RDMA_CM_EVENT_TIMEWAIT_EXIT, Id());
  EXPECT_NE(trace.Take().find("ONC RDMA_CM_EVENT_TIMEWAIT_EXIT"), std::string::npos);
  EXPECT_EQ(server_->numConnectEstablished, 0u);
}

}  // namespace
}  // namespace vekt::fs
