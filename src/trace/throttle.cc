#include "trace/throttle.h"

#include "base/clock.h"

namespace vekt::fs {
namespace {

constexpr uint64_t kQuietMillis = 60'000;
constexpr int kMaxSuppressed = 100;

}  // namespace

std::optional<int> LogThrottle::Hit() {
  constexpr auto kRelaxed = std::memory_order_relaxed;
  // Read before the clock, so that another thread's newer report cannot lie in our future.
  const uint64_t last = lastReportMillis_.load(kRelaxed);
  const uint64_t now = MonotonicMillis();
  int hits = 0;
  if (last != 0) {
    hits = hits_.fetch_add(1, kRelaxed) + 1;
    if (now - last <= kQuietMillis && hits <= kMaxSuppressed) return std::nullopt;
    hits_.store(0, kRelaxed);
  }
  lastReportMillis_.store(now, kRelaxed);
  return hits;
}

}  // namespace vekt::fs
