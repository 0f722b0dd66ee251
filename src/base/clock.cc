/*
 * Answers time queries from an installed clock if there is one, else from the system. The cheap
 * readings use the TimeKeeper's cached value or a coarse kernel source, but step aside for an
 * installed clock so that all readings agree with it. Sleeps are condition waits against the same
 * clock, ended early by a flag under the sleeper's mutex.
 */
#include "base/clock.h"

#include <time.h>

#include <algorithm>
#include <atomic>

#include "base/coarse_clock.h"
#include "base/no_destructor.h"
#include "base/time_keeper.h"

namespace vekt::fs {
namespace {

uint64_t ReadMicros(clockid_t id) {
  timespec now;
  clock_gettime(id, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

class SystemClock final : public Clock {
 public:
  uint64_t WallMicros() override { return ReadMicros(CLOCK_REALTIME); }
  uint64_t MonotonicMicros() override { return ReadMicros(CLOCK_MONOTONIC); }

  bool Wait(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, uint64_t deadline,
            const std::function<bool()>& done) override {
    // Waiting in slices keeps a far deadline from overflowing the standard library's nanoseconds.
    constexpr uint64_t kLongestSlice = 3'600'000'000;
    // The condition is tested before the deadline, so a wait that is already satisfied succeeds
    // even when its time is up. The loop also absorbs spurious wake-ups and the end of a slice.
    while (!done()) {
      const uint64_t now = MonotonicMicros();
      if (now >= deadline) return false;
      cond.wait_for(lock, std::chrono::microseconds(std::min(deadline - now, kLongestSlice)));
    }
    return true;
  }

  int PollTimeoutMillis(int millis) override { return millis; }
};

constinit std::atomic<Clock*> g_installedClock{nullptr};

}  // namespace

// Release pairs with the acquire in GetClock, so a thread that sees the pointer also sees the
// clock built.
void SetClock(Clock* clock) { g_installedClock.store(clock, std::memory_order_release); }

Clock& GetClock() {
  if (Clock* installed = g_installedClock.load(std::memory_order_acquire)) return *installed;
  // Never destroyed, so threads still running at exit can read the time.
  static NoDestructor<SystemClock> system;
  return *system;
}

uint64_t CurrentTimeMillis(timeval* tv) {
  uint64_t micros = TimeKeeper::CachedMicros();
  // A cached value of 0 means there is no reading to use.
  if (micros == 0 || g_installedClock.load(std::memory_order_relaxed) != nullptr) {
    micros = GetClock().WallMicros();
  }
  // 1'500'250 microseconds give 1 second and 500'250 microseconds here, and 1500 as the result.
  if (tv != nullptr) {
    tv->tv_sec = static_cast<time_t>(micros / 1'000'000);
    tv->tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
  }
  return micros / 1000;
}

uint64_t CoarseMonotonicMillis() {
  if (g_installedClock.load(std::memory_order_relaxed) != nullptr) return MonotonicMillis();
  if (const uint64_t micros = TimeKeeper::CachedMonotonicMicros()) return micros / 1000;
  // A process that runs no clock thread (an embedding one) takes the kernel's coarse reading,
  // which is as cheap as the time() that wall ages used and lags the fine clock by a tick at most.
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1'000'000;
}

uint64_t CoarseTimeSeconds() {
  if (g_installedClock.load(std::memory_order_relaxed) != nullptr) return CurrentTimeSeconds();
  return static_cast<uint64_t>(time(nullptr));
}

// Nobody else can reach this temporary sleeper, so nothing can interrupt it.
void SleepFor(std::chrono::microseconds duration) { Sleeper().SleepFor(duration); }

bool Sleeper::SleepFor(std::chrono::microseconds duration) {
  std::unique_lock lock(mutex_);
  // WaitFor returns the interrupted flag, hence the negation. A flag set beforehand ends the sleep
  // at once.
  return !WaitFor(cond_, lock, duration, [this] { return interrupted_; });
}

void Sleeper::Interrupt() {
  std::lock_guard lock(mutex_);
  // Set under the mutex, so a sleeper cannot test the flag, miss the change and then wait through
  // the notification.
  interrupted_ = true;
  cond_.notify_all();
}

void Sleeper::Reset() {
  std::lock_guard lock(mutex_);
  interrupted_ = false;
}

bool Sleeper::interrupted() const {
  std::lock_guard lock(mutex_);
  return interrupted_;
}

}  // namespace vekt::fs
