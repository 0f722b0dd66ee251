// A thread about to sleep until something happens watches for it a short while first: on this
// kind of machine a sleeping thread's wake-up costs tens of microseconds (its processor halts when
// idle), while an answer that comes within the watch costs it nothing of the sort.
//
// Used by the RPC threads' event loops before they sleep in epoll; the pool's idle workers
// (idle_workers.h) watch their semaphores the same way, with the same budget. Any thread may call
// it; it takes no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>

#include "dispatch/idle_workers.h"

namespace vekt::fs {

// One pause of a spinning loop, which lets the processor's other thread run meanwhile.
inline void CpuRelaxOnce() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Calls `ready` until it returns true or `IdleWorkers::kSpinNanos` have passed, and returns its
// last answer. Once per wait, so a thread idle for long spends at most that much processor after
// its last work. False at once where spinning does not pay (`IdleWorkers::SpinningPays`).
template <typename Ready>
bool WatchBriefly(Ready&& ready) {
  if (!IdleWorkers::SpinningPays()) return false;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + std::chrono::nanoseconds(IdleWorkers::kSpinNanos);
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
    if (i % 8 == 0 && Clock::now() >= until) return false;
    CpuRelaxOnce();
  }
}

// A thread that waits for the replies of its own calls may install a watcher, which the RPC front
// asks before such a wait sleeps: the consumer's fetcher threads, whose replies come within a
// round trip while the thread has nothing else to do. The watcher lives as long as its scope; only
// its own thread calls it.
class ReplyWatcher {
 public:
  // Watches `done`, which the call's completion sets before it wakes the waiter, for as long as
  // the watcher judges it pays. Returns whether it was seen set.
  virtual bool Watch(const std::atomic<bool>& done) = 0;

  // The calling thread's watcher, or null.
  static ReplyWatcher* OfThisThread() { return current_; }

  // Installs a watcher on the calling thread until the scope ends.
  class Scope {
   public:
    explicit Scope(ReplyWatcher& watcher) : before_(std::exchange(current_, &watcher)) {}
    ~Scope() { current_ = before_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    ReplyWatcher* const before_;
  };

 protected:
  ~ReplyWatcher() = default;

 private:
  static inline thread_local ReplyWatcher* current_ = nullptr;
};

}  // namespace vekt::fs
