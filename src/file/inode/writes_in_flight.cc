/*
 * Counts writes down and releases waiters; the decision falls under the mutex and the callbacks
 * run after it, so a callback may use this object again.
 */
#include "file/inode/writes_in_flight.h"

namespace vekt::fs {

void WritesInFlight::End() {
  std::vector<std::pair<CallbackFunc*, void*>> woken;
  {
    const std::lock_guard lock(mutex_);
    if (count_ > 0) --count_;
    if (count_ == 0) woken.swap(waiters_);
  }
  for (const auto& [done, arg] : woken) done(arg, 0);
}

void WritesInFlight::WaitAsync(CallbackFunc* done, void* arg) {
  {
    const std::lock_guard lock(mutex_);
    if (count_ > 0) {
      waiters_.emplace_back(done, arg);
      return;
    }
  }
  done(arg, 0);
}

}  // namespace vekt::fs
