// How many of the process's event loops may watch epoll at once (`WatchCap`).
//
// A loop's watch keeps a processor busy for its length. Each loop's guard (loop_watch.h) looks
// only at that loop, so a process of several RPC threads, each woken often, could keep as many
// processors spinning as it has loops. The cap is one watching loop for every four processors that
// the process may run on, at least one; none where spinning does not pay at all
// (`IdleWorkers::SpinningPays`). A loop that finds the cap reached sleeps at once, as an idle loop
// does.
//
// Shared by every loop of the process; any thread, no lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace vekt::fs {

class WatchCap {
 public:
  // The loops that may watch at once, for `processors` that the process may run on.
  static unsigned CapFor(unsigned processors);

  // The cap of this process, taken once from its processors (`sched_getaffinity`).
  static unsigned Cap();

  // Takes a place for one watch; false, having taken nothing, when the cap is reached.
  static bool Take();

  // Gives back the place of a watch that `Take` allowed, once the watch has ended.
  static void GiveBack() { watching_.fetch_sub(1, std::memory_order_release); }

  // The watches that `Take` has allowed in this process so far, for tests and counts.
  static uint64_t Taken() { return taken_.load(std::memory_order_relaxed); }

 private:
  static inline std::atomic<unsigned> watching_ = 0;
  static inline std::atomic<uint64_t> taken_ = 0;
};

// Holds a place that `WatchCap::Take` gave, and gives it back when it goes.
class WatchPlace {
 public:
  WatchPlace() : held_(WatchCap::Take()) {}
  ~WatchPlace() {
    if (held_) WatchCap::GiveBack();
  }
  WatchPlace(const WatchPlace&) = delete;
  WatchPlace& operator=(const WatchPlace&) = delete;

  explicit operator bool() const { return held_; }

 private:
  const bool held_;
};

}  // namespace vekt::fs
