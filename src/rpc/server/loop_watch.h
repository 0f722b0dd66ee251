// Whether an event loop about to sleep in epoll should watch it briefly first (`WatchBriefly`).
//
// A watch pays when what the loop waits for comes within it, and costs a processor for its length
// when it does not. The guard stops the watching while it does not pay:
// - while fewer than `kCaughtNeeded` of the loop's last eight watches caught something, save one
//   watch in `kProbeEvery`, which finds out when they would catch again;
// - for the next `kPausedPolls` polls once the thread was preempted more than `kPreemptionsAllowed`
//   times over `kWatchesPerLook` watches: the machine is loaded, and a spinning loop would take a
//   processor from the threads doing the work. The count is read once per `kWatchesPerLook`
//   watches, so it costs one system call in that many.
// A loop that never watches (idle, or on too few processors) never reads it.
//
// Each loop's thread keeps its own guard; nothing here is shared between threads.
#pragma once

#include <cstdint>

namespace vekt::fs {

class LoopWatch {
 public:
  static constexpr unsigned kCaughtNeeded = 2;
  static constexpr unsigned kProbeEvery = 8;
  static constexpr unsigned kWatchesPerLook = 64;
  static constexpr int64_t kPreemptionsAllowed = 8;
  static constexpr unsigned kPausedPolls = 256;

  // The thread's involuntary context switches so far; tests give their own.
  using SwitchCount = int64_t (*)();
  static int64_t ThisThreadsPreemptions();

  explicit LoopWatch(SwitchCount preemptions = &ThisThreadsPreemptions)
      : preemptions_(preemptions) {}

  // For a loop that was woken by its sockets or a wake last time: whether to watch now.
  bool ShouldWatch();

  // What the watch that `ShouldWatch` allowed found.
  void Watched(bool caught);

 private:
  SwitchCount preemptions_;
  uint8_t recent_ = 0xff;  // The last eight watches, a bit each, 1 for caught; trusting at first.
  unsigned skipped_ = 0;   // Watches not made since the last, while they mostly ended empty.
  unsigned paused_ = 0;    // Polls left without watching, after the thread was preempted.
  unsigned watches_ = 0;   // Since the last look at the preemptions.
  int64_t lastPreemptions_ = -1;
};

}  // namespace vekt::fs
