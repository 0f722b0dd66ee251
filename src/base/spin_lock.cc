#include "base/spin_lock.h"

#include <sched.h>

namespace vekt {
namespace {

// About a microsecond of watching before each yield: longer than any holder should take.
constexpr int kSpinsBeforeYield = 128;

inline void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace

void SpinLock::LockContended() noexcept {
  for (;;) {
    for (int spins = 0; spins < kSpinsBeforeYield; ++spins) {
      if (!locked_.load(std::memory_order_relaxed) &&
          !locked_.exchange(true, std::memory_order_acquire)) {
        return;
      }
      Relax();
    }
    sched_yield();
  }
}

}  // namespace vekt
