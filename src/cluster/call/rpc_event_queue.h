// Lets one thread keep many requests in flight and collect them as they finish.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/callback.h"
#include "base/intrusive_list.h"
#include "cluster/call/call_loop.h"
#include "dispatch/dispatch_wa.h"
#include "vekt/export.h"

namespace vekt::fs {

class AsyncEvents;
class RpcEventQueue;

// One request. Its owner keeps it and its two messages alive, and leaves them alone, from
// SendAsyncRpcRequest until its callback runs or GetEvents returns it.
struct RpcEvent {
  Fid fid;
  int64_t gatewayId = 0;  // Which tiering gateway, for that program. Set by the owner.
  const RpcThr::Message* request = nullptr;
  RpcThr::Message* response = nullptr;
  CallLoop::StatusReader* readStatus = nullptr;
  Access access = Access::kRead;
  bool forceSoftMount = false;

  CallbackFunc* cb = nullptr;  // Null: the event is collected with GetEvents.
  void* cbarg = nullptr;
  uint32_t cbQid = 0;  // The sender's dispatch queue, where `cb` runs; 0 for any thread.

  int err = 0;  // Of the present try; in the end, the result.
  CallTry attempt;
  TryCounter counter;
  TryTimer timer;

  RpcEventQueue* eventQueue = nullptr;
  GlobalDispatchWA gWA;
  ListLink<RpcEvent> link;
};

// Thread-safe, and allocates nothing. It must outlive every event sent through it.
class VEKT_EXPORT RpcEventQueue {
 public:
  explicit RpcEventQueue(AsyncEvents& client) : client_(client) {}

  // Waits, without a time-out, until `minEvents` events without a callback have finished, or as
  // many as the array holds if that is fewer. Returns their number.
  int GetEvents(int minEvents, RpcEvent** rpcEvents, int rpcEventsSize);

  // For the client: starts one try, which comes back through AsyncRpcDone; ends an event.
  void SendRequest(RpcEvent* event);
  void EventDone(RpcEvent* event);

 private:
  static void EventRpcCallback(void* event, int err);

  AsyncEvents& client_;
  std::mutex mutex_;
  std::condition_variable cond_;
  IntrusiveList<RpcEvent, &RpcEvent::link> complete_;  // Guarded by mutex_.
};

}  // namespace vekt::fs
