#include "rdma/onc/onc_connection.h"

#include <infiniband/verbs.h>
#include <netinet/in.h>
#include <rdma/rdma_cma.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/ip_addr.h"
#include "base/new_fd.h"
#include "base/stats.h"
#include "dispatch/dispatch.h"
#include "rdma/connection/rdma_conn.h"
#include "rdma/endpoint/rdma_endpoint.h"
#include "rdma/endpoint/request.h"
#include "rdma/memory/buffer_pool.h"
#include "rdma/onc/onc_request.h"
#include "rdma/onc/onc_rpc.h"
#include "rdma/server/rdma_device.h"
#include "rdma/server/rdma_server.h"
#include "rdma/setup/connect_steps.h"
#include "rdma/trace/rdma_trace.h"
#include "rdma/verbs/verbs_table.h"
#include "rpc/binding/connection.h"
#include "rpc/net/subnet_list.h"

namespace vekt::fs {
namespace {

// The four bytes of an address as it lies in memory.
#define VEKT_RDMA_BYTES(wire)                                                                 \
  reinterpret_cast<const uint8_t*>(&(wire))[0], reinterpret_cast<const uint8_t*>(&(wire))[1], \
      reinterpret_cast<const uint8_t*>(&(wire))[2], reinterpret_cast<const uint8_t*>(&(wire))[3]

void Refuse(rdma_cm_id* id) {
  _rdma_reject(id, nullptr, 0);
  RdmaDestroyId(id);
}

// A request that failed past admission: it is rejected, and the record gives back all it took.
// A queue pair that never connected completes none of its posted receives, so they are taken back
// here, uncounted, rather than left for the poller to wait on.
void Abandon(RdmaServer* server, RdmaConn* conn, rdma_cm_id* id) {
  _rdma_reject(id, nullptr, 0);
  if (RdmaBufferPool* pool = conn->rdmaBufferPool) {
    const uint64_t posted = conn->credits;
    if (id->qp != nullptr && id->qp->qp_context != nullptr)
      static_cast<RdmaQpContext*>(id->qp->qp_context)->ouSends = 0;
    while (pool->holdQHead != 0) pool->putRdmaBuffer(pool->Buffer(pool->holdQHead));
    conn->totalSubmits -= posted;
    if (conn->dev != nullptr) conn->dev->totalSubmits -= posted;
    server->totalSubmits -= posted;
    conn->credits = 0;
    // The last buffer back put the pool, which was never attached, on the server's free list.
    conn->rdmaBufferPool = nullptr;
  }
  if (conn->mr != nullptr) {
    _ibv_dereg_mr(conn->mr);
    conn->mr = nullptr;
  }
  conn->ids[0] = nullptr;
  RdmaDestroyId(id);
  conn->epoch++;
  conn->state = RdmaConn::Unusable;
  OncRdmaPeerGone(conn);
}

// The record of a new peer: an anonymous binding with a placeholder socket, its endpoint, and the
// endpoint's first inbound connection on `device`. Null when the RPC server cannot take the peer.
RdmaConn* NewRecord(RdmaServer* server, RdmaDevice* device, uint32_t peer, uint16_t peerPort) {
  const int sock = MakeAboveStdio([] { return socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  if (sock < 0) {
    RdmaTrace(Err, "OncRdmaHandleConnectRequest no socket for the peer, errno %d", errno);
    return nullptr;
  }
  RpcConnection* rpcConn =
      g_OncRdmaRpc.createAnonConnection != nullptr
          ? g_OncRdmaRpc.createAnonConnection(sock, peer, server->rdmaPort, peerPort,
                                              server->serverId, server->iid)
          : nullptr;
  if (rpcConn == nullptr) {
    close(sock);
    RdmaTrace(Err, "OncRdmaHandleConnectRequest no RPC server %d of instance %d for the peer",
              server->serverId, server->iid);
    return nullptr;
  }
  RdmaTrace(Info, "Creating anon rdma iid:%d, serverId:%d", server->iid, server->serverId);
  RdmaEndPoint* ep = MakeRdmaEndPoint(server, rpcConn->binding_);
  RdmaConn* conn = &ep->inBoundConn[0];
  conn->Init(ep, rpcConn, peerPort, /*isSender=*/false);
  if (conn->conn == nullptr) return nullptr;
  conn->oncSock = sock;
  conn->SetDevice(device);
  return conn;
}

}  // namespace

void OncRdmaHandleConnectRequest(RdmaServer* server, rdma_cm_id* id) {
  id->context = nullptr;
  server->bufferArrived = OncRdmaDataArrived;
  sockaddr_in destination;
  memcpy(&destination, &id->route.addr.dst_addr, sizeof(destination));
  const uint32_t peerWire = destination.sin_addr.s_addr;
  // Kept as the library gives it, in network order: so it is traced, keyed and bound.
  const uint16_t peerPort = _rdma_get_dst_port(id);
  IpAddr local;
  local.CopyFrom(&id->route.addr.src_addr);
  sockaddr_in source;
  memcpy(&source, &id->route.addr.src_addr, sizeof(source));
  const uint32_t localWire = source.sin_addr.s_addr;
  RdmaTrace(Info,
            "OncRdmaHandleConnectRequest source:%u.%u.%u.%u:%u, peer:%u.%u.%u.%u:%u, cm_id: %llx",
            VEKT_RDMA_BYTES(localWire), static_cast<unsigned>(server->rdmaPort),
            VEKT_RDMA_BYTES(peerWire), static_cast<unsigned>(peerPort), Hex(id));

  if (!SubnetList::FromEnvironment().Admits(local)) {
    char text[64] = {};
    if (local.isValid()) {
      local.toString(text, sizeof(text));
    } else {
      snprintf(text, sizeof(text), "Invalid IP");
    }
    RdmaTrace(Err, "OncRdmaHandleConnectRequest rejects request on ip [%s]:%u not in VEKT_SUBNETS",
              text, static_cast<unsigned>(server->rdmaPort));
    return Refuse(id);
  }

  RdmaConn key;
  key.peerInfo.set_ipaddr(ntohl(peerWire));
  key.peerInfo.set_rdmaport(peerPort);
  key.peerInfo.set_hostid(0);
  RdmaConnHashTable* table = rdmaConnHashTable[server->iid][server->serverId];
  RdmaConn* conn = table != nullptr ? table->Find(key) : nullptr;
  if (conn != nullptr && conn->state == RdmaConn::Connected) {
    RdmaTrace(Err,
              "OncRdmaHandleConnectRequest rejects request on ip %u.%u.%u.%u:%u connection "
              "already in hash",
              VEKT_RDMA_BYTES(localWire), static_cast<unsigned>(server->rdmaPort));
    return Refuse(id);
  }
  if (conn == nullptr) {
    RdmaDevice* device = RdmaDeviceForId(server, id);
    if (device == nullptr) {
      RdmaTrace(Err, "Listener device not found");
      return Refuse(id);
    }
    conn = NewRecord(server, device, ntohl(peerWire), peerPort);
    if (conn == nullptr) return Refuse(id);
  }
  RdmaDevice* device = conn->dev;

  conn->epoch++;
  // The device's completion queue and channel are not recorded on the id: destroying the id's
  // queue pair would take them down with it.
  if (const int ret = _rdma_create_qp(id, device->pd, device->qp_init_attr); ret != 0) {
    RdmaTrace(Err, "QP creation failed :%d errorno:%d ", ret, errno);
    return Abandon(server, conn, id);
  }
  // Its context counts what is posted on it, receives too: the id goes only once the last of them
  // has completed, so that no completion still in the queue names a destroyed id.
  AllocateQpContext(id);
  conn->myInfo.set_ipaddr(device->ip);
  conn->myInfo.set_rdmaport(server->rdmaPort);
  conn->myInfo.set_devid(device->devId);
  conn->myInfo.set_sessionid(static_cast<uint32_t>(++server->oncRdmaSessionId));
  conn->myInfo.set_hostid(server->hostId);
  conn->peerInfo.set_ipaddr(ntohl(peerWire));
  conn->peerInfo.set_rdmaport(peerPort);
  conn->peerInfo.set_hostid(0);
  conn->ids[0] = id;
  conn->credits = 0;

  RdmaBufferPool* pool = server->pools.GetRdmaBufferPool(server);
  conn->rdmaBufferPool = pool;
  if (pool == nullptr) {
    RdmaTrace(Err, "Failed to allocate rdmaBufferPool, ONC to recieve requests");
    return Abandon(server, conn, id);
  }
  uint8_t* base = pool->getPoolBaseAddress();
  conn->mr = _ibv_reg_mr(device->pd, base, pool->getPoolSize(),
                         IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ);
  if (conn->mr == nullptr) {
    RdmaTrace(Err, "Failed to register mr for rdmaBufferPool addr:%llx", Hex(base));
    return Abandon(server, conn, id);
  }
  RdmaTrace(Debug, "DevId %d rq buffer pool mrBase :%llx, mrSize:%zu, mr:%llx,key:%u\n",
            static_cast<int>(device->devId), Hex(base), static_cast<size_t>(pool->getPoolSize()),
            Hex(conn->mr), conn->mr->lkey);
  if (OncRdmaPublishCreditsN(conn, server, kOncRdmaInitialCredits) != 0) {
    return Abandon(server, conn, id);
  }

  id->context = &conn->idOwner;
  rdma_conn_param param{};
  param.responder_resources = 1;
  param.initiator_depth = 1;
  if (_rdma_accept(id, &param) != 0) {
    RdmaTrace(Err, "rdma_accept statechange failed\n");
    return Abandon(server, conn, id);
  }
  ServerStats(server->iid)->rpc.rdma.numConnects++;
  conn->state = RdmaConn::Connected;
  pool->attached = true;
}

void OncRdmaPeerGone(RdmaConn* conn) {
  if (conn->oncGone) return;
  conn->oncGone = true;
  const RdmaServer* server = conn->ep->rdmaServer;
  if (conn->oncSock >= 0) {
    if (g_OncRdmaRpc.releaseAnonConnection != nullptr) {
      g_OncRdmaRpc.releaseAnonConnection(conn->oncSock, server->serverId, server->iid);
    } else {
      close(conn->oncSock);
    }
    conn->oncSock = -1;
  }
  if (conn->conn != nullptr) conn->DeInit();
  OncRdmaFreeIfDone(conn);
}

void OncRdmaDisconnected(RdmaConn* conn) {
  conn->RdmaDisconnect();
  OncRdmaPeerGone(conn);
}

void OncRdmaFreeIfDone(RdmaConn* conn) {
  // The receives still posted when the peer went come back one by one, flushed; each still names
  // the record.
  if (!conn->oncGone || conn->oncCalls != 0 || conn->credits != 0) return;
  RdmaTrace(Debug, "ONC peer record %llx and its endpoint go", Hex(conn));
  DestroyRdmaEndPoint(conn->ep);
}

int OncRdmaPublishOneCredit(RdmaConn* conn, RdmaServer* server) {
  rdma_cm_id* id = conn->ids[0];
  RdmaBufferPool* pool = conn->rdmaBufferPool;
  RdmaBuffer* buffer =
      pool != nullptr && id != nullptr && conn->mr != nullptr ? pool->getRdmaBuffer() : nullptr;
  if (buffer == nullptr) {
    RdmaTrace(Err, "RdmaServer iid:%d qid:%d cm_id:%llx failed to get buffer from pool",
              server->iid, static_cast<int>(server->qid), Hex(id));
    return -1;
  }
  buffer->rdmaServer = server;
  buffer->rdmaConn = conn;
  buffer->epoch = conn->epoch;
  buffer->wrId.Init();
  buffer->wrId.wrIdType = RdmaBuf;
  buffer->wrId.ptr = buffer;
  buffer->wrId.startTime = GlobalDispatch::CurrentTimeMillis();
  buffer->wrId.cmId = id;
  buffer->wrId.requests = 0;
  ibv_sge sge{reinterpret_cast<uintptr_t>(buffer->data), buffer->size, conn->mr->lkey};
  buffer->wr = ibv_recv_wr{};
  buffer->wr.wr_id = buffer->wrId.AsWrId();
  buffer->wr.sg_list = &sge;
  buffer->wr.num_sge = 1;
  RdmaTrace(Debug, "RdmaServer iid:%d qid:%d cm_id:%llx posting rdmaBuf:%llx in rq", server->iid,
            static_cast<int>(server->qid), Hex(id), Hex(buffer));
  if (ibv_post_recv(id->qp, &buffer->wr, &buffer->wrId.bad_recv_wr) != 0) {
    RdmaTrace(Debug, "RdmaServer iid:%d qid:%d cm_id:%llx Fail to post rdmaBuf:%llx", server->iid,
              static_cast<int>(server->qid), Hex(id), Hex(buffer));
    return -1;
  }
  buffer->wr.sg_list = nullptr;  // The entry was this frame's; the device took a copy.
  if (auto* context = static_cast<RdmaQpContext*>(id->qp->qp_context)) context->ouSends++;
  conn->totalSubmits++;
  if (conn->dev != nullptr) conn->dev->totalSubmits++;
  server->totalSubmits++;
  conn->credits++;
  server->SchedulePollDataEventCb();
  return 0;
}

int OncRdmaPublishCreditsN(RdmaConn* conn, RdmaServer* server, int n) {
  for (int i = 0; i < n; i++) {
    if (OncRdmaPublishOneCredit(conn, server) != 0) return -1;
  }
  return 0;
}

}  // namespace vekt::fs
