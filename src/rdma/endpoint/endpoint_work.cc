// The work of an endpoint by operation type: adding, removing and connecting destinations,
// disconnecting, and handing transfers and the peer's access information to their steps.
#include <cerrno>

#include "dispatch/dispatch.h"
#include "rdma/endpoint/rdma_endpoint.h"
#include "rdma/server/rdma_server.h"
#include "rdma/server/setup_steps.h"
#include "rdma/trace/rdma_trace.h"
#include "rdma/work/work_areas.h"

namespace vekt::fs {
namespace {

constexpr uint64_t kRemoveRetryMillis = 10;

// A step the RPC-over-RDMA layer has not supplied.
bool Unserved(RdmaWA* wa) {
  RdmaEPModifyDone(wa, EOPNOTSUPP);
  return true;
}

// True in both branches, because the ending is handed over either way: Unserved ends the work area
// here, and a supplied step has to end it itself.
bool RunOnc(void (*step)(RdmaWA*), RdmaWA* wa) {
  if (step == nullptr) return Unserved(wa);
  step(wa);
  return true;
}

// A removal's next look, on its timer.
void LookAgain(void* arg, int err) {
  auto* wa = static_cast<RdmaWA*>(arg);
  // Taken off before the next look, which counts the removal again if the slot is still busy, so a
  // pending timer is counted once.
  if (RdmaServer* server = wa->ep->rdmaServer) server->removalsTimed--;
  RdmaEndPoint::RemoveDestination(wa, err);
}

}  // namespace

void RdmaEPModify(void* arg, int) {
  auto* wa = static_cast<RdmaWA*>(arg);
  RdmaEndPoint* ep = wa->ep;
  if (ep == nullptr) return RdmaEPModifyDone(wa, 0);
  // Joining the queue and then taking its head keeps arrival order: if A already waits when B
  // arrives, this call runs A and leaves B queued until a later call or ending takes it off. The
  // head cannot be null here, since the queue holds at least `wa`.
  ep->Enqueue(wa, RdmaEPModify);
  RdmaWA* head = ep->Dequeue();
  head->waiterCb = nullptr;
  // After true the work area must not be touched: its ending may already be on the way to the
  // requester's queue, where it can be freed.
  if (!ep->HandleRdmaWorkArea(head)) RdmaEPModifyDone(head, 0);
}

bool RdmaEndPoint::HandleRdmaWorkArea(RdmaWA* wa) {
  switch (wa->opType) {
    case AddConnection:
      AddDestination(wa->conn, wa->port);
      return false;
    case DeleteConnection:
      RemoveDestination(wa, 0);
      return true;
    case Connect:
      RdmaResolveAddr(wa);
      return true;
    case Disconnect:
      // Covers every connection pair of the endpoint, not just the one of `wa->conn`.
      RdmaDisconnect();
      return false;
    case Read:
      if (wa->isRdmaOnc) return RunOnc(g_RdmaSetupSteps.oncRead, wa);
      RdmaRead(wa);
      return true;
    case Write:
      if (wa->isRdmaOnc) return RunOnc(g_RdmaSetupSteps.oncWrite, wa);
      RdmaWrite(wa);
      return true;
    case SetRdmaAccessInfo:
      if (g_RdmaSetupSteps.setRdmaAccessInfo != nullptr) g_RdmaSetupSteps.setRdmaAccessInfo(this);
      return false;
    case PostSend:
      return RunOnc(g_RdmaSetupSteps.oncSend, wa);
    case None:
    case PostRecv:
      break;
  }
  RdmaTrace(Err, "unkown RdmaWA type");
  RdmaEPModifyDone(wa, EINVAL);
  return true;
}

void RdmaEndPoint::AddDestination(RpcConnection* conn, uint16_t port) {
  for (const RdmaConn& out : outBoundConn) {
    if (out.conn == conn) return;
  }
  for (int i = 0; i < kSlots; i++) {
    if (outBoundConn[i].conn != nullptr) continue;
    outBoundConn[i].Init(this, conn, port, /*isSender=*/true);
    inBoundConn[i].Init(this, conn, port, /*isSender=*/false);
    return;
  }
}

void RdmaEndPoint::RemoveDestination(void* arg, int err) {
  auto* wa = static_cast<RdmaWA*>(arg);
  RdmaEndPoint* ep = wa->ep;
  RdmaServer* server = ep->rdmaServer;
  // A null `conn` skips the search, as it would match a free slot. When no slot matches, the
  // removal simply ends with `err`.
  for (int i = 0; wa->conn != nullptr && i < kSlots; i++) {
    RdmaConn& out = ep->outBoundConn[i];
    if (out.conn != wa->conn) continue;
    RdmaConn& in = ep->inBoundConn[i];
    // Once the server's poller has stopped, the connections' posts will not be seen to complete.
    const bool busy =
        out.totalSubmits != out.totalCompletions || in.totalSubmits != in.totalCompletions;
    if (busy && (server == nullptr || server->pollStop == nullptr)) {
      // Counted, so that the server's destruction waits for the timer.
      if (server != nullptr) server->removalsTimed++;
      GlobalDispatch::AddTimed(kRemoveRetryMillis, LookAgain, wa, err, 0, &wa->globalWA);
      // The removal now hangs on its timer and not in the wait queue, so the endpoint's other work
      // goes on in the meantime.
      return ep->ResumeNextWaiter();
    }
    out.DeInit();
    in.DeInit();
    break;
  }
  RdmaEPModifyDone(wa, err);
}

void RdmaEndPoint::RdmaResolveAddr(RdmaWA* wa) {
  RdmaConn* out = nullptr;
  for (RdmaConn& candidate : outBoundConn) {
    if (wa->conn != nullptr && candidate.conn == wa->conn) {
      out = &candidate;
      break;
    }
  }
  wa->rdmaConn = out;
  if (out == nullptr) return RdmaEPModifyDone(wa, 0);
  switch (out->state) {
    case RdmaConn::Unusable:
      wa->svdErr = 1;
      return RdmaEPModifyDone(wa, 0);
    case RdmaConn::Connecting:
      return RdmaEPModifyDone(wa, 0);
    case RdmaConn::Connected:
      if (wa->opType == Connect) return RdmaEPModifyDone(wa, 0);
      break;
    default:
      break;
  }
  if (g_RdmaSetupSteps.connectOne == nullptr) return RdmaEPModifyDone(wa, EOPNOTSUPP);
  // Set before the step starts, so that a second Connect finds Connecting and ends at once.
  // `connectInProgress` tells RdmaEPModifyDone to mark the connection Unusable if the attempt
  // fails; the EOPNOTSUPP ending above comes before both.
  out->state = RdmaConn::Connecting;
  wa->connectInProgress = true;
  g_RdmaSetupSteps.connectOne(wa, 0);
}

}  // namespace vekt::fs
