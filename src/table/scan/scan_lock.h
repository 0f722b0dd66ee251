// The scanner's lock for its asynchronous operations: held across their waits, so never by a
// thread. An operation that finds it held is parked, and resumed when the lock passes to it;
// the operation parked last gets it first. Thread-safe.
#pragma once

#include <mutex>

#include "base/callback.h"
#include "dispatch/waiter_list.h"

namespace vekt::fs {

class ScanLock {
 public:
  // Runs `cb(arg, 0)` now if the lock is free, else once it is handed over. `waiter` is the
  // operation's own and stays in place until then.
  void Acquire(WaiterWA* waiter, CallbackFunc* cb, void* arg);
  // Passes the lock to the newest parked operation, or frees it. Only its holder calls it.
  void Release();
  // Parks `waiter` on `list` and releases the lock as one step, so that whoever empties the list
  // with ReleaseAndWake cannot miss the waiter.
  void ParkAndRelease(WaiterWA** list, WaiterWA* waiter, CallbackFunc* cb, void* arg);
  // Releases the lock and empties `list` as one step, then resumes each waiter that was on it,
  // newest first; the lock does not pass to them. Touches nothing of its own once it resumes
  // anyone, so the last of them may destroy it.
  void ReleaseAndWake(WaiterWA** list);

 private:
  // The newest parked operation, which the lock passes to, or null when it is now free.
  WaiterWA* HandOffLocked();

  std::mutex mutex_;  // Guards all below and every list given to the calls above.
  bool held_ = false;
  WaiterWA* waiters_ = nullptr;
};

}  // namespace vekt::fs
