// The lock that serialises a bulk load's AppendRow callers. A row takes it and gives it back with
// one atomic instruction each, where a mutex's calls cost as much as the rest of the loader's work
// on the row; a caller that finds it taken sleeps on it rather than spin, since a tablet lookup may
// be held under it.
#pragma once

#include <atomic>

namespace vekt::fs {

class RowLock {
 public:
  void lock() {
    int expected = kFree;
    if (!state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire)) [[unlikely]] {
      Wait();
    }
  }
  void unlock() {
    // A taker that found it held marked it contended before it slept.
    if (state_.exchange(kFree, std::memory_order_release) == kContended) [[unlikely]] {
      state_.notify_one();
    }
  }

 private:
  enum : int { kFree, kHeld, kContended };

  void Wait() {
    // Taken as contended, since other takers may be asleep behind this one.
    while (state_.exchange(kContended, std::memory_order_acquire) != kFree) {
      state_.wait(kContended, std::memory_order_relaxed);
    }
  }

  std::atomic<int> state_ = kFree;
};

}  // namespace vekt::fs
