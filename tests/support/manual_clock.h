#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace vekt::fs {

// While one exists, the library's time stands still unless the test moves it. It starts at the real
// time. Create it before the threads that should follow it begin to wait; they may outlive it.
// One at a time; its methods may be called from any thread.
class ManualClock {
 public:
  ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;
  ~ManualClock();

  // Moves time on; sleeps and timed waits that are then due end.
  void Advance(std::chrono::microseconds duration);

  // Sets the wall clock alone, as an administrator would.
  void SetWallTime(std::chrono::microseconds sinceEpoch);

  // Blocks until `count` threads are in a sleep or timed wait that is not yet due. False if that
  // takes unreasonably long.
  [[nodiscard]] bool AwaitSleepers(size_t count = 1);

  // Moves time on by `step`, again and again, until `done()`. False if that takes unreasonably
  // long.
  [[nodiscard]] bool AdvanceUntil(std::chrono::microseconds step,
                                  const std::function<bool()>& done);

  // From now on the calling thread's sleeps and timed waits move time to their deadline and return
  // at once: for running a retry loop on the test's own thread. So do those of the threads that
  // serve work queues, the dispatch queues and the write queue's flushers, where asynchronous
  // operations and buffered writes wait out their back-offs.
  void SkipSleeps();

  // The lengths of the sleeps skipped so far.
  std::vector<std::chrono::microseconds> SkippedSleeps() const;
};

}  // namespace vekt::fs
