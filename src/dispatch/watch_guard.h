// Whether a thread about to sleep should watch briefly first (`WatchBriefly`): an RPC thread's
// event loop before it sleeps in epoll, a stream consumer's fetcher before it sleeps for its call's
// reply, a poll before it sleeps for rows.
//
// A watch pays when what the thread waits for comes within it, and costs a processor for its length
// when it does not; on a loaded machine it also takes that processor from the threads doing the
// work. So the guard stops the watching:
// - while fewer than `kCaughtNeeded` of the thread's last eight watches caught something, save one
//   watch in `kProbeEvery`, which finds out when they would catch again;
// - for the next `Limits::pausedWaits` waits once the thread showed more than
//   `Limits::signsAllowed` signs of load over `Limits::watchesPerLook` watches. What counts as a
//   sign is its user's to say (`SignCount`): the thread's preemptions, or those and the time it
//   spent runnable without a processor. The count is read once per `watchesPerLook` watches (and,
//   if the limits say so, as a pause ends), so a thread that never watches never reads it.
// What a pause spends is not the watches' doing: it never counts toward the next pause.
//
// Each thread keeps its own guard; nothing here is shared between threads.
#pragma once

#include <cstdint>

namespace vekt::fs {

class WatchGuard {
 public:
  static constexpr unsigned kCaughtNeeded = 2;
  static constexpr unsigned kProbeEvery = 8;

  struct Limits {
    unsigned watchesPerLook;
    int64_t signsAllowed;
    unsigned pausedWaits;
    // Whether the count is read as a pause ends, so that the first look after it can pause again;
    // else that look only takes the count, and the one after it compares.
    bool countAtPauseEnd;
  };

  // The thread's signs of load so far; tests give their own.
  using SignCount = int64_t (*)();
  // The thread's involuntary context switches.
  static int64_t ThisThreadsPreemptions();
  // Those, and each `kWaitPerSign` the thread spent runnable but waiting for a processor (a woken
  // thread that waits for one is the cost a watch would add to); without the scheduler's
  // statistics only the preemptions count.
  static constexpr int64_t kWaitPerSign = 50'000;  // ns
  static int64_t ThisThreadsLoadSigns();

  WatchGuard(const Limits& limits, SignCount signs) : limits_(limits), signs_(signs) {}

  // Whether the next `ShouldWatch` may allow a watch, without counting a wait.
  bool MayWatch() const { return paused_ == 0; }

  // For a thread about to sleep: whether to watch now. Counts a wait.
  bool ShouldWatch();

  // What the watch that `ShouldWatch` allowed found.
  void Watched(bool caught);

 private:
  Limits limits_;
  SignCount signs_;
  uint8_t recent_ = 0xff;  // The last eight watches, a bit each, 1 for caught; trusting at first.
  unsigned skipped_ = 0;   // Watches not made since the last, while they mostly ended empty.
  unsigned paused_ = 0;    // Waits left without watching, after signs of load.
  unsigned watches_ = 0;   // Since the last look at the signs.
  int64_t lastSigns_ = -1;
};

}  // namespace vekt::fs
