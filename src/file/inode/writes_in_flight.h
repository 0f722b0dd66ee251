// The writes of a file that an embedding server has started and that have not completed, and who
// waits for them all to end.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "base/callback.h"
#include "vekt/export.h"

namespace vekt::fs {

// Thread-safe: the count and the waiters change together under one mutex, so a waiter that
// registers while writes are in flight is woken by the last End. Waiters run on the thread of
// that End, or at once on the caller's when nothing is in flight, never under the mutex.
class VEKT_EXPORT WritesInFlight {
 public:
  void Begin() {
    const std::lock_guard lock(mutex_);
    ++count_;
  }

  // Wakes every waiter, with 0, if this was the last write in flight.
  void End();

  uint32_t count() const {
    const std::lock_guard lock(mutex_);
    return count_;
  }

  // Calls `done(arg, 0)` once no write is in flight.
  void WaitAsync(CallbackFunc* done, void* arg);

 private:
  mutable std::mutex mutex_;  // Guards the two below.
  uint32_t count_ = 0;
  std::vector<std::pair<CallbackFunc*, void*>> waiters_;
};

}  // namespace vekt::fs
