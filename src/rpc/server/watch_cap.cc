/*
 * Caps the process's simultaneous epoll watches with one atomic count, which `Take` raises only
 * while it is below a cap fixed at first use.
 */
#include "rpc/server/watch_cap.h"

#include <algorithm>

#include "dispatch/idle_workers.h"

namespace vekt::fs {
unsigned WatchCap::CapFor(unsigned processors) { return std::max(1u, processors / 4); }

unsigned WatchCap::Cap() {
  static const unsigned cap =
      IdleWorkers::SpinningPays() ? CapFor(IdleWorkers::UsableProcessors()) : 0;
  return cap;
}

bool WatchCap::Take() {
  const unsigned cap = Cap();
  unsigned watching = watching_.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads `watching`, so the cap is checked again against the fresh count.
    if (watching >= cap) return false;
  } while (!watching_.compare_exchange_weak(watching, watching + 1, std::memory_order_acquire,
                                            std::memory_order_relaxed));
  taken_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace vekt::fs
