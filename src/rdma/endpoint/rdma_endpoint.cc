#include "rdma/endpoint/rdma_endpoint.h"

#include "base/cpu_queue.h"
#include "dispatch/dispatch.h"
#include "rdma/memory/memory_region.h"
#include "rdma/work/work_areas.h"
#include "trace/trace.h"

namespace vekt::fs {

RdmaEndPoint::RdmaEndPoint(RdmaServer* server, RpcBinding* rpcBinding)
    : rdmaServer(server), binding(rpcBinding) {
  for (RdmaConn& conn : outBoundConn) conn.ep = this;
  for (RdmaConn& conn : inBoundConn) conn.ep = this;
}

RdmaWA* RdmaEndPoint::Enqueue(RdmaWA* wa, CallbackFunc* resume) {
  if (wa == waitersHead) return wa;
  wa->waiterCb = resume;
  wa->nextWaiter = nullptr;
  if (waitersTail == nullptr) {
    waitersHead = waitersTail = wa;
  } else {
    waitersTail->nextWaiter = wa;
    waitersTail = wa;
  }
  return wa;
}

RdmaWA* RdmaEndPoint::Dequeue() {
  RdmaWA* head = waitersHead;
  if (head == nullptr) {
    waitersTail = nullptr;
    return nullptr;
  }
  waitersHead = head->nextWaiter;
  if (waitersHead == nullptr) waitersTail = nullptr;
  head->nextWaiter = nullptr;
  return head;
}

void RdmaEndPoint::ResumeNextWaiter() {
  RdmaWA* next = Dequeue();
  if (next == nullptr || next->waiterCb == nullptr) return;
  if (IsStackDeep()) {
    GlobalDispatch::ExecuteAt(next->qid, next->waiterCb, next, 0, 0, &next->globalWA);
  } else {
    next->waiterCb(next, 0);
  }
}

int RdmaEndPoint::Waiters() const {
  int count = 0;
  for (const RdmaWA* wa = waitersHead; wa != nullptr; wa = wa->nextWaiter) count++;
  return count;
}

void RdmaEndPoint::SetRdmaConnectInfo(RdmaConn* rdmaConn) {
  {
    std::lock_guard lock(rdmaAccessLock);
    RdmaConnectInfo* entry = nullptr;
    for (RdmaConnectInfo& info : *rdmaAccessInfo.mutable_rci()) {
      if (info.ipaddr() == rdmaConn->myInfo.ipaddr()) {
        entry = &info;
        break;
      }
    }
    if (entry == nullptr) entry = rdmaAccessInfo.add_rci();
    sendAccessInfo = kSendAccessInfo;
    *entry = rdmaConn->myInfo;
  }
  rdmaConn->state = RdmaConn::Connected;
  if (rdmaConn->peerHasRkey && !rdmaConn->countedConnected) {
    info.connected++;
    rdmaConn->countedConnected = true;
  }
}

RdmaConn* RdmaEndPoint::RdmaConnForOp(const char* op, RdmaWA* wa) {
  RdmaConn* chosen = nullptr;
  for (RdmaConn& candidate : inBoundConn) {
    if (candidate.conn == nullptr || candidate.state != RdmaConn::Connected) continue;
    if (candidate.map == nullptr || candidate.map->curr == nullptr) {
      VEKT_TRACE(RDMA, Debug, "%s on %llx failed with map %llx map->curr %llx", op,
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&candidate)),
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(candidate.map)),
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(
                     candidate.map != nullptr ? candidate.map->curr : nullptr)));
      continue;
    }
    if (candidate.enableSessionIdCheck && candidate.peerInfo.has_sessionid() &&
        candidate.peerSessionIdFromRpc < candidate.peerInfo.sessionid()) {
      VEKT_TRACE(RDMA, Debug, "%s failed due to rdma session %u > %u from rpc", op,
                 candidate.peerInfo.sessionid(), candidate.peerSessionIdFromRpc);
      continue;
    }
    if (chosen == nullptr || candidate.totalSubmits < chosen->totalSubmits) chosen = &candidate;
  }
  wa->rdmaConn = chosen;
  if (chosen == nullptr) VEKT_TRACE(RDMA, Err, "%s failed with Rdma Conn not found", op);
  return chosen;
}

void RdmaEndPoint::RdmaDisconnect() {
  for (RdmaConn& conn : outBoundConn) {
    if (conn.conn != nullptr) conn.RdmaDisconnect();
  }
  for (RdmaConn& conn : inBoundConn) {
    if (conn.conn != nullptr) conn.RdmaDisconnect();
  }
}

}  // namespace vekt::fs
