// Completion polling and dispatch: every completion of every device of a server, found by polling
// on the server's queue and handed to the owner named by its wr_id.
#include <infiniband/verbs.h>
#include <rdma/rdma_cma.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "base/check.h"
#include "base/stats.h"
#include "dispatch/dispatch.h"
#include "rdma/connection/rdma_conn.h"
#include "rdma/endpoint/rdma_endpoint.h"
#include "rdma/server/quiesce.h"
#include "rdma/server/rdma_server.h"
#include "rdma/trace/rdma_trace.h"
#include "rdma/verbs/verbs_table.h"
#include "rdma/work/work_areas.h"

namespace vekt::fs {
namespace {

constexpr int kPollEntries = 8192;  // A whole completion queue.
constexpr long kIdlePauseNanos = 10'000;
// Runs that find nothing, pausing between them, before the poller arms the queues and stops.
constexpr uint32_t kEmptyPollsBeforeArming = 100;

// Counts bytes that moved into the instance's statistics, the endpoint and the server.
void CountBytes(bool received, uint64_t bytes, int iid, RdmaEndPoint* ep, RdmaServer* server) {
  RdmaStats& stats = ServerStats(iid)->rpc.rdma;
  if (received) {
    stats.bytesRecd += bytes;
    if (ep != nullptr) ep->CountBytes(true, bytes);
    if (server != nullptr) server->inBytes += bytes;
  } else {
    stats.bytesSent += bytes;
    if (ep != nullptr) ep->CountBytes(false, bytes);
    if (server != nullptr) server->outBytes += bytes;
  }
}

// Without a receiver for arrived requests, a filled buffer goes straight back to its pool.
void GiveBufferBack(void* arg, int) {
  auto* buffer = static_cast<RdmaBuffer*>(arg);
  buffer->rdmaBufferPool->putRdmaBuffer(buffer);
}

void Pause() {
  timespec left{0, kIdlePauseNanos};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

void RdmaServer::SchedulePollDataEventCb() {
  // New work: the poller looks for its completion a while before it waits for an event.
  emptyPolls = 0;
  if (!canSchedulePollDataEventCb || pollStop != nullptr) return;
  canSchedulePollDataEventCb = false;
  GlobalDispatch::ExecuteAt(qid, PollDataEventCb, this, 0, 0, &rdmaEventThrWA);
}

namespace {

// Drains every device's completion queue once, handing each completion to its owner; false when
// no device returned anything.
bool PollOnce(RdmaServer* server) {
  ibv_wc completions[kPollEntries];
  long long emptycount = 0;
  bool allEmpty = true;
  for (uint32_t d = 0; d < server->numIps && d < kMaxRdmaDevices; d++) {
    RdmaDevice& device = server->dev[d];
    if (device.cq == nullptr) continue;
    const int n = ibv_poll_cq(device.cq, kPollEntries, completions);
    if (n != 0) allEmpty = false;
    for (int i = 0; i < n; i++) {
      const ibv_wc& wc = completions[i];
      if (wc.wr_id == 0) {
        RdmaTrace(Debug, "ibv_poll_cq port %d vendor_err %d status %d opcode %d",
                  static_cast<int>(server->rdmaPort), static_cast<int>(wc.vendor_err),
                  static_cast<int>(wc.status), static_cast<int>(wc.opcode));
        emptycount++;
        continue;
      }
      server->totalCompletions++;
      device.totalCompletions++;
      const RdmaWrId* wrId = RdmaWrId::FromWrId(wc.wr_id);
      // The owner may be gone once its callback is queued.
      rdma_cm_id* cmId = wrId->cmId;
      const uint32_t requests = wrId->requests;
      // A completion that failed is an error; the others are traced for debugging.
      RdmaTraceAt(wc.status == IBV_WC_SUCCESS ? TraceLevel::Debug : TraceLevel::Err,
                  "ibv_poll_cq port %d received completion for 0x%llx on completion queue "
                  "0x%llx qid %d emptycount %lld vendor_err %d status %d opcode %d "
                  "totalCompletions %llxbyte_len %u wa %llx cmId %llx",
                  static_cast<int>(server->rdmaPort), static_cast<unsigned long long>(wc.wr_id),
                  Hex(device.cq), static_cast<int>(server->qid), emptycount,
                  static_cast<int>(wc.vendor_err), static_cast<int>(wc.status),
                  static_cast<int>(wc.opcode),
                  static_cast<unsigned long long>(server->totalCompletions), wc.byte_len,
                  Hex(wrId->ptr), Hex(cmId));
      RdmaServer::DispatchRdmaEvent(&wc);
      // The last completion of a disconnected queue pair releases its id.
      if (cmId != nullptr && cmId->qp != nullptr) {
        if (auto* context = static_cast<RdmaQpContext*>(cmId->qp->qp_context)) {
          if (context->ouSends > 0) context->ouSends--;
          context->sendSlots -= std::min(context->sendSlots, requests);
          if (context->ouSends == 0 && context->isDisconnected) {
            std::erase(server->idsDraining, cmId);
            RdmaDestroyId(cmId);
          }
        }
      }
    }
  }
  return !allEmpty;
}

// Arms every device's completion queue for its next completion. The caller polls once more
// afterwards: a completion that came before the arm raises no event.
bool ArmCompletionQueues(RdmaServer* server) {
  for (uint32_t d = 0; d < server->numIps && d < kMaxRdmaDevices; d++) {
    RdmaDevice& device = server->dev[d];
    if (device.cq == nullptr) continue;
    if (device.ch == nullptr || ibv_req_notify_cq(device.cq, 0) != 0) return false;
  }
  return true;
}

// The listener took an event of an armed queue: the poller runs again.
void WakePoller(void* arg, int) {
  auto* server = static_cast<RdmaServer*>(arg);
  server->cqWait.store(RdmaServer::kCqPolling);
  server->emptyPolls = 0;
  server->SchedulePollDataEventCb();
}

}  // namespace

void RdmaServer::PollDataEventCb(void* arg, int) {
  auto* server = static_cast<RdmaServer*>(arg);
  bool found = PollOnce(server);
  server->canSchedulePollDataEventCb = true;
  if (server->pollStop != nullptr) return server->pollStop->Signal();
  if (server->totalSubmits == server->totalCompletions) return;
  server->emptyPolls = found ? 0 : server->emptyPolls + 1;
  if (server->emptyPolls >= kEmptyPollsBeforeArming) {
    // Work is posted that may not complete for a long time, such as the receives of an idle ONC
    // connection: rather than spin, wait for the device to say that something completed.
    int polling = kCqPolling;
    const bool waits =
        (server->cqWait.compare_exchange_strong(polling, kCqArmed) || polling == kCqArmed) &&
        ArmCompletionQueues(server);
    found = PollOnce(server);
    if (server->totalSubmits == server->totalCompletions) return;
    if (waits && !found) return;
    server->emptyPolls = 0;
  }
  if (!found) Pause();
  // Queued again as it was, without counting as new work.
  server->canSchedulePollDataEventCb = false;
  GlobalDispatch::ExecuteAt(server->qid, PollDataEventCb, server, 0, 0, &server->rdmaEventThrWA);
}

void RdmaServer::TakeCompletionEvents() {
  bool woken = false;
  for (uint32_t d = 0; d < numIps && d < kMaxRdmaDevices; d++) {
    ibv_comp_channel* channel = dev[d].ch;
    if (channel == nullptr || dev[d].cq == nullptr) continue;
    ibv_cq* cq = nullptr;
    void* context = nullptr;
    while (_ibv_get_cq_event(channel, &cq, &context) == 0) {
      _ibv_ack_cq_events(cq, 1);
      woken = true;
    }
  }
  int armed = kCqArmed;
  if (woken && cqWait.compare_exchange_strong(armed, kCqWaking)) {
    GlobalDispatch::ExecuteAt(qid, WakePoller, this, 0, 0, &cqWakeWA);
  }
}

void RdmaServer::DispatchRdmaEvent(const ibv_wc* wc) {
  const RdmaWrId* wrId = RdmaWrId::FromWrId(wc->wr_id);
  const bool ok = wc->status == IBV_WC_SUCCESS;
  const int status = static_cast<int>(wc->status);
  switch (wrId->wrIdType) {
    case RdmaBuf: {
      auto* buffer = static_cast<RdmaBuffer*>(wrId->ptr);
      RdmaServer* server = buffer->rdmaServer;
      RdmaConn* conn = buffer->rdmaConn;
      if (ok)
        CountBytes(true, wc->byte_len, server->iid, conn != nullptr ? conn->ep : nullptr, server);
      buffer->dataLen = wc->byte_len;
      if (conn != nullptr) conn->totalCompletions++;
      CallbackFunc* arrived =
          server->bufferArrived != nullptr ? server->bufferArrived : GiveBufferBack;
      GlobalDispatch::ExecuteAt(server->qid, arrived, buffer, status, 0, &buffer->globalWA);
      return;
    }
    case RdmaWa: {
      auto* wa = static_cast<RdmaWA*>(wrId->ptr);
      const uint32_t nvec = wa->nvec < RdmaWA::kMaxSegments ? wa->nvec : RdmaWA::kMaxSegments;
      if (ok) {
        for (uint32_t i = 0; i < nvec; i++) {
          RdmaTrace(Debug, "wa local addr %llx remote addr %llx local len %ldremote len %ld",
                    Hex(wa->localAddr[i].iov_base), Hex(wa->remoteAddr[i].iov_base),
                    static_cast<long>(wa->localAddr[i].iov_len),
                    static_cast<long>(wa->remoteAddr[i].iov_len));
        }
      }
      wa->dbgInfo.Record();
      wa->globalWA.childDbgInfo.Clear();
      if (ok) {
        uint64_t bytes = 0;
        for (uint32_t i = 0; i < nvec; i++) bytes += wa->localAddr[i].iov_len;
        switch (wa->opType) {
          case Read:
            CountBytes(true, bytes, wa->iid, wa->ep, wa->rdmaServer);
            break;
          case Write:
            CountBytes(false, bytes, wa->iid, wa->ep, wa->rdmaServer);
            break;
          case PostSend:
            CountBytes(false, wa->numBytes, wa->iid, wa->ep, wa->rdmaServer);
            break;
          default:
            RdmaTrace(Err, "Invalid optype:%d", static_cast<int>(wa->opType));
            break;
        }
      }
      if (wa->rdmaConn != nullptr) wa->rdmaConn->totalCompletions++;
      // Its send-queue slots free up once this poll has counted them.
      if (wa->ep != nullptr) wa->ep->RetryStalledSoon();
      const int err = ok ? 0 : (wa->isRdmaOnc ? status : EAGAIN);
      GlobalDispatch::ExecuteAt(wa->srcCpuQid, wa->cb, wa->cbarg, err, 0, &wa->globalWA);
      return;
    }
    case RdmaSubWa: {
      auto* piece = static_cast<RdmaSubWA*>(wrId->ptr);
      RdmaWA* wa = piece->pRdmaWa;
      if (ok) CountBytes(piece->opType == Read, piece->numBytes, wa->iid, wa->ep, wa->rdmaServer);
      if (wa->rdmaConn != nullptr) wa->rdmaConn->totalCompletions++;
      if (wa->ep != nullptr) wa->ep->RetryStalledSoon();
      GlobalDispatch::ExecuteAt(piece->qid, piece->cb, piece->cbarg, status, 0, &piece->globalWA);
      return;
    }
    case RdmaNone:
      break;
  }
  VEKT_CHECK(!"completion without a known owner");
}

}  // namespace vekt::fs
