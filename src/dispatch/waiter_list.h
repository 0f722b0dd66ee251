// Asynchronous operations that wait for the same event.
#pragma once

#include <cstdint>
#include <utility>

#include "base/callback.h"
#include "dispatch/dispatch.h"
#include "dispatch/dispatch_wa.h"

namespace vekt::fs {

// Lies in the waiting operation's work area. A list is a pointer to its first waiter, guarded by
// whatever guards the thing waited for.
struct WaiterWA {
  WaiterWA* next = nullptr;
  CallbackFunc* cb = nullptr;
  void* cbarg = nullptr;
  uint32_t qid = 0;  // The dispatch queue on which `cb` runs.
  GlobalDispatchWA globWA;
};

// Empties the list and queues each waiter's callback, first to last. Any thread; never blocks.
inline void WakeupAsyncWaiters(WaiterWA** list, int err) {
  for (WaiterWA* next = std::exchange(*list, nullptr); next != nullptr;) {
    WaiterWA* const waiter = next;
    next = std::exchange(waiter->next, nullptr);
    GlobalDispatch::ExecuteAt(waiter->qid, waiter->cb, waiter->cbarg, err, 0, &waiter->globWA);
  }
}

}  // namespace vekt::fs
