// Whether a consumer thread about to sleep (a fetcher waiting for its call's reply, a poll waiting
// for rows) should watch briefly first (`WatchBriefly`).
//
// A watch pays when what the thread waits for comes within it, and costs a processor for its
// length when it does not; on a loaded machine it also takes that processor from the threads
// doing the work, whose wake-ups are then cheap anyway (their processors are awake). So it stops:
// - while fewer than `kCaughtNeeded` of the thread's last eight watches caught something, save one
//   watch in `kProbeEvery`, which finds out when they would catch again;
// - for the next `kPausedWaits` waits once the thread showed more than `kSignsAllowed` signs of
//   load over `kWatchesPerLook` watches: a preemption, or each `kWaitPerSign` it spent runnable
//   but waiting for a processor. The count is read when a pause ends and once per
//   `kWatchesPerLook` watches, so it costs one read of the thread's statistics in that many.
//
// Each thread keeps its own; nothing here is shared between threads.
#pragma once

#include <cstdint>

namespace vekt::fs {

class WatchGuard {
 public:
  static constexpr unsigned kCaughtNeeded = 2;
  static constexpr unsigned kProbeEvery = 8;
  static constexpr unsigned kWatchesPerLook = 16;
  static constexpr int64_t kSignsAllowed = 4;
  static constexpr unsigned kPausedWaits = 1024;
  static constexpr int64_t kWaitPerSign = 50'000;  // ns

  // The thread's signs of load so far; tests give their own.
  using SignCount = int64_t (*)();
  static int64_t ThisThreadsLoadSigns();

  explicit WatchGuard(SignCount signs = &ThisThreadsLoadSigns) : signs_(signs) {}

  // Whether the next `ShouldWatch` may allow a watch, without counting a wait.
  bool MayWatch() const { return paused_ == 0; }

  // For a thread about to sleep: whether to watch now. Counts a wait.
  bool ShouldWatch();

  // What the watch that `ShouldWatch` allowed found.
  void Watched(bool caught);

 private:
  SignCount signs_;
  uint8_t recent_ = 0xff;  // The last eight watches, a bit each, 1 for caught; trusting at first.
  unsigned skipped_ = 0;   // Watches not made since the last, while they mostly ended empty.
  unsigned paused_ = 0;    // Waits left without watching, after signs of load.
  unsigned watches_ = 0;   // Since the last look at the signs.
  int64_t lastSigns_ = -1;
};

}  // namespace vekt::fs
