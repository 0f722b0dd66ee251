/*
 * Starts tries and hands finished events back to their owners. Each try's completion goes to the
 * client's AsyncRpcDone, and an event passed to EventDone either runs its callback or joins the
 * list that GetEvents empties.
 */
#include "cluster/call/rpc_event_queue.h"

#include <algorithm>

#include "base/cpu_queue.h"
#include "cluster/call/async_events.h"
#include "dispatch/dispatch.h"
#include "trace/trace.h"

namespace vekt::fs {

void RpcEventQueue::SendRequest(RpcEvent* event) {
  event->eventQueue = this;
  // Clears the error of the previous try, since an event can be sent more than once.
  event->err = 0;
  const CallTry& attempt = event->attempt;
  RpcThr::SendRequestAsync(attempt.binding, attempt.proc.progId, attempt.proc.procId,
                           event->request, event->response, EventRpcCallback, event);
}

void RpcEventQueue::EventRpcCallback(void* arg, int err) {
  auto* event = static_cast<RpcEvent*>(arg);
  event->err = err;
  event->eventQueue->client_.AsyncRpcDone(event);
}

void RpcEventQueue::EventDone(RpcEvent* event) {
  VEKT_TRACE(RPC, Debug, "%s: Event fid %llu.%llu.%llu %d.%d err %d numTries %d", "EventDone",
             VEKT_FID(event->fid), event->attempt.proc.progId, event->attempt.proc.procId,
             event->err, event->counter.numTries);
  if (event->cb == nullptr) {
    // Under the lock, because the collector may destroy the queue as soon as it has the event.
    std::lock_guard lock(mutex_);
    complete_.PushBack(event);
    cond_.notify_all();
  } else if (event->cbQid == 0 || event->cbQid == GetMyQid()) {
    event->cb(event->cbarg, event->err);
  } else {
    GlobalDispatch::ExecuteAt(event->cbQid, event->cb, event->cbarg, event->err, 0, &event->gWA);
  }
}

int RpcEventQueue::GetEvents(int minEvents, RpcEvent** rpcEvents, int rpcEventsSize) {
  // Clamped to the array: 8 wanted with room for 4 gives 4, and a negative number gives 0 and
  // returns without waiting.
  const int wanted = std::max(0, std::min(minEvents, rpcEventsSize));
  std::unique_lock lock(mutex_);
  for (int i = 0; i < wanted; ++i) {
    cond_.wait(lock, [this] { return !complete_.empty(); });
    rpcEvents[i] = complete_.PopFront();
  }
  return wanted;
}

}  // namespace vekt::fs
