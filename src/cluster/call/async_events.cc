/*
 * Takes RpcEvents through as many tries as they need. Control runs in a circle: an event is bound
 * to a server and sent through its own queue, the queue reports the end of the try, the try is
 * judged, and the event is then sent again or finished. Tries that failed go on to one retry
 * thread, fed by a map ordered by due time. A count of unfinished events, under the same mutex as
 * that map, lets shutdown wait for the last of them.
 */
#include "cluster/call/async_events.h"

#include <cerrno>

#include "base/clock.h"
#include "base/cpu_queue.h"
#include "cluster/call/client_stats.h"
#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "rpc/binding/binding.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Runs after JudgeEvent, so the `err` traced is the verdict's result, not the raw error of the
// try. A negative time means there is nothing to trace.
void TraceTiming(const RpcEvent& event) {
  const CallTry& attempt = event.attempt;
  if (const int64_t millis = event.timer.SlowMillis(); millis >= 0) {
    VEKT_TRACE(Client, Err, "req to server %s rpc %d.%d fid %llu.%llu.%llu took %ld msec err %d",
               attempt.binding->GetPeerSockAddr(), attempt.proc.progId, attempt.proc.procId,
               VEKT_FID(event.fid), millis, event.err);
  }
  if (const int64_t millis = event.timer.ProfileMillis(); millis >= 0) {
    VEKT_TRACE(ClntProfileRpc, Debug,
               "Profile: req to server %s rpc %d.%d fid %llu.%llu.%llu took %ld msec err %d",
               attempt.binding->GetPeerSockAddr(), attempt.proc.progId, attempt.proc.procId,
               VEKT_FID(event.fid), millis, event.err);
  }
}

}  // namespace

// Takes mutex_ itself, so callers must not hold it. The count drops only after EventDone has
// returned, so AwaitEvents cannot return while the queue is still being told.
void AsyncEvents::Finish(RpcEvent* event, int err) {
  event->err = err;
  event->eventQueue->EventDone(event);
  std::lock_guard lock(mutex_);
  if (--unfinished_ == 0) drained_.notify_all();
}

// Events waiting in deferred_ hold this up too, as the count runs from StartEvent to Finish.
void AsyncEvents::AwaitEvents() {
  std::unique_lock lock(mutex_);
  drained_.wait(lock, [this] { return unfinished_ == 0; });
}

void AsyncEvents::StartEvent(RpcEvent* event, Proc proc, const EventOptions& options) {
  event->attempt = {.binding = options.gatewayBinding, .proc = proc};
  event->access = options.access;
  event->forceSoftMount = options.forceSoftMount || proc.progId == kGatewayProgram;
  event->cb = options.cb;
  event->cbarg = options.cbarg;
  // Taken here, on the sender's thread, because later steps may run on the retry thread.
  event->cbQid = GetMyQid();
  event->counter = {};
  {
    // Counted before the send, since the event may be finished before SendAsyncEvent returns.
    std::lock_guard lock(mutex_);
    ++unfinished_;
  }
  // An RPC thread could never get the answer to a container lookup.
  if (IsRPCThread(event->cbQid)) return Defer(&AsyncEvents::SendAsyncEvent, event, 0);
  SendAsyncEvent(event);
}

// A gateway's binding serves every try; a file server is chosen afresh.
void AsyncEvents::ChooseServer(RpcEvent* event) {
  CallTry& attempt = event->attempt;
  CidCache& cache = core_.GetCidCache();
  // Clears the last try's error, so that after a failed bind SendAsyncEvent reads the code of this
  // lookup.
  event->err = 0;
  if (attempt.proc.progId != kGatewayProgram) {
    attempt.binding = cache.GetBinding(event->fid.cid, event->access == Access::kUpdate,
                                       &attempt.serverId, &event->err, event->forceSoftMount);
  } else if (attempt.binding == nullptr) {
    attempt.binding =
        cache.GetFerryGwBinding(event->fid.cid, event->gatewayId, &attempt.serverId, &event->err);
  }
}

void AsyncEvents::SendAsyncEvent(RpcEvent* event) {
  ChooseServer(event);
  const RpcBinding* binding = event->attempt.binding;
  const Proc proc = event->attempt.proc;
  const int limit = core_.calls().Mount(event->forceSoftMount).TryLimit();
  if (binding == nullptr) {
    if (event->counter.numTries == 0) {
      VEKT_TRACE(Client, Err,
                 "Async Rpc failed, %lld.%lld, no server found for cid %llufid %llu.%llu.%llu",
                 proc.progId, proc.procId, event->fid.cid, VEKT_FID(event->fid));
    }
    event->counter.numTries = limit;
    return Finish(event, event->err != 0 ? event->err : ENODEV);
  }

  // Started before the liveness check, because a try that ends there also reaches TraceTiming.
  event->timer.Start();
  if (!core_.GetCidCache().IsServerAlive(event->attempt.serverId)) {
    if (!event->forceSoftMount) {
      VEKT_TRACE(Client, Debug,
                 "Async req to fileserver %s not alive rpc %d for fid %llu.%llu.%llu",
                 binding->GetPeerSockAddr(), proc.procId, VEKT_FID(event->fid));
      // Nothing was sent. The nonzero error makes AsyncRpcDone defer the event, so a server that
      // stays down does not make sending and judging recurse on this stack.
      event->err = EAGAIN;
      return AsyncRpcDone(event);
    }
    event->counter.numTries = limit;
  }
  VEKT_TRACE(Client, Debug, "Async req to fileserver %s rpc %d for fid %llu.%llu.%llu",
             binding->GetPeerSockAddr(), proc.procId, VEKT_FID(event->fid));
  // Once sent, the event may be finished and gone.
  ClientStatsRpcStart(proc.progId, proc.procId);
  event->eventQueue->SendRequest(event);
  ClientStatsRpcEnd(proc.progId, proc.procId);
}

// Only a full success is judged on the calling thread. The status is read only when `err` is 0, as
// otherwise the response may hold no reply.
void AsyncEvents::AsyncRpcDone(RpcEvent* event) {
  if (event->err == 0 && event->readStatus(*event->response) == 0) return JudgeEvent(event);
  Defer(&AsyncEvents::JudgeEvent, event, 0);
}

void AsyncEvents::JudgeEvent(RpcEvent* event) {
  const int status = event->err == 0 ? event->readStatus(*event->response) : 0;
  const Verdict verdict =
      core_.calls().Judge(event->err, status, event->attempt, event->fid, event->access,
                          event->counter, {.forceSoftMount = event->forceSoftMount});
  event->err = verdict.result;
  event->counter = verdict.counter;
  if (verdict.delay.count() == 0) return RetryAsyncErrEvent(event);
  Defer(&AsyncEvents::RetryAsyncErrEvent, event, verdict.delay.count());
}

// Successes pass through here too. The timing is traced first, because SendAsyncEvent restarts the
// timer and may change the binding.
void AsyncEvents::RetryAsyncErrEvent(RpcEvent* event) {
  TraceTiming(*event);
  if (ShouldRetry(event->err, event->counter, core_.calls().Mount(event->forceSoftMount))) {
    SendAsyncEvent(event);
  } else {
    Finish(event, event->err);
  }
}

void AsyncEvents::Defer(Step step, RpcEvent* event, uint64_t delayMillis) {
  // Takes the lock so that a wake-up cannot fall between the retry thread's check of its condition
  // and its wait, and be lost.
  const auto wake = [this] {
    std::lock_guard lock(mutex_);
    cond_.notify_all();
  };
  std::unique_lock lock(mutex_);
  // Under the lock, so that a thread which is found running will still see this event.
  const int err = core_.threads().StartOnce(
      "RpcEventRetry", [this] { RunRetryThread(); }, wake);
  if (err != 0) {
    lock.unlock();
    return Finish(event, err == ESHUTDOWN ? ECANCELED : err);
  }
  // At 5000 on the clock, a delay of 2000 gives the key 7000. Events with equal keys keep the
  // order in which they were added.
  deferred_.emplace(MonotonicMillis() + delayMillis, Deferred{step, event});
  cond_.notify_all();
}

void AsyncEvents::RunRetryThread() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cond_.wait(lock, [this] { return !deferred_.empty() || core_.closeInProgress(); });
    // Empty after the wait means that the client is closing. Until then the thread stays, and at
    // closing it first empties the map.
    if (deferred_.empty()) return;
    const uint64_t due = deferred_.begin()->first;
    // Wakes early for an event due sooner: while waiting for 7000, one added for 5500 ends the
    // wait, and the loop starts over with the new first entry.
    WaitUntil(cond_, lock, due,
              [&] { return deferred_.begin()->first < due || core_.closeInProgress(); });
    const bool closing = core_.closeInProgress();
    if (!closing && deferred_.begin()->first > MonotonicMillis()) continue;

    const auto [step, event] = deferred_.extract(deferred_.begin()).mapped();
    // The step may call Defer or Finish, which lock mutex_. The entry is already out of the map,
    // and the next round reads the map afresh.
    lock.unlock();
    closing ? Finish(event, ECANCELED) : (this->*step)(event);
    lock.lock();
  }
}

}  // namespace vekt::fs
