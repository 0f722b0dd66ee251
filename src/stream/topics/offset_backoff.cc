/*
 * Turns a start time and a budget into growing pauses, working out what is left from the monotonic
 * clock on each call.
 */
#include "stream/topics/offset_backoff.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/clock.h"

namespace vekt::fs {

OffsetBackoff::OffsetBackoff(int timeoutMs) : startMs_(MonotonicMillis()), timeoutMs_(timeoutMs) {}

int64_t OffsetBackoff::Left() const {
  return int64_t{timeoutMs_} - static_cast<int64_t>(MonotonicMillis() - startMs_);
}

int64_t OffsetBackoff::NextPauseMs() const {
  // After 65535 the doubled value 131071 is cut to 120000; with 500 ms of budget left it is cut to
  // 500.
  return std::min({pauseMs_ * 2 + 1, kMaxPauseMs, Left()});
}

int OffsetBackoff::PauseBeforeRetry() {
  if (Left() <= 0) return ETIME;
  pauseMs_ = NextPauseMs();
  SleepFor(std::chrono::milliseconds(pauseMs_));
  return 0;
}

}  // namespace vekt::fs
