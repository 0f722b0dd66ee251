#include "base/time_keeper.h"

#include <pthread.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "base/clock.h"
#include "base/fork_safe_mutex.h"
#include "base/log_sink.h"
#include "base/strings.h"
#include "base/thread.h"

namespace vekt::fs {
namespace {

constexpr uint64_t kStallMillis = 500;
constexpr useconds_t kTickMicros = 999;

uint64_t SystemMicros() {
  timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_usec);
}

uint64_t SystemMonotonicMicros() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

// Held while the thread starts. A forked child gets it back unlocked, to start its own.
constinit ForkSafeMutex g_startMutex;

}  // namespace

// A forked child has no clock thread and would otherwise read a frozen time. Registered at load,
// so that no thread is inside a first use of it when a fork comes.
const int TimeKeeper::childForgets_ = pthread_atfork(nullptr, nullptr, [] {
  cachedMicros_.store(0, std::memory_order_relaxed);
  cachedMonotonicMicros_.store(0, std::memory_order_relaxed);
});

int TimeKeeper::Start() {
  const std::lock_guard lock(g_startMutex);
  if (CachedMicros() != 0) return 0;
  if (childForgets_ != 0) return childForgets_;

  cachedMicros_.store(SystemMicros());
  cachedMonotonicMicros_.store(SystemMonotonicMicros());
  const int err = StartDetachedThread("fsrv.TT", Run);
  if (err != 0) {
    cachedMicros_.store(0);
    cachedMonotonicMicros_.store(0);
  }
  return err;
}

std::unique_lock<ForkSafeMutex> TimeKeeper::LockStartForTest() {
  return std::unique_lock(g_startMutex);
}

void TimeKeeper::ReportStall(uint64_t previousMillis, uint64_t nowMillis) {
  if (nowMillis > previousMillis + kStallMillis) {
    LogToSink(StringPrintf("TimeKeeper thread is not scheduled for %lu ms\n",
                           nowMillis - previousMillis));
  }
}

void TimeKeeper::Run() {
  // The stall is measured on the library's clock, which a test may replace, and never on the wall
  // clock: a clock set back or forward is no stall.
  for (uint64_t previous = MonotonicMillis();; usleep(kTickMicros)) {
    cachedMicros_.store(SystemMicros(), std::memory_order_relaxed);
    cachedMonotonicMicros_.store(SystemMonotonicMicros(), std::memory_order_relaxed);
    const uint64_t now = MonotonicMillis();
    ReportStall(previous, now);
    previous = now;
  }
}

}  // namespace vekt::fs
