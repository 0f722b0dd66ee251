#include "rdma/connection/rdma_conn.h"

#include <infiniband/verbs.h>
#include <rdma/rdma_cma.h>

#include <atomic>
#include <cstdio>

#include "base/clock.h"
#include "base/stats.h"
#include "dispatch/dispatch.h"
#include "rdma/endpoint/rdma_endpoint.h"
#include "rdma/server/rdma_server.h"
#include "rdma/trace/rdma_trace.h"
#include "rdma/verbs/verbs_table.h"
#include "rdma/work/work_areas.h"
#include "rpc/binding/binding.h"
#include "rpc/binding/connection.h"

namespace vekt::fs {

RdmaConn* ConnOwning(const rdma_cm_id* id) {
  const auto* tag = id != nullptr ? static_cast<const RdmaIdOwner*>(id->context) : nullptr;
  if (tag == nullptr || tag->kind != RdmaIdOwner::Conn) return nullptr;
  auto* conn = static_cast<RdmaConn*>(tag->owner);
  return conn->ids[0] == id ? conn : nullptr;
}

RdmaWA* ConnectWAOwning(const rdma_cm_id* id) {
  const auto* tag = id != nullptr ? static_cast<const RdmaIdOwner*>(id->context) : nullptr;
  if (tag == nullptr || tag->kind != RdmaIdOwner::ConnectWA) return nullptr;
  auto* wa = static_cast<RdmaWA*>(tag->owner);
  return wa->id == id ? wa : nullptr;
}

void RdmaDestroyId(rdma_cm_id* id) {
  int iid = 0;
  const CpuQid myQid = GlobalDispatch::GetMyQid(&iid);
  if (id == nullptr) return;
  id->context = nullptr;
  _rdma_disconnect(id);
  auto* wa = RdmaFreeIdWA::Allocate();
  wa->Init();
  wa->id = id;
  wa->cb = FreeRdmaFreeIdWA;
  wa->cbarg = wa;
  wa->iid = iid;
  wa->cpuQid = static_cast<uint16_t>(myQid);
  GlobalDispatch::ExecuteAt(CpuQ_RdmaFreen, RdmaFreeIdResource, wa, 0, 0, &wa->globalWA);
}

void RdmaFreeIdResource(void* arg, int) {
  auto* wa = static_cast<RdmaFreeIdWA*>(arg);
  RdmaTrace(Debug, "RdmaFreeIdResource: is %llx", Hex(wa->id));
  RdmaDestroyIdNow(wa->id);
  GlobalDispatch::ExecuteAt(wa->cpuQid, wa->cb, wa->cbarg, 0, 0, &wa->globalWA);
}

void RdmaDestroyIdNow(rdma_cm_id* id) {
  if (ibv_qp* qp = id->qp) {
    if (auto* context = static_cast<RdmaQpContext*>(qp->qp_context)) {
      RdmaTrace(Debug, "RdmaFreeIdResource: qp_num %d ouSends %d, isDisconnected %d",
                static_cast<int>(qp->qp_num), static_cast<int>(context->ouSends),
                static_cast<int>(context->isDisconnected));
      delete context;
      qp->qp_context = nullptr;
    }
    _rdma_destroy_qp(id);
  }
  _rdma_destroy_id(id);
}

void FreeRdmaFreeIdWA(void* arg, int) { RdmaFreeIdWA::Free(static_cast<RdmaFreeIdWA*>(arg)); }

int RdmaConn::PostSend(rdma_cm_id* id, ibv_send_wr* first, RdmaWrId* wrId, uint32_t requests) {
  wrId->startTime = CurrentTimeMillis();
  wrId->cmId = id;
  wrId->requests = requests;
  ibv_send_wr* bad = nullptr;
  const int err = ibv_post_send(id->qp, first, &bad);
  if (err != 0) return err;
  if (auto* context = static_cast<RdmaQpContext*>(id->qp->qp_context)) {
    context->ouSends++;
    context->sendSlots += requests;
  }
  RdmaServer* server = ep->rdmaServer;
  totalSubmits++;
  if (dev != nullptr) dev->totalSubmits++;
  server->totalSubmits++;
  server->SchedulePollDataEventCb();
  return 0;
}

bool RdmaConn::SendQueueHasRoom(const rdma_cm_id* id, uint32_t requests) const {
  const auto* context = static_cast<const RdmaQpContext*>(id->qp->qp_context);
  if (context == nullptr || dev == nullptr || dev->qp_init_attr == nullptr) return true;
  // A chain longer than the whole queue goes out alone, and the device decides.
  return context->sendSlots == 0 ||
         context->sendSlots + requests <= dev->qp_init_attr->cap.max_send_wr;
}

void RdmaConn::Init(RdmaEndPoint* endpoint, RpcConnection* connection, uint16_t port,
                    bool isSender) {
  ep = endpoint;
  map = nullptr;
  mr = nullptr;
  rdmaBufferPool = nullptr;
  conn = connection;
  enableSessionIdCheck = false;
  sender = isSender;
  myInfo.Clear();
  peerInfo.Clear();
  peerMemInfo.Clear();
  peerSessionIdFromRpc = 0;
  const IpAddr& address = connection->ip_;
  if (address.has_ipv4()) {
    peerInfo.set_ipaddr(address.ipv4());
  } else if (address.has_ipv6()) {
    address.toIpAddrMsg(peerInfo.mutable_hostipaddr());
  } else {
    RdmaTrace(Err, "Missing RPC binding IP address");
    return;
  }
  const uint64_t peerId = connection->binding_ != nullptr ? connection->binding_->peerId() : 0;
  peerInfo.set_rdmaport(port);
  peerInfo.set_hostid(peerId);
  state = Disconnect;
  ids[0] = ids[1] = nullptr;
  numReaders = numWriters = nextReadConn = nextWriteConn = 0;
  peerHasRkey = false;
  countedConnected = false;
  epoch = totalSubmits = totalCompletions = 0;
  credits = 0;
  const RdmaServer& server = *ep->rdmaServer;
  RdmaConnHashTable* table = rdmaConnHashTable[server.iid][server.serverId];
  RdmaConnHashTable* list = rdmaListConnHashTable[server.iid][server.serverId];
  if (table == nullptr || list == nullptr) return;
  // A second binding to a peer that one binding of the server already serves gets no RDMA.
  if (table->Find(*this) != nullptr) return DeInit();
  if (!sender) {
    table->Insert(this);
    char text[64];
    if (address.has_ipv4()) {
      const uint32_t ip = address.ipv4();
      snprintf(text, sizeof(text), "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff,
               ip & 0xff);
    } else {
      address.toString(text, sizeof(text));
    }
    RdmaTrace(Debug, "Init rpcconn ip %s port %u", text, static_cast<unsigned>(port));
    RdmaTrace(Debug,
              "Insert rpcconn 0x%llx rdmaconn 0x%llx hostid 0x%llx to rdmaConnHashTable[%d][%d]",
              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(connection)),
              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)),
              static_cast<unsigned long long>(peerId), server.iid, server.serverId);
  }
  list->Insert(this);
}

void RdmaConn::SetDevice(RdmaDevice* device) {
  dev = device;
  map = nullptr;
  myInfo.set_devid(device->devId);
  for (MemoryMap& candidate : ep->rdmaServer->mr.maps) {
    if (candidate.pd != nullptr && candidate.devId == device->devId) {
      map = &candidate;
      break;
    }
  }
}

bool RdmaConn::SetDevice(uint32_t ip) {
  for (RdmaDevice& device : ep->rdmaServer->dev) {
    if (device.pd != nullptr && device.ip == ip) {
      SetDevice(&device);
      return true;
    }
  }
  return false;
}

void RdmaConn::DeInit() {
  RpcConnection* served = conn;
  conn = nullptr;
  if (ep == nullptr || ep->rdmaServer == nullptr) return;
  const RdmaServer& server = *ep->rdmaServer;
  if (RdmaConnHashTable* table = rdmaConnHashTable[server.iid][server.serverId];
      table != nullptr && table->Find(*this) == this && table->Remove(this)) {
    const uint32_t ip = peerInfo.ipaddr();
    RdmaTrace(Debug,
              "removing conn 0x%llx %u.%u.%u.%u:%u hostid 0x%llx from "
              "rdmaConnHashTable[%d][%d]",
              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(served)), ip >> 24,
              (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff, peerInfo.rdmaport(),
              static_cast<unsigned long long>(peerInfo.hostid()), server.iid, server.serverId);
  }
  // Outbound connections are listed too, so each takes its own entry out; a slot filled again
  // enters it afresh.
  if (RdmaConnHashTable* list = rdmaListConnHashTable[server.iid][server.serverId])
    list->Remove(this);
}

void RdmaConn::Release() {
  if (mr != nullptr) {
    _ibv_dereg_mr(mr);
    mr = nullptr;
  }
  if (rdma_cm_id* id = ids[0]) {
    if (ibv_qp* qp = id->qp) {
      delete static_cast<RdmaQpContext*>(qp->qp_context);
      qp->qp_context = nullptr;
      _rdma_destroy_qp(id);
    }
    _rdma_destroy_id(id);
    ids[0] = nullptr;
  }
  if (RdmaBufferPool* pool = rdmaBufferPool) {
    pool->attached = false;
    if (pool->isAllRdmaBuffersFreed() && pool->table != nullptr)
      pool->table->PutRdmaBufferPool(pool);
    rdmaBufferPool = nullptr;
  }
}

void RdmaConn::CountAsUsable() {
  if (countedConnected) return;
  std::atomic_ref(ep->info.connected).fetch_add(1, std::memory_order_release);
  countedConnected = true;
}

void RdmaConn::RdmaDisconnect() {
  if (conn == nullptr || ep == nullptr || state == Disconnect) return;
  RdmaServer* server = ep->rdmaServer;
  if (mr != nullptr) {
    _ibv_dereg_mr(mr);
    mr = nullptr;
  }
  numReaders = numWriters = 0;
  // Only a connection that raised the count lowers it.
  if (countedConnected) {
    // Only this queue changes the count, so the test and the change need not be one step.
    std::atomic_ref connected(ep->info.connected);
    if (connected.load(std::memory_order_relaxed) > 0)
      connected.fetch_sub(1, std::memory_order_release);
    countedConnected = false;
  }
  peerHasRkey = false;
  if (rdma_cm_id* id = ids[0]) {
    _rdma_disconnect(id);
    ServerStats(server->iid)->rpc.rdma.numDisconnects++;
    server->numDisconnects++;
    auto* context = id->qp != nullptr ? static_cast<RdmaQpContext*>(id->qp->qp_context) : nullptr;
    if (context != nullptr) context->isDisconnected = true;
    // With posts outstanding, the completion of the last one releases the id; until then the
    // server keeps it, for a teardown that comes first.
    if (context == nullptr || context->ouSends == 0) {
      RdmaDestroyId(id);
    } else {
      server->idsDraining.push_back(id);
    }
    ids[0] = nullptr;
  }
  epoch++;
  state = Disconnect;
  if (RdmaBufferPool* pool = rdmaBufferPool) {
    pool->attached = false;
    if (pool->isAllRdmaBuffersFreed() && pool->table != nullptr)
      pool->table->PutRdmaBufferPool(pool);
    rdmaBufferPool = nullptr;
  }
  enableSessionIdCheck = true;
  conn->rdmaConnectTried_ = false;
}

}  // namespace vekt::fs
