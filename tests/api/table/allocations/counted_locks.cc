#include "tests/api/table/allocations/counted_locks.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEKT_COUNT_LOCKS 0
#else
#define VEKT_COUNT_LOCKS 1
#endif

namespace {

std::atomic<long> g_locks{0};

}  // namespace

#if VEKT_COUNT_LOCKS
namespace {

using LockFunction = int (*)(pthread_mutex_t*);

LockFunction RealLock() {
  static const auto real = reinterpret_cast<LockFunction>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  return real;
}

// Found before any thread of the library starts.
[[maybe_unused]] const LockFunction g_found = RealLock();

}  // namespace

// The library's calls come here, as the program's definition comes before the C library's.
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  g_locks.fetch_add(1, std::memory_order_relaxed);
  return RealLock()(mutex);
}
#endif

namespace vekt::fs {

bool LocksCounted() { return VEKT_COUNT_LOCKS != 0; }

long CountedLocks() { return g_locks.load(); }

}  // namespace vekt::fs
