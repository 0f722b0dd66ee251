/*
 * Tests sleeping, interruption and time reading, partly on the real clock and partly under a
 * ManualClock that the test moves by hand. Sleeps that must be observed run on a second thread
 * while the test thread interrupts them or advances the clock. TimeKeeper adds a thread of its own
 * that publishes cached readings, so tests of it wait for that thread to make progress before they
 * judge what it logged.
 */
#include "base/clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log_sink.h"
#include "base/time_keeper.h"
#include "tests/support/manual_clock.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Clock, SleepsAndTimeOutsLastTheirWholeTime) {
  const auto start = std::chrono::steady_clock::now();
  SleepFor(5ms);
  std::mutex mutex;
  std::condition_variable cond;
  std::unique_lock lock(mutex);
  EXPECT_FALSE(WaitFor(cond, lock, 5ms, [] { return false; }));
  EXPECT_FALSE(WaitFor(cond, lock, -1ms, [] { return false; }));
  // The sleep and the first wait make 10 ms together and the negative time-out adds nothing; the
  // bound sits 1 ms below that sum.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9ms);
}

TEST(Clock, InterruptEndsPresentAndFutureSleeps) {
  Sleeper sleeper;
  auto slept = std::async(std::launch::async,
                          [&] { return sleeper.SleepFor(std::chrono::microseconds::max()); });
  // This may run before the other thread has begun to sleep. The result is the same, because an
  // interrupt stays in force until Reset().
  sleeper.Interrupt();
  EXPECT_FALSE(slept.get());
  EXPECT_FALSE(sleeper.SleepFor(1h));
  sleeper.Reset();
  EXPECT_TRUE(sleeper.SleepFor(0ms));
}

TEST(ManualClock, WakesASleeperAtItsDeadlineWhateverTheWallClockDoes) {
  ManualClock clock;
  Sleeper sleeper;
  auto slept = std::async(std::launch::async, [&] { return sleeper.SleepFor(1h); });
  // If the clock moved before the sleeper had fixed its deadline, the advances below would fall
  // short of its hour.
  ASSERT_TRUE(clock.AwaitSleepers());
  clock.SetWallTime(4'000'000'000s + 1500us);
  timeval tv;
  // 1500 us hold one whole millisecond, hence the final 1; the timeval keeps the full 1500.
  EXPECT_EQ(CurrentTimeMillis(&tv), 4'000'000'000'001);
  EXPECT_EQ(tv.tv_sec, 4'000'000'000);
  EXPECT_EQ(tv.tv_usec, 1500);

  clock.Advance(1h - 1us);
  EXPECT_EQ(slept.wait_for(10ms), std::future_status::timeout);
  clock.Advance(1us);
  EXPECT_TRUE(slept.get());
}

TEST(ManualClock, SkipsAndRecordsSleepsEvenWithTheClockThreadRunning) {
  ASSERT_EQ(TimeKeeper::Start(), 0);
  ManualClock clock;
  clock.SkipSleeps();
  const uint64_t start = CurrentTimeMillis();
  SleepFor(90s);
  SleepFor(1ms);
  // 90 s and 1 ms make 90'001 ms: skipped sleeps still move the manual clock.
  EXPECT_EQ(CurrentTimeMillis() - start, 90'001);
  EXPECT_THAT(clock.SkippedSleeps(), ElementsAre(90s, 1ms));
}

TEST(TimeKeeper, IsRightFromItsFirstReadingAndNeverFreezes) {
  const uint64_t before = CurrentTimeMillis();
  ASSERT_EQ(TimeKeeper::Start(), 0);
  const uint64_t first = CurrentTimeMillis();
  EXPECT_GE(first, before);
  while (CurrentTimeMillis() == first) std::this_thread::yield();

  const pid_t child = fork();
  if (child == 0) {
    // The clock thread does not exist in the forked child. Should the child's time stand still,
    // the alarm kills it and the status is not 0, instead of the parent waiting forever.
    alarm(60);
    for (const uint64_t start = CurrentTimeMillis(); CurrentTimeMillis() == start;) sched_yield();
    _exit(0);
  }
  int status = -1;
  waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
}

TEST(TimeKeeper, ReportsLongStallsButNoStepOfTheWallClock) {
  // Static because the sink is a lambda without captures and can reach nothing local.
  static std::mutex mutex;
  static std::vector<std::string> lines;  // Guarded by mutex.
  const auto logged = [] {
    const std::lock_guard lock(mutex);
    return lines;
  };
  ASSERT_EQ(TimeKeeper::Start(), 0);
  ManualClock clock;
  SetLogSink([](const char*, int, const char* text) {
    const std::lock_guard lock(mutex);
    lines.push_back(text);
  });
  // Waits for the thread to publish two new readings: the first comes from a pass that looks at the
  // clock after the caller's change, the second once that pass has logged what it saw. A fixed
  // sleep may pass with the thread unrun.
  const auto ticks = [] {
    for (int pass = 0; pass < 2; ++pass) {
      const uint64_t seen = TimeKeeper::CachedMicros();
      while (TimeKeeper::CachedMicros() == seen) std::this_thread::sleep_for(100us);
    }
  };
  ticks();
  for (const auto step : {-1h, 1h, 72h}) {
    clock.SetWallTime(std::chrono::microseconds(CurrentTimeMicros()) + step);
    ticks();
  }
  clock.Advance(500ms);
  ticks();
  EXPECT_THAT(logged(), IsEmpty());

  // The thread has already seen the 500 ms, so this gap counts as 600 ms and not as 1100.
  clock.Advance(600ms);
  ticks();
  SetLogSink(nullptr);
  EXPECT_THAT(logged(), ElementsAre("TimeKeeper thread is not scheduled for 600 ms\n"));
}

}  // namespace
}  // namespace vekt::fs
