#include "stream/consumer/fetch/fetch_reply_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

namespace vekt::fs {

int64_t FetchReplyWatch::ThisThreadsLoadSigns() {
  int64_t signs = LoopWatch::ThisThreadsPreemptions();
  // "run time, time waiting on a run queue, time slices", in nanoseconds.
  const int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return signs;
  char text[96];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return signs;
  text[got] = '\0';
  unsigned long long run = 0, waited = 0;
  if (std::sscanf(text, "%llu %llu", &run, &waited) == 2) {
    signs += static_cast<int64_t>(waited / kWaitPerSign);
  }
  return signs;
}

bool FetchReplyWatch::Watch(const std::atomic<bool>& done) {
  if (!std::exchange(armed_, false)) return false;
  if (const WhileWaiting whileWaiting = std::exchange(whileWaiting_, nullptr)) {
    whileWaiting(whileWaitingArg_);
  }
  LoopWatch& guard = guards_[static_cast<int>(kind_)];
  if (done.load(std::memory_order_acquire)) return true;
  if (!guard.ShouldWatch()) return false;
  const bool caught = WatchBriefly([&] { return done.load(std::memory_order_acquire); });
  guard.Watched(caught);
  ++watches_;
  if (caught) ++caught_;
  return caught;
}

}  // namespace vekt::fs
