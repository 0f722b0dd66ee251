#include "rpc/server/watch_cap.h"

#include <sched.h>

#include <algorithm>
#include <thread>

#include "dispatch/idle_workers.h"

namespace vekt::fs {
namespace {

// The processors this process may run on, which a container or `taskset` can make fewer than the
// machine's.
unsigned UsableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

}  // namespace

unsigned WatchCap::CapFor(unsigned processors) { return std::max(1u, processors / 4); }

unsigned WatchCap::Cap() {
  static const unsigned cap = IdleWorkers::SpinningPays() ? CapFor(UsableProcessors()) : 0;
  return cap;
}

bool WatchCap::Take() {
  const unsigned cap = Cap();
  unsigned watching = watching_.load(std::memory_order_relaxed);
  do {
    if (watching >= cap) return false;
  } while (!watching_.compare_exchange_weak(watching, watching + 1, std::memory_order_acquire,
                                            std::memory_order_relaxed));
  taken_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace vekt::fs
