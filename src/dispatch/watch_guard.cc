/*
 * Decides at each wait whether a thread watches before it sleeps. ShouldWatch spends the pause and
 * probe counts, and Watched feeds each allowed watch's result back into them. The state is
 * unlocked, so one thread must make both calls.
 */
#include "dispatch/watch_guard.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <bit>
#include <cstdio>

#include "base/new_fd.h"

namespace vekt::fs {

int64_t WatchGuard::ThisThreadsPreemptions() {
  rusage usage;
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
  return usage.ru_nivcsw;
}

int64_t WatchGuard::ThisThreadsLoadSigns() {
  int64_t signs = ThisThreadsPreemptions();
  // "run time, time waiting on a run queue, time slices", in nanoseconds; absent without the
  // scheduler's statistics, where only the preemptions count.
  const int fd = OpenAboveStdio("/proc/thread-self/schedstat", O_RDONLY);
  if (fd < 0) return signs;
  char text[96];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return signs;
  text[got] = '\0';
  unsigned long long run = 0;
  unsigned long long waited = 0;
  if (std::sscanf(text, "%llu %llu", &run, &waited) == 2) {
    // Whole units only: 120,000 ns waited adds 2 signs.
    signs += static_cast<int64_t>(waited / kWaitPerSign);
  }
  return signs;
}

bool WatchGuard::ShouldWatch() {
  if (paused_ > 0) {
    // The wait that ends the pause is refused too, so pausedWaits of 3 refuses three.
    if (--paused_ == 0 && limits_.countAtPauseEnd) lastSigns_ = signs_();
    return false;
  }
  // From 0xff, seven misses in a row leave one bit set, and probing starts.
  if (static_cast<unsigned>(std::popcount(recent_)) >= kCaughtNeeded) return true;
  if (++skipped_ < kProbeEvery) return false;
  skipped_ = 0;
  return true;
}

void WatchGuard::Watched(bool caught) {
  recent_ = static_cast<uint8_t>(recent_ << 1 | (caught ? 1 : 0));
  if (++watches_ < limits_.watchesPerLook) return;
  watches_ = 0;
  const int64_t now = signs_();
  // A negative lastSigns_ means no baseline, so this look only records one.
  if (lastSigns_ >= 0 && now - lastSigns_ > limits_.signsAllowed) {
    paused_ = limits_.pausedWaits;
    lastSigns_ = -1;
    return;
  }
  lastSigns_ = now;
}

}  // namespace vekt::fs
