// The pauses of an offset query that waits for topics and partitions to appear: 1, 3, 7, 15 ...
// milliseconds, each at most two minutes and never past the caller's budget, which counts from the
// query's start. One query, one thread.
#pragma once

#include <cstdint>

namespace vekt::fs {

class OffsetBackoff {
 public:
  static constexpr int64_t kMaxPauseMs = 120000;

  explicit OffsetBackoff(int timeoutMs);

  // Milliseconds of the budget left; 0 or less once it is spent.
  int64_t Left() const;
  // Before a pass that repeats one that left work undone: ETIME when the budget is spent, else 0
  // after the next pause.
  [[nodiscard]] int PauseBeforeRetry();
  // The next pause starts again from the shortest, as for another stream.
  void Restart() { pauseMs_ = 0; }
  int64_t lastPauseMs() const { return pauseMs_; }
  // The pause that PauseBeforeRetry would take now.
  int64_t NextPauseMs() const;

 private:
  const uint64_t startMs_;
  const int timeoutMs_;
  int64_t pauseMs_ = 0;
};

}  // namespace vekt::fs
