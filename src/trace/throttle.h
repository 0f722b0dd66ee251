#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace vekt::fs {

// Thins out an event that can repeat quickly: the first occurrence is reported, and after it one
// summary per minute or per 101 occurrences. One per call site. Thread-safe and lock-free; a race
// may lose a count or report twice.
class LogThrottle {
 public:
  // Counts one occurrence. Gives nothing if it is to be suppressed, 0 for the first ever, and
  // otherwise the number of occurrences since the last report, this one included.
  std::optional<int> Hit();

 private:
  std::atomic<uint64_t> lastReportMillis_ = 0;  // 0 until the first occurrence.
  std::atomic<uint16_t> hits_ = 0;
};

}  // namespace vekt::fs
