// A lock for a few loads and stores that no holder blocks or calls out during: taking it free is
// one exchange and giving it back one store, where a mutex makes two atomic changes and two calls.
// A waiter watches the lock with plain loads, so that it costs the holder's cache line nothing
// until the holder lets go, then yields its processor a few times, so that a holder that lost its
// own may finish, and at last naps, a little longer each time up to a millisecond: a holder that
// was preempted for long keeps no waiter busy. Meets the standard's Lockable requirements. Not
// recursive.
#pragma once

#include <atomic>

namespace vekt {

class SpinLock {
 public:
  SpinLock() = default;
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  void lock() noexcept {
    if (!locked_.exchange(true, std::memory_order_acquire)) [[likely]] {
      return;
    }
    LockContended();
  }
  bool try_lock() noexcept {
    return !locked_.load(std::memory_order_relaxed) &&
           !locked_.exchange(true, std::memory_order_acquire);
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  void LockContended() noexcept;

  std::atomic<bool> locked_ = false;
};

}  // namespace vekt
