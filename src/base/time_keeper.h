#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/fork_safe_mutex.h"

namespace vekt::fs {

// The clock thread, "fsrv.TT". It reads the system's wall and monotonic clocks about once a
// millisecond so that CurrentTimeMillis and CoarseMonotonicMillis need not, and logs when it was
// itself kept from running. It never stops.
class TimeKeeper {
 public:
  // Starts the thread unless it runs already. After a failure readers keep to the system clock.
  // Thread-safe.
  [[nodiscard]] static int Start();

  // The latest reading in microseconds since the epoch; 0 while there is no clock thread.
  static uint64_t CachedMicros() { return cachedMicros_.load(std::memory_order_relaxed); }
  // The same of the monotonic clock.
  static uint64_t CachedMonotonicMicros() {
    return cachedMonotonicMicros_.load(std::memory_order_relaxed);
  }

  // Logs a gap of more than half a second between two monotonic readings. The stall is measured
  // on the clock that the system never sets, so that a step of the wall clock is no stall.
  static void ReportStall(uint64_t previousMillis, uint64_t nowMillis);

  // The lock that Start holds while it starts the thread.
  static std::unique_lock<ForkSafeMutex> LockStartForTest();

 private:
  [[noreturn]] static void Run();

  // The registration of the child's reset at fork: 0, or why there is none.
  static const int childForgets_;

  alignas(64) static inline constinit std::atomic<uint64_t> cachedMicros_{0};
  static inline constinit std::atomic<uint64_t> cachedMonotonicMicros_{0};
};

}  // namespace vekt::fs
