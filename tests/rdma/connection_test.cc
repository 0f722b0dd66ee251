// Connections of an endpoint: how they leave the server's tables, how they are disconnected, and
// how the endpoint queues its work and picks the connection for a transfer.
#include "rpc/binding/connection.h"

#include <gtest/gtest.h>
#include <infiniband/verbs.h>
#include <rdma/rdma_cma.h>

#include <memory>
#include <vector>

#include "base/ip_addr.h"
#include "proto/rpcadmin.pb.h"
#include "rdma/admin/server_dump.h"
#include "rdma/connection/rdma_conn.h"
#include "rdma/endpoint/rdma_endpoint.h"
#include "rdma/memory/buffer_pool.h"
#include "rdma/server/event_channel.h"
#include "rdma/work/work_areas.h"
#include "tests/rdma/soft_servers.h"
#include "tests/support/trace_capture.h"

namespace vekt::fs {
namespace {

RpcConnection* FakeRpcConnection(uintptr_t n) { return reinterpret_cast<RpcConnection*>(n); }

// Connections of two endpoints of one bare server, entered in the server's tables as
// initialisation enters them: inbound ones in both, outbound ones in the listing only.
class ConnectionTables : public ::testing::Test {
 protected:
  static constexpr int kIid = 20, kServerId = 1;

  void SetUp() override {
    server_.iid = kIid;
    server_.serverId = kServerId;
    rdmaConnHashTable[kIid][kServerId] = &table_;
    rdmaListConnHashTable[kIid][kServerId] = &list_;
  }
  void TearDown() override {
    rdmaConnHashTable[kIid][kServerId] = nullptr;
    rdmaListConnHashTable[kIid][kServerId] = nullptr;
  }

  void Enter(RdmaEndPoint& ep, int slot, uint32_t ip, uint32_t port, uint64_t hostId) {
    for (RdmaConn* conn : {&ep.outBoundConn[slot], &ep.inBoundConn[slot]}) {
      conn->conn = FakeRpcConnection(0x1000 + slot);
      conn->sender = conn == &ep.outBoundConn[slot];
      conn->peerInfo.set_ipaddr(ip);
      conn->peerInfo.set_rdmaport(port);
      conn->peerInfo.set_hostid(hostId);
      if (!conn->sender) table_.Insert(conn);
      list_.Insert(conn);
    }
  }

  RdmaServer server_;
  RdmaConnHashTable table_, list_;
  RdmaEndPoint first_{&server_, nullptr}, second_{&server_, nullptr};
};

TEST_F(ConnectionTables, EachConnectionTakesOnlyItsOwnEntriesOut) {
  Enter(first_, 0, 0x0a000001, 7000, 5);
  Enter(second_, 3, 0x0a000001, 7000,
        5);  // The same peer from another endpoint: it is found first.
  Enter(first_, 1, 0x0a000002, 7000, 5);
  ASSERT_EQ(table_.Find(first_.inBoundConn[0]), &second_.inBoundConn[3]);

  // Outbound connections are not in the connection table, but each leaves the listing.
  first_.outBoundConn[0].DeInit();
  EXPECT_EQ(first_.outBoundConn[0].conn, nullptr);
  EXPECT_EQ(table_.numElements_, 3u);
  EXPECT_EQ(list_.numElements_, 5u);

  // The first entry for that peer belongs to another connection: the table stays as it is.
  first_.inBoundConn[0].DeInit();
  EXPECT_EQ(table_.numElements_, 3u);
  EXPECT_EQ(list_.numElements_, 4u);

  second_.inBoundConn[3].DeInit();
  EXPECT_EQ(table_.numElements_, 2u);
  EXPECT_EQ(table_.Find(first_.inBoundConn[1]), &first_.inBoundConn[1]);
  // A slot used again enters its connections afresh, and the listing does not repeat them.
  first_.outBoundConn[0].DeInit();
  Enter(first_, 0, 0x0a000001, 7000, 5);
  int listed = 0;
  list_.ForEach([&](RdmaConn* conn) { listed += conn == &first_.outBoundConn[0]; });
  EXPECT_EQ(listed, 1);
}

TEST_F(ConnectionTables, TheListingShowsConnectionsWithASessionFromTheOpenersSide) {
  Enter(first_, 0, 0x0a000001, 7000, 5);
  Enter(first_, 1, 0x0a000002, 7001, 5);
  for (RdmaConn* conn : {&first_.outBoundConn[0], &first_.inBoundConn[0]}) {
    conn->myInfo.set_ipaddr(0x0a0000ff);
    conn->myInfo.set_rdmaport(20049);
    conn->myInfo.set_sessionid(conn->sender ? 7 : 8);
    conn->state = RdmaConn::Connected;
  }
  first_.inBoundConn[0].peerMemInfo.set_rkey(99);
  first_.inBoundConn[1].myInfo.set_sessionid(0);  // No session yet: not listed.
  first_.epoch = (1ULL << 32) + 3;
  RdmaWA waiting[2];
  for (RdmaWA& wa : waiting) first_.Enqueue(&wa, nullptr);

  RdmaListEndPointResponse reply;
  FillRdmaEndPointList(&list_, &reply);
  ASSERT_EQ(reply.conninfos_size(), 2);
  for (const RdmaConnectionInfo& info : reply.conninfos()) {
    const bool outbound = info.sessionid() == 7;
    SCOPED_TRACE(outbound);
    EXPECT_EQ(info.srcip(), outbound ? 0x0a000001u : 0x0a0000ffu);
    EXPECT_EQ(info.srcport(), outbound ? 7000u : 20049u);
    EXPECT_EQ(info.dstip(), outbound ? 0x0a0000ffu : 0x0a000001u);
    EXPECT_EQ(info.state(), 4u);
    EXPECT_EQ(info.epoch(), 3u);
    EXPECT_EQ(info.waiters(), 2u);
    EXPECT_EQ(info.endpoint(), reinterpret_cast<uintptr_t>(&first_));
    EXPECT_EQ(info.has_peerrkey(), !outbound);
    EXPECT_FALSE(info.has_peersessionid());
  }
  RdmaListEndPointResponse none;
  FillRdmaEndPointList(nullptr, &none);
  EXPECT_EQ(none.conninfos_size(), 0);
}

TEST(RdmaEndPoint, TheWaitQueueKeepsOrderAndTakesNoWorkAreaTwice) {
  RdmaEndPoint ep(nullptr, nullptr);
  RdmaWA a, b;
  CallbackFunc* resume = [](void*, int) {};
  EXPECT_EQ(ep.Dequeue(), nullptr);
  ep.Enqueue(&a, resume);
  ep.Enqueue(&a, nullptr);  // Already at the head: nothing changes.
  EXPECT_EQ(a.waiterCb, resume);
  ep.Enqueue(&b, resume);
  EXPECT_EQ(ep.Waiters(), 2);
  EXPECT_EQ(ep.Dequeue(), &a);
  EXPECT_EQ(a.nextWaiter, nullptr);
  EXPECT_EQ(ep.Dequeue(), &b);
  EXPECT_EQ(ep.waitersHead, nullptr);
  EXPECT_EQ(ep.waitersTail, nullptr);
  EXPECT_EQ(ep.Dequeue(), nullptr);
}

TEST(RdmaEndPoint, TransfersGoToTheUsableInboundConnectionWithFewestSubmits) {
  RdmaEndPoint ep(nullptr, nullptr);
  ibv_mr registered{};
  MemoryMap map{.devId = 0, .pd = nullptr, .prev = nullptr, .curr = &registered};
  MemoryMap unregistered{};
  struct Slot {
    int slot;
    RdmaConn::RdmaConnState state;
    MemoryMap* map;
    uint64_t submits;
    bool sessionBehind;  // The peer's session is past what RPC reported, with the check on.
  };
  const Slot slots[] = {
      {0, RdmaConn::Connecting, &map, 0, false},  // Not connected.
      {1, RdmaConn::Connected, &unregistered, 0, false},
      {2, RdmaConn::Connected, &map, 4, false},
      {3, RdmaConn::Connected, &map, 1, true},
      {5, RdmaConn::Connected, &map, 4, false},  // Ties with slot 2, which comes first.
  };
  for (const Slot& s : slots) {
    RdmaConn& conn = ep.inBoundConn[s.slot];
    conn.conn = FakeRpcConnection(0x2000);
    conn.state = s.state;
    conn.map = s.map;
    conn.totalSubmits = s.submits;
    conn.enableSessionIdCheck = s.sessionBehind;
    conn.peerInfo.set_sessionid(4);
    conn.peerSessionIdFromRpc = s.sessionBehind ? 3 : 4;
  }
  RdmaWA wa;
  wa.Init();
  EXPECT_EQ(ep.RdmaConnForOp("RdmaRead", &wa), &ep.inBoundConn[2]);
  EXPECT_EQ(wa.rdmaConn, &ep.inBoundConn[2]);
  ep.inBoundConn[3].enableSessionIdCheck = false;  // Without the check it is usable, and idlest.
  EXPECT_EQ(ep.RdmaConnForOp("RdmaRead", &wa), &ep.inBoundConn[3]);

  for (RdmaConn& conn : ep.inBoundConn) conn.state = RdmaConn::Disconnect;
  TraceCapture trace;
  EXPECT_EQ(ep.RdmaConnForOp("RdmaWrite", &wa), nullptr);
  EXPECT_EQ(wa.rdmaConn, nullptr);
  EXPECT_NE(trace.Take().find("RdmaWrite failed with Rdma Conn not found"), std::string::npos);
}

TEST(RdmaEndPoint, ConnectInformationIsPublishedOncePerAddressAndCountedOnce) {
  RdmaEndPoint ep(nullptr, nullptr);
  RdmaConn& conn = ep.inBoundConn[0];
  conn.myInfo.set_ipaddr(0x0a010203);
  conn.myInfo.set_sessionid(1);
  conn.peerHasRkey = true;
  ep.SetRdmaConnectInfo(&conn);
  ep.sendAccessInfo = 0;  // Taken over by an outgoing request.
  conn.myInfo.set_sessionid(2);
  ep.SetRdmaConnectInfo(&conn);
  ASSERT_EQ(ep.rdmaAccessInfo.rci_size(), 1);
  EXPECT_EQ(ep.rdmaAccessInfo.rci(0).sessionid(), 2u);
  EXPECT_EQ(ep.sendAccessInfo, 16u);
  EXPECT_EQ(conn.state, RdmaConn::Connected);
  EXPECT_EQ(ep.info.connected, 1);

  // A connection without the peer's key is connected but not counted.
  RdmaConn& other = ep.inBoundConn[1];
  other.myInfo.set_ipaddr(0x0a010204);
  ep.SetRdmaConnectInfo(&other);
  EXPECT_EQ(ep.rdmaAccessInfo.rci_size(), 2);
  EXPECT_EQ(ep.info.connected, 1);
}

// Disconnects on a live server, whose queues release the ids.
class Disconnects : public SoftServers {
 protected:
  static constexpr int kIid = 15;

  void SetUp() override {
    SoftServers::SetUp();
    if (IsSkipped()) return;
    Devices(1, 0);
    server_ = Build(kIid, 0, 0, &kDeviceIp, 1, Regular(0));
    ASSERT_EQ(g_RdmaServer[kIid][0], server_);
    endpoint_ = std::make_unique<RdmaEndPoint>(server_, nullptr);
  }
  void TearDown() override {
    endpoint_.reset();
    SoftServers::TearDown();
  }

  // A connected outbound connection whose id has a queue pair with `outstanding` posts.
  RdmaConn& Connected(int slot, uint32_t outstanding) {
    RdmaConn& conn = endpoint_->outBoundConn[slot];
    conn.conn = &rpcConnections_[slot];
    conn.sender = true;
    conn.state = RdmaConn::Connected;
    RdmaDevice& device = server_->dev[0];
    EXPECT_EQ(_rdma_create_id(server_->ech->eventChannel, &conn.ids[0], nullptr, RDMA_PS_TCP), 0);
    EXPECT_EQ(_rdma_create_qp(conn.ids[0], device.pd, device.qp_init_attr), 0);
    conn.ids[0]->qp->qp_context = new RdmaQpContext{.ouSends = outstanding};
    return conn;
  }

  RdmaServer* server_ = nullptr;
  std::unique_ptr<RdmaEndPoint> endpoint_;
  RpcConnection rpcConnections_[2];
};

TEST_F(Disconnects, TheIdGoesNowOrWithItsLastOutstandingPost) {
  RdmaConn& idle = Connected(0, 0);
  RdmaConn& busy = Connected(1, 2);
  rdma_cm_id* busyId = busy.ids[0];
  idle.countedConnected = true;
  endpoint_->info.connected = 1;
  rpcConnections_[0].rdmaConnectTried_ = true;
  const int destroyed = Counted(soft_->idsDestroyed);
  OnQueue(kIid, [&] { endpoint_->RdmaDisconnect(); });

  ASSERT_TRUE(
      vekt::test::Eventually([&] { return Counted(soft_->idsDestroyed) == destroyed + 1; }));
  for (RdmaConn* conn : {&idle, &busy}) {
    EXPECT_EQ(conn->state, RdmaConn::Disconnect);
    EXPECT_EQ(conn->epoch, 1u);
    EXPECT_EQ(conn->ids[0], nullptr);
    EXPECT_TRUE(conn->enableSessionIdCheck);
  }
  EXPECT_EQ(endpoint_->info.connected, 0);  // Only the one that counted lowered it.
  EXPECT_EQ(server_->numDisconnects, 2u);
  EXPECT_FALSE(rpcConnections_[0].rdmaConnectTried_);
  auto* context = static_cast<RdmaQpContext*>(busyId->qp->qp_context);
  EXPECT_TRUE(context->isDisconnected);

  // A second disconnect does nothing.
  OnQueue(kIid, [&] { idle.RdmaDisconnect(); });
  EXPECT_EQ(idle.epoch, 1u);

  // The busy one's id is left to the completion path, which never comes here: the server keeps
  // it, and its teardown releases it, so that the fixture finds nothing left.
  EXPECT_EQ(server_->idsDraining, std::vector<rdma_cm_id*>{busyId});
  EXPECT_EQ(Counted(soft_->idsDestroyed), destroyed + 1);
}

TEST_F(Disconnects, AnEndpointThatGoesReleasesWhatItsConnectionsHold) {
  rpcConnections_[0].ip_ = IpAddr::FromIpv4(0x0a000101);
  OnQueue(kIid, [&] { endpoint_->AddDestination(&rpcConnections_[0], 7000); });
  RdmaConn& conn = endpoint_->inBoundConn[0];
  RdmaDevice& device = server_->dev[0];
  ASSERT_EQ(_rdma_create_id(server_->ech->eventChannel, &conn.ids[0], nullptr, RDMA_PS_TCP), 0);
  ASSERT_EQ(_rdma_create_qp(conn.ids[0], device.pd, device.qp_init_attr), 0);
  conn.ids[0]->qp->qp_context = new RdmaQpContext();
  const int destroyed = Counted(soft_->idsDestroyed);
  ASSERT_EQ(rdmaListConnHashTable[kIid][0]->numElements_, 2u);
  endpoint_.reset();
  EXPECT_EQ(Counted(soft_->idsDestroyed), destroyed + 1);
  EXPECT_EQ(rdmaConnHashTable[kIid][0]->numElements_, 0u);
  EXPECT_EQ(rdmaListConnHashTable[kIid][0]->numElements_, 0u);
}

TEST_F(Disconnects, APoolWithBuffersOutIsDetachedButNotRecycled) {
  RdmaConn& conn = Connected(0, 0);
  const int destroyed = Counted(soft_->idsDestroyed);
  RdmaBufferPool* pool = server_->pools.GetRdmaBufferPool(server_);
  pool->attached = true;
  RdmaBuffer* lent = pool->getRdmaBuffer();
  conn.rdmaBufferPool = pool;
  OnQueue(kIid, [&] { conn.RdmaDisconnect(); });
  EXPECT_EQ(conn.rdmaBufferPool, nullptr);
  EXPECT_FALSE(pool->attached);
  EXPECT_EQ(server_->pools.freeRdmaBufferPoolHead, nullptr);
  // Its last buffer back, it is free for the next connection, with an empty hold queue.
  OnQueue(kIid, [&] { pool->putRdmaBuffer(lent); });
  EXPECT_EQ(server_->pools.freeRdmaBufferPoolHead, pool);
  EXPECT_EQ(pool->holdQHead, 0u);
  ASSERT_TRUE(
      vekt::test::Eventually([&] { return Counted(soft_->idsDestroyed) == destroyed + 1; }));
}

}  // namespace
}  // namespace vekt::fs
