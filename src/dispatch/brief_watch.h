// A thread about to sleep until something happens watches for it a short while first: on this
// kind of machine a sleeping thread's wake-up costs tens of microseconds (its processor halts when
// idle), while an answer that comes within the watch costs it nothing of the sort.
//
// Used by the RPC threads' event loops before they sleep in epoll; the pool's idle workers
// (idle_workers.h) watch their semaphores the same way, with the same budget. Any thread may call
// it; it takes no lock.
#pragma once

#include <chrono>
#include <cstdint>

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

}  // namespace vekt::fs
