// The pauses of a waiting offset query, on a clock that the test moves.
#include "stream/topics/offset_backoff.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "tests/support/manual_clock.h"

namespace vekt::fs {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Tests OffsetBackoff on a clock that records sleeps instead of waiting. PauseBeforeRetry returns
// 0 after each pause and ETIME once the budget is spent, and PausesMs turns the recorded
// microseconds into milliseconds for comparison.
std::vector<int64_t> PausesMs(const ManualClock& clock) {
  std::vector<int64_t> pauses;
  for (microseconds pause : clock.SkippedSleeps()) pauses.push_back(pause.count() / 1000);
  return pauses;
}

TEST(OffsetBackoff, PausesGrowUntilTheBudgetIsSpent) {
  ManualClock clock;
  clock.SkipSleeps();
  OffsetBackoff backoff(20);
  int passes = 0;
  while (backoff.PauseBeforeRetry() == 0) ++passes;
  // 1 + 3 + 7 leaves 9 of 20; the last pause takes exactly what is left.
  EXPECT_EQ(PausesMs(clock), (std::vector<int64_t>{1, 3, 7, 9}));
  EXPECT_EQ(passes, 4);
  EXPECT_LE(backoff.Left(), 0);
}

TEST(OffsetBackoff, PausesStopGrowingAtTwoMinutesAndRestart) {
  ManualClock clock;
  clock.SkipSleeps();
  OffsetBackoff backoff(1000000);
  // Pause n is 2^n - 1 ms until the cap, so the 17th is the first to be cut. All 18 together stay
  // well below the budget, which therefore shortens none.
  for (int i = 0; i < 18; ++i) ASSERT_EQ(backoff.PauseBeforeRetry(), 0);
  EXPECT_EQ(backoff.lastPauseMs(), OffsetBackoff::kMaxPauseMs);  // 2^17 - 1 would exceed it
  backoff.Restart();
  ASSERT_EQ(backoff.PauseBeforeRetry(), 0);
  EXPECT_EQ(backoff.lastPauseMs(), 1);
}

TEST(OffsetBackoff, NoBudgetNoPause) {
  ManualClock clock;
  clock.SkipSleeps();
  for (int budget : {0, -5}) {
    OffsetBackoff backoff(budget);
    EXPECT_EQ(backoff.PauseBeforeRetry(), ETIME);
  }
  // The budget runs from construction, so the 10 ms that pass before the first call use it up
  // without a pause.
  OffsetBackoff backoff(10);
  clock.Advance(milliseconds(10));
  EXPECT_EQ(backoff.PauseBeforeRetry(), ETIME);
  EXPECT_TRUE(clock.SkippedSleeps().empty());
}

}  // namespace
}  // namespace vekt::fs
