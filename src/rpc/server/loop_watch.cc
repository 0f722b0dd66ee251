/*
 * Decides at each poll whether the loop should watch, from how recent watches ended and how often
 * the thread was preempted. Each watch must be reported through Watched, whose counts steer
 * ShouldWatch.
 */
#include "rpc/server/loop_watch.h"

#include <sys/resource.h>

#include <bit>

namespace vekt::fs {

int64_t LoopWatch::ThisThreadsPreemptions() {
  rusage usage;
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
  return usage.ru_nivcsw;
}

bool LoopWatch::ShouldWatch() {
  if (paused_ > 0) {
    --paused_;
    return false;
  }
  if (static_cast<unsigned>(std::popcount(recent_)) >= kCaughtNeeded) return true;
  if (++skipped_ < kProbeEvery) return false;
  skipped_ = 0;
  return true;
}

void LoopWatch::Watched(bool caught) {
  // The cast drops the oldest result and leaves the last eight: 10110010 and a catch give
  // 01100101.
  recent_ = static_cast<uint8_t>(recent_ << 1 | (caught ? 1 : 0));
  if (++watches_ < kWatchesPerLook) return;
  watches_ = 0;
  const int64_t now = preemptions_();
  if (lastPreemptions_ >= 0 && now - lastPreemptions_ > kPreemptionsAllowed) {
    paused_ = kPausedPolls;
    lastPreemptions_ = -1;  // What the pause spends is not the watches' doing.
    return;
  }
  lastPreemptions_ = now;
}

}  // namespace vekt::fs
