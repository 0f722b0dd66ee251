#pragma once

#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

// Time as the library sees it. Every expiry, timer and back-off goes through these functions, so
// a test can replace the clock and need not wait. All of them may be called from any thread.

namespace vekt::fs {

// A source of time. The system's is used unless SetClock installs another.
class Clock {
 public:
  virtual ~Clock() = default;

  virtual uint64_t WallMicros() = 0;
  virtual uint64_t MonotonicMicros() = 0;

  // Waits on `cond` until `done` holds or MonotonicMicros reaches `deadline`; returns `done()`.
  virtual bool Wait(std::condition_variable& cond, std::unique_lock<std::mutex>& lock,
                    uint64_t deadline, const std::function<bool()>& done) = 0;

  virtual int PollTimeoutMillis(int millis) = 0;
};

// Installs `clock`, which must outlive every thread that may use it. Null restores the system's.
void SetClock(Clock* clock);
Clock& GetClock();

// Wall-clock time since the epoch. Once the TimeKeeper runs this is a memory load, about a
// millisecond stale. `tv`, if given, receives the same reading.
uint64_t CurrentTimeMillis(timeval* tv = nullptr);

// Wall-clock time since the epoch, read afresh.
inline uint64_t CurrentTimeMicros() { return GetClock().WallMicros(); }
inline uint64_t CurrentTimeSeconds() { return CurrentTimeMillis() / 1000; }

// The same, a few milliseconds stale and nearly free: for expiry tests on hot paths.
uint64_t CoarseTimeSeconds();

// Time that never steps, from an arbitrary origin: for durations and deadlines.
inline uint64_t MonotonicMicros() { return GetClock().MonotonicMicros(); }
inline uint64_t MonotonicMillis() { return MonotonicMicros() / 1000; }

// The real time-out to give poll or epoll_wait in order to wake `millis` from now on this clock.
// The wait may end early, so the caller looks at the time again. Negative means no limit.
inline int PollTimeoutMillis(int millis) { return GetClock().PollTimeoutMillis(millis); }

// Waits on `cond` until `done()` holds or `timeout` has passed; returns `done()`.
template <typename Predicate>
bool WaitFor(std::condition_variable& cond, std::unique_lock<std::mutex>& lock,
             std::chrono::microseconds timeout, Predicate done) {
  Clock& clock = GetClock();
  const uint64_t span = timeout.count() > 0 ? static_cast<uint64_t>(timeout.count()) : 0;
  return clock.Wait(cond, lock, clock.MonotonicMicros() + span, std::ref(done));
}

// The same with a deadline on the scale of MonotonicMillis.
template <typename Predicate>
bool WaitUntil(std::condition_variable& cond, std::unique_lock<std::mutex>& lock,
               uint64_t deadlineMillis, Predicate done) {
  const uint64_t deadline = deadlineMillis > UINT64_MAX / 1000 ? UINT64_MAX : deadlineMillis * 1000;
  return GetClock().Wait(cond, lock, deadline, std::ref(done));
}

// Sleeps for the whole of `duration`; signals do not shorten it.
void SleepFor(std::chrono::microseconds duration);

// A sleep that another thread can end, for back-offs and periodic threads that must stop promptly:
//
//   while (sleeper_.SleepFor(period)) Tick();
class Sleeper {
 public:
  // True if the whole time passed, false if interrupted.
  bool SleepFor(std::chrono::microseconds duration);

  // Ends every present and future sleep, until Reset.
  void Interrupt();
  void Reset();
  bool interrupted() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  bool interrupted_ = false;  // Guarded by mutex_.
};

}  // namespace vekt::fs
