#include "stream/consumer/fetch/watch_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cstdio>

#include "rpc/server/loop_watch.h"

namespace vekt::fs {

int64_t WatchGuard::ThisThreadsLoadSigns() {
  int64_t signs = LoopWatch::ThisThreadsPreemptions();
  // "run time, time waiting on a run queue, time slices", in nanoseconds; absent without the
  // scheduler's statistics, where only the preemptions count.
  const int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return signs;
  char text[96];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return signs;
  text[got] = '\0';
  unsigned long long run = 0;
  unsigned long long waited = 0;
  if (std::sscanf(text, "%llu %llu", &run, &waited) == 2) {
    signs += static_cast<int64_t>(waited / kWaitPerSign);
  }
  return signs;
}

bool WatchGuard::ShouldWatch() {
  if (paused_ > 0) {
    // What the pause spent is not the watches' doing: the next look counts from its end.
    if (--paused_ == 0) lastSigns_ = signs_();
    return false;
  }
  if (static_cast<unsigned>(std::popcount(recent_)) >= kCaughtNeeded) return true;
  if (++skipped_ < kProbeEvery) return false;
  skipped_ = 0;
  return true;
}

void WatchGuard::Watched(bool caught) {
  recent_ = static_cast<uint8_t>(recent_ << 1 | (caught ? 1 : 0));
  if (++watches_ < kWatchesPerLook) return;
  watches_ = 0;
  const int64_t now = signs_();
  if (lastSigns_ >= 0 && now - lastSigns_ > kSignsAllowed) {
    paused_ = kPausedWaits;
    return;
  }
  lastSigns_ = now;
}

}  // namespace vekt::fs
