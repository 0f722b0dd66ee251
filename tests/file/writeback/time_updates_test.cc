#include "file/writeback/time_updates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/clock.h"
#include "base/scope_exit.h"
#include "file/inode/inode_tab.h"
#include "proto/common.pb.h"
#include "tests/support/manual_clock.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;

// A file whose server wants its access time moved.
AttrMsg Due() {
  AttrMsg attr;
  attr.set_type(FTRegular);
  attr.set_atimeupdateneeded(true);
  return attr;
}

// The system's wall clock and a monotonic clock that has just begun, as in a machine or a time
// namespace just started: it reads 0 until moved. Never freed, as a library thread may wait through
// it after the test.
class YoungClock final : public Clock {
 public:
  static YoungClock& Installed() {
    SetClock(nullptr);  // Wraps the system's clock, never another test's.
    static YoungClock* const clock = new YoungClock(GetClock());
    clock->age_ = 0;
    SetClock(clock);
    return *clock;
  }

  void Advance(std::chrono::microseconds duration) { age_ += duration.count(); }

  uint64_t WallMicros() override { return system_.WallMicros(); }
  uint64_t MonotonicMicros() override { return age_; }
  bool Wait(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, uint64_t deadline,
            const std::function<bool()>& done) override {
    const uint64_t now = age_;
    const uint64_t left = deadline > now ? deadline - now : 0;
    return system_.Wait(cond, lock, system_.MonotonicMicros() + left, done);
  }
  int PollTimeoutMillis(int millis) override { return system_.PollTimeoutMillis(millis); }

 private:
  explicit YoungClock(Clock& system) : system_(system) {}

  Clock& system_;
  std::atomic<uint64_t> age_ = 0;
};

// The hour between checks is an age on the monotonic clock: setting the wall clock, as after one
// that ran days ahead, neither holds the next check back nor brings it forward.
TEST(AtimeCheck, IsDueAnHourAfterTheLastWhateverTheWallClockDoes) {
  const struct {
    std::chrono::seconds sinceLast;
    bool due;
  } kAges[] = {{0s, false}, {600s, false}, {3600s, false}, {3601s, true}};
  ManualClock clock;
  InodeTab table;
  uint32_t number = 0;
  for (const std::chrono::seconds wallStep : {0s, -72 * 3600s, -3600s, 3600s, 72 * 3600s}) {
    for (const auto& age : kAges) {
      SCOPED_TRACE(std::to_string(wallStep.count()) + "s, " +
                   std::to_string(age.sinceLast.count()) + "s");
      const InodeRef inode = table.CreateOrUpdate({4, ++number, 1}, Due());
      ASSERT_TRUE(TimeUpdates::ClaimAtimeCheck(*inode));
      ASSERT_FALSE(TimeUpdates::ClaimAtimeCheck(*inode));
      clock.SetWallTime(std::chrono::microseconds(CurrentTimeMicros()) + wallStep);
      clock.Advance(age.sinceLast);
      EXPECT_EQ(TimeUpdates::ClaimAtimeCheck(*inode), age.due);
      // Whichever read made it, the check after it waits its own hour.
      EXPECT_FALSE(TimeUpdates::ClaimAtimeCheck(*inode));
    }
  }
}

// A new inode, or one whose attributes were dropped, has never been checked: its first read
// checks at once, however young the clock, and the next check waits the hour.
TEST(AtimeCheck, TheFirstReadChecksAtOnceHoweverYoungTheClock) {
  YoungClock& clock = YoungClock::Installed();
  const ScopeExit restore([] { SetClock(nullptr); });
  InodeTab table;
  const InodeRef inode = table.CreateOrUpdate({4, 1, 1}, Due());
  EXPECT_TRUE(TimeUpdates::ClaimAtimeCheck(*inode));
  EXPECT_FALSE(TimeUpdates::ClaimAtimeCheck(*inode));
  // A check at the clock's first second is stamped 1, which is not "never".
  clock.Advance(3600s);
  EXPECT_FALSE(TimeUpdates::ClaimAtimeCheck(*inode));
  clock.Advance(2s);
  EXPECT_TRUE(TimeUpdates::ClaimAtimeCheck(*inode));
  inode->InvalidateAttrs();
  EXPECT_TRUE(TimeUpdates::ClaimAtimeCheck(*inode));
  EXPECT_FALSE(TimeUpdates::ClaimAtimeCheck(*inode));
}

}  // namespace
}  // namespace vekt::fs
