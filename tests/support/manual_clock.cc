/*
 * Swaps the library's clock for one process-wide object whose time moves only when a test advances
 * it or a skipped wait jumps to its deadline. A wait that isn't skipped records its deadline and
 * polls until its condition holds or time reaches it; AwaitSleepers counts those records, so a
 * test can advance time once its threads are waiting. The state outlives each ManualClock, whose
 * constructor sets both time scales before installing it and whose destructor uninstalls it before
 * clearing what was set up for skipping.
 */
#include "tests/support/manual_clock.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "base/check.h"
#include "base/clock.h"
#include "base/cpu_queue.h"
#include "base/no_destructor.h"

namespace vekt::fs {
namespace {

using std::chrono::microseconds;

// Both are measured in real time, since manual time may stand still while a test waits for other
// threads.
constexpr auto kPollInterval = std::chrono::milliseconds(1);
constexpr auto kPatience = std::chrono::seconds(60);

// The write queue's flushers serve no dispatch queue, but back off there when a buffered write
// must be sent again; they are known by name.
bool ServesWriteQueue() {
  char name[16] = {};
  return pthread_getname_np(pthread_self(), name, sizeof(name)) == 0 &&
         std::string_view(name).starts_with("WrFlusher");
}

// Never destroyed, because the library's threads may still be inside it when a test ends.
struct ManualTime final : Clock {
  uint64_t WallMicros() override { return monotonic + wallOffset; }
  uint64_t MonotonicMicros() override { return monotonic; }
  // A negative timeout passes through unchanged.
  int PollTimeoutMillis(int millis) override { return std::min(millis, 1); }

  // Polls, since notifying a waiter's condition would need its lock and a claim on its lifetime.
  bool Wait(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, uint64_t deadline,
            const std::function<bool()>& done) override {
    if (done()) return true;
    if (Skip(deadline)) return done();

    // The mutex is held only around changes to the set, because Advance() and other waiters need
    // it while this one polls. Erasing by iterator removes just this wait's entry when several
    // share a deadline.
    std::unique_lock own(mutex);
    const auto entry = deadlines.insert(deadline);
    own.unlock();
    while (!done() && GetClock().MonotonicMicros() < deadline) cond.wait_for(lock, kPollInterval);
    own.lock();
    deadlines.erase(entry);
    own.unlock();
    return done();
  }

  bool Skip(uint64_t deadline) {
    std::lock_guard lock(mutex);
    const bool skips = skippers.contains(std::this_thread::get_id()) ||
                       (queuesSkip && ((GetMyQueueWord() & CpuQidMask) != 0 || ServesWriteQueue()));
    if (!skips) return false;
    // Clamped so that an overdue deadline gives zero instead of wrapping: at 5000, a deadline of
    // 8000 skips 3000, and one of 4000 records a skip of 0.
    const uint64_t length = deadline - std::min<uint64_t>(deadline, monotonic);
    skipped.emplace_back(length);
    monotonic += length;
    return true;
  }

  std::atomic<uint64_t> monotonic{0};
  std::atomic<uint64_t> wallOffset{0};

  std::mutex mutex;  // Guards the rest, and changes of `monotonic`.
  std::multiset<uint64_t> deadlines;
  std::set<std::thread::id> skippers;
  bool queuesSkip = false;
  std::vector<microseconds> skipped;
};

ManualTime& Time() {
  static NoDestructor<ManualTime> time;
  return *time;
}

bool Eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

}  // namespace

ManualClock::ManualClock() {
  VEKT_CHECK(&GetClock() != &Time());
  // Whole milliseconds, so that the two scales tick together.
  Time().monotonic = (MonotonicMillis() + 1) * 1000;
  SetWallTime(std::chrono::milliseconds(CurrentTimeMicros() / 1000 + 1));
  SetClock(&Time());
}

ManualClock::~ManualClock() {
  SetClock(nullptr);
  // The deadlines stay, because waits still in progress hold iterators into them and erase their
  // own.
  std::lock_guard lock(Time().mutex);
  Time().skippers.clear();
  Time().queuesSkip = false;
  Time().skipped.clear();
}

void ManualClock::Advance(microseconds duration) {
  std::lock_guard lock(Time().mutex);
  Time().monotonic += duration.count();
}

void ManualClock::SetWallTime(microseconds sinceEpoch) {
  // The subtraction may wrap, and WallMicros() wraps back: at monotonic 5000, a wall time of 2000
  // stores 2^64 - 3000, and the sum is 2000 again.
  Time().wallOffset = sinceEpoch.count() - Time().monotonic;
}

bool ManualClock::AwaitSleepers(size_t count) {
  return Eventually([count, &time = Time()] {
    std::lock_guard lock(time.mutex);
    // Strictly later than now: at 5000, the deadlines 4000, 5000, 7000 and 7000 count as two
    // sleepers.
    const auto pending =
        std::distance(time.deadlines.upper_bound(time.monotonic), time.deadlines.end());
    return static_cast<size_t>(pending) >= count;
  });
}

bool ManualClock::AdvanceUntil(microseconds step, const std::function<bool()>& done) {
  return Eventually([&] {
    // Tested before each step, so time doesn't move if the condition already holds.
    if (done()) return true;
    Advance(step);
    return false;
  });
}

void ManualClock::SkipSleeps() {
  std::lock_guard lock(Time().mutex);
  Time().skippers.insert(std::this_thread::get_id());
  Time().queuesSkip = true;
}

std::vector<microseconds> ManualClock::SkippedSleeps() const {
  std::lock_guard lock(Time().mutex);
  return Time().skipped;
}

}  // namespace vekt::fs
