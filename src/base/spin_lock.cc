#include "base/spin_lock.h"

#include <sched.h>
#include <time.h>

#include <algorithm>

namespace vekt {
namespace {

// About a microsecond of watching before each yield: longer than any holder should take.
constexpr int kSpinsBeforeYield = 128;
// Then a few yields, for a holder that lost its processor, before the waiter naps.
constexpr int kYieldsBeforeNaps = 4;
// Naps from 20 microseconds, doubling up to a millisecond. A holder gives the lock back with a
// plain store, which wakes nobody: so a waiter naps, rather than sleeps until woken, and a
// lock given back while it naps waits for the nap's end.
constexpr long kFirstNapNanos = 20'000;
constexpr long kLongestNapNanos = 1'000'000;

inline void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace

void SpinLock::LockContended() noexcept {
  long nap = kFirstNapNanos;
  for (int round = 0;; ++round) {
    for (int spins = 0; spins < kSpinsBeforeYield; ++spins) {
      if (!locked_.load(std::memory_order_relaxed) &&
          !locked_.exchange(true, std::memory_order_acquire)) {
        return;
      }
      Relax();
    }
    if (round < kYieldsBeforeNaps) {
      sched_yield();
      continue;
    }
    const timespec pause = {0, nap};
    nanosleep(&pause, nullptr);
    nap = std::min(nap * 2, kLongestNapNanos);
  }
}

}  // namespace vekt
