// Runs RpcEvents: the blocking driver's rules, without a thread waiting for each request.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "cluster/call/rpc_event_queue.h"
#include "vekt/export.h"

namespace vekt::fs {

class ClientCore;

struct EventOptions {
  Access access = Access::kRead;
  bool forceSoftMount = false;
  // Runs exactly once: on the sender's dispatch queue if it has one, else on any thread. It must
  // not block. Without it the event is collected from its queue.
  CallbackFunc* cb = nullptr;
  void* cbarg = nullptr;
  // Only for the tiering gateway; null asks the container cache.
  RpcBinding* gatewayBinding = nullptr;
};

// A facet of VekClient. Thread-safe. A success is finished on the RPC thread. A failure may need
// ZIVU and a back-off, so it goes to the client's retry thread; closing the client ends the events
// that wait there with ECANCELED.
class VEKT_EXPORT AsyncEvents {
 public:
  explicit AsyncEvents(ClientCore& core) : core_(core) {}

  // Fills `event` and starts it. Blocks only to look up a container that is not cached.
  template <typename Reply>
  void SendAsyncRpcRequest(Fid fid, Proc proc, const RpcThr::Message* request, Reply* response,
                           RpcEventQueue* eventQueue, RpcEvent* event,
                           const EventOptions& options = {}) {
    event->fid = fid;
    event->request = request;
    event->response = response;
    event->readStatus = &CallLoop::GetRespStatus<Reply>;
    event->eventQueue = eventQueue;
    StartEvent(event, proc, options);
  }

  // A shut-down step: waits for the replies that are still on their way.
  void AwaitEvents();

  // For the event's queue: a try has ended with `event->err`. Never blocks.
  void AsyncRpcDone(RpcEvent* event);

 private:
  using Step = void (AsyncEvents::*)(RpcEvent*);
  struct Deferred {
    Step step;
    RpcEvent* event;
  };

  void StartEvent(RpcEvent* event, Proc proc, const EventOptions& options);
  void SendAsyncEvent(RpcEvent* event);
  void ChooseServer(RpcEvent* event);
  void JudgeEvent(RpcEvent* event);
  void RetryAsyncErrEvent(RpcEvent* event);
  void Finish(RpcEvent* event, int err);
  void Defer(Step step, RpcEvent* event, uint64_t delayMillis);
  void RunRetryThread();

  ClientCore& core_;
  std::mutex mutex_;
  std::condition_variable cond_;
  // By the monotonic millisecond at which each is due. Guarded by mutex_.
  std::multimap<uint64_t, Deferred> deferred_;
  std::condition_variable drained_;
  int unfinished_ = 0;  // Guarded by mutex_.
};

}  // namespace vekt::fs
