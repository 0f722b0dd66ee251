/*
 * Runs the wait queue and the plain data transfers of one endpoint. A work area that ends in
 * RdmaEPModifyDone, or a transfer that has been posted, takes the next waiter off the queue and
 * resumes it. A read or write picks a connection, becomes a chain of requests and is posted; one
 * that finds no room moves to a second list of stalled transfers, which RetryStalled works off in
 * order. Both lists link through `nextWaiter`, so a work area can be on only one of them at a
 * time. Neither list has a lock: they rely on running on the server's queue.
 */
#include "rdma/endpoint/rdma_endpoint.h"

#include <infiniband/verbs.h>
#include <rdma/rdma_cma.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "base/cpu_queue.h"
#include "base/stats.h"
#include "dispatch/dispatch.h"
#include "rdma/memory/memory_region.h"
#include "rdma/server/rdma_server.h"
#include "rdma/trace/rdma_trace.h"
#include "rdma/work/work_areas.h"

namespace vekt::fs {

RdmaEndPoint::RdmaEndPoint(RdmaServer* server, RpcBinding* rpcBinding)
    : rdmaServer(server), binding(rpcBinding) {
  for (RdmaConn& conn : outBoundConn) conn.ep = this;
  for (RdmaConn& conn : inBoundConn) conn.ep = this;
}

RdmaEndPoint::~RdmaEndPoint() {
  for (RdmaConn* slots : {outBoundConn, inBoundConn}) {
    for (int i = 0; i < kSlots; i++) {
      // DeInit is only for slots that still serve an RPC connection and comes before Release,
      // which runs for all 32 connections, in use or not.
      if (slots[i].conn != nullptr) slots[i].DeInit();
      slots[i].Release();
    }
  }
}

RdmaEPInfo RdmaEndPoint::Info() {
  // The three loads are separate, so the result is not a picture of one instant. The counts order
  // nothing and can be relaxed; the acquire on `connected` lets a reader that sees a value stored
  // with release also see what was written before that store.
  return {.inBytes = std::atomic_ref(info.inBytes).load(std::memory_order_relaxed),
          .outBytes = std::atomic_ref(info.outBytes).load(std::memory_order_relaxed),
          .connected = std::atomic_ref(info.connected).load(std::memory_order_acquire)};
}

void RdmaEndPoint::CountBytes(bool received, uint64_t bytes) {
  std::atomic_ref(received ? info.inBytes : info.outBytes)
      .fetch_add(bytes, std::memory_order_relaxed);
}

RdmaWA* RdmaEndPoint::Enqueue(RdmaWA* wa, CallbackFunc* resume) {
  // Only the head may be passed again, and it keeps its present `waiterCb`. A work area further
  // back must not be: with A, B, C queued, adding B again would clear its link and drop C.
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
  // Enqueue tests the tail to tell an empty queue, so the tail has to go with the last waiter.
  if (waitersHead == nullptr) waitersTail = nullptr;
  head->nextWaiter = nullptr;
  return head;
}

namespace {

// Runs a waiter taken off its endpoint's queue: here while the stack allows, else from its queue.
void Resume(RdmaWA* next) {
  if (next == nullptr || next->waiterCb == nullptr) return;
  // A resumed waiter can end at once and resume the next from inside its own ending, so a long
  // queue would nest one set of frames per waiter.
  if (IsStackDeep()) {
    GlobalDispatch::ExecuteAt(next->qid, next->waiterCb, next, 0, 0, &next->globalWA);
  } else {
    next->waiterCb(next, 0);
  }
}

}  // namespace

void RdmaEPModifyDone(void* arg, int err) {
  auto* wa = static_cast<RdmaWA*>(arg);
  if (wa->opType == Connect && wa->connectInProgress && err != 0) {
    // Unusable lasts beyond this work area: a later Connect on the same connection is ended by
    // RdmaResolveAddr without a new attempt.
    if (wa->rdmaConn != nullptr) wa->rdmaConn->state = RdmaConn::Unusable;
    RdmaTrace(Err, "RdmaConnect failed with %d", err);
  }
  wa->dbgInfo.Record();
  // The next waiter is taken off before the callback is queued, because from then on the requester
  // may free `wa`, and its `ep` can no longer be read.
  RdmaWA* next = wa->ep != nullptr ? wa->ep->Dequeue() : nullptr;
  GlobalDispatch::ExecuteAt(wa->srcCpuQid, wa->cb, wa->cbarg, err, 0, &wa->globalWA);
  Resume(next);
}

void RdmaEndPoint::ResumeNextWaiter() { Resume(Dequeue()); }

void RdmaEndPoint::PrepareIbvSendWR(int opcode, ibv_send_wr* wrs, ibv_sge* sges, const RdmaWA* wa,
                                    const RdmaConn* conn) {
  // One local key serves all segments, so they must all lie in the region of `map->curr`. Neither
  // pointer is checked here; RdmaConnForOp passes over connections where one is null.
  const uint32_t lkey = conn->map->curr->lkey;
  const uint32_t rkey = conn->peerMemInfo.rkey();
  for (uint32_t i = 0; i < wa->nvec; i++) {
    sges[i] = {reinterpret_cast<uintptr_t>(wa->localAddr[i].iov_base),
               static_cast<uint32_t>(wa->localAddr[i].iov_len), lkey};
    ibv_send_wr& wr = wrs[i];
    wr = ibv_send_wr{};
    // With three segments, requests 0 and 1 link onward with id 0 and no signal, and request 2
    // ends the chain with the work area's id, so a successful chain gives one completion.
    const bool last = i + 1 == wa->nvec;
    wr.wr_id = last ? const_cast<RdmaWrId&>(wa->wrId).AsWrId() : 0;
    wr.next = last ? nullptr : &wrs[i + 1];
    wr.sg_list = &sges[i];
    wr.num_sge = 1;
    wr.opcode = static_cast<ibv_wr_opcode>(opcode);
    wr.send_flags = last ? IBV_SEND_SIGNALED : 0;
    wr.wr.rdma.remote_addr = reinterpret_cast<uintptr_t>(wa->remoteAddr[i].iov_base);
    wr.wr.rdma.rkey = rkey;
  }
}

void RdmaEndPoint::RdmaRead(RdmaWA* wa) {
  // Counted here and not in Transfer, so that retries of a stalled transfer do not count as new
  // calls.
  ServerStats(rdmaServer->iid)->rpc.rdma.callsMade++;
  Transfer(wa, /*read=*/true);
}

void RdmaEndPoint::RdmaWrite(RdmaWA* wa) {
  ServerStats(rdmaServer->iid)->rpc.rdma.callsMade++;
  Transfer(wa, /*read=*/false);
}

void RdmaEndPoint::Transfer(RdmaWA* wa, bool read) {
  const char* op = read ? "RdmaRead" : "RdmaWrite";
  // A stalled transfer comes back only as the head of the stalled list, which is how it is
  // recognised. It is unlinked first, so that every way out below starts with a work area that is
  // on no list.
  const bool retried = stalledHead == wa;
  if (retried) {
    stalledHead = wa->nextWaiter;
    if (stalledHead == nullptr) stalledTail = nullptr;
    wa->nextWaiter = nullptr;
  }
  int err = 0;
  // A local length is posted in 32 bits, and a work area holds at most its own segments.
  bool fits = wa->nvec >= 1 && wa->nvec <= RdmaWA::kMaxSegments;
  // Testing `fits` in the loop condition also keeps an `nvec` above kMaxSegments from indexing
  // past the array.
  for (uint32_t i = 0; fits && i < wa->nvec; i++) fits = wa->localAddr[i].iov_len <= UINT32_MAX;
  // Chosen anew on every try, since the connection picked before the stall may have gone or become
  // busier.
  RdmaConn* conn = fits ? RdmaConnForOp(op, wa) : nullptr;
  rdma_cm_id* id = nullptr;
  if (!fits) {
    err = EINVAL;
  } else if (conn == nullptr) {
    err = ESTALE;
  } else {
    const uint32_t index = read ? conn->nextReadConn : conn->nextWriteConn;
    id = conn->ids[index < 2 ? index : 0];
    if (id == nullptr || id->qp == nullptr) err = ESTALE;
  }
  if (err == 0) {
    // Transfers wait in order: a new one goes behind those already waiting for room, and a retried
    // one that still does not fit goes back to the front.
    if ((!retried && stalledHead != nullptr) || !conn->SendQueueHasRoom(id, wa->nvec)) {
      if (retried) {
        wa->nextWaiter = stalledHead;
        stalledHead = wa;
        if (stalledTail == nullptr) stalledTail = wa;
      } else {
        wa->nextWaiter = nullptr;
        if (stalledTail == nullptr) {
          stalledHead = stalledTail = wa;
        } else {
          stalledTail->nextWaiter = wa;
          stalledTail = wa;
        }
      }
      // The endpoint's next waiter is not resumed here; this transfer does that once a retry posts
      // or ends it.
      return;
    }
    // Both arrays live on this stack, so PostSend must be done with them when it returns.
    ibv_sge sges[RdmaWA::kMaxSegments];
    ibv_send_wr wrs[RdmaWA::kMaxSegments];
    PrepareIbvSendWR(read ? IBV_WR_RDMA_READ : IBV_WR_RDMA_WRITE, wrs, sges, wa, conn);
    err = conn->PostSend(id, wrs, &wa->wrId, wa->nvec);
    if (err == 0) return ResumeNextWaiter();
    conn->RdmaDisconnect();
  }
  wa->ep = this;
  RdmaTrace(Err, "%s failed", op);
  RdmaEPModifyDone(wa, err);
}

void RdmaEndPoint::RetryStalledSoon() {
  // There is a single `retryItem`, which must not be queued twice; the flag is cleared when the
  // retry starts to run, and from then on another can be queued.
  if (stalledHead == nullptr || retryQueued) return;
  retryQueued = true;
  GlobalDispatch::ExecuteAt(rdmaServer->qid, RetryStalled, this, 0, 0, &retryItem);
}

void RdmaEndPoint::RetryStalled(void* arg, int) {
  auto* self = static_cast<RdmaEndPoint*>(arg);
  self->retryQueued = false;
  // Each goes out if it fits now; the first that does not stays at the head.
  while (RdmaWA* wa = self->stalledHead) {
    self->Transfer(wa, wa->opType == Read);
    // Transfer puts one that does not fit back at the front, so an unchanged head means no
    // progress. With A, B and C stalled and room for the first two, A and B are posted and the
    // loop stops at C.
    if (self->stalledHead == wa) break;
  }
}

int RdmaEndPoint::Waiters() const {
  int count = 0;
  // Transfers stalled for send-queue room are on the other list and are not counted.
  for (const RdmaWA* wa = waitersHead; wa != nullptr; wa = wa->nextWaiter) count++;
  return count;
}

void RdmaEndPoint::SetRdmaConnectInfo(RdmaConn* rdmaConn) {
  {
    std::lock_guard lock(rdmaAccessLock);
    RdmaConnectInfo* entry = nullptr;
    // Entries are keyed by this side's address, so a reconnect replaces its old entry instead of
    // adding a second.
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
  // Connected alone is not enough for a transfer: its requests also need the peer's rkey.
  if (rdmaConn->peerHasRkey) rdmaConn->CountAsUsable();
}

RdmaConn* RdmaEndPoint::RdmaConnForOp(const char* op, RdmaWA* wa) {
  RdmaConn* chosen = nullptr;
  for (RdmaConn& candidate : inBoundConn) {
    if (candidate.conn == nullptr || candidate.state != RdmaConn::Connected) continue;
    if (candidate.map == nullptr || candidate.map->curr == nullptr) {
      RdmaTrace(Debug, "%s on %llx failed with map %llx map->curr %llx", op, Hex(&candidate),
                Hex(candidate.map), Hex(candidate.map != nullptr ? candidate.map->curr : nullptr));
      continue;
    }
    // A connection whose peer session is newer than the one RPC has reported is passed over: with
    // 5 here and 4 from RPC it is skipped, and from 5 on it qualifies.
    if (candidate.enableSessionIdCheck && candidate.peerInfo.has_sessionid() &&
        candidate.peerSessionIdFromRpc < candidate.peerInfo.sessionid()) {
      RdmaTrace(Debug, "%s failed due to rdma session %u > %u from rpc", op,
                candidate.peerInfo.sessionid(), candidate.peerSessionIdFromRpc);
      continue;
    }
    // Compares submits over the connection's count so far, not those outstanding. With 7, 3 and 3
    // the second is chosen, as the strict comparison keeps the earlier of equals.
    if (chosen == nullptr || candidate.totalSubmits < chosen->totalSubmits) chosen = &candidate;
  }
  wa->rdmaConn = chosen;
  if (chosen == nullptr) RdmaTrace(Err, "%s failed with Rdma Conn not found", op);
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
