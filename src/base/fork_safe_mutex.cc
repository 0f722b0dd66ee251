#include "base/fork_safe_mutex.h"

#include <pthread.h>

#include <new>
#include <type_traits>

namespace vekt::fs {

// Never destroyed: a lock may be taken after exit() has begun, by a thread that still runs.
static_assert(std::is_trivially_destructible_v<ForkSafeMutex>);

struct ForkSafeMutexes {
  // Guards adding to the list, which its walk in the child does not need: a lock joins it whole,
  // by one store of the head.
  static constinit inline std::mutex listing;
  static constinit inline std::atomic<ForkSafeMutex*> head = nullptr;

  // The child runs alone here. A lock that was being listed at the fork was not yet held: its
  // lister would have taken it only afterwards.
  static void RemakeInChild() {
    new (&listing) std::mutex;
    for (ForkSafeMutex* mutex = head.load(std::memory_order_acquire); mutex != nullptr;
         mutex = mutex->next_) {
      new (&mutex->mutex_) std::mutex;
      mutex->listed_.store(true, std::memory_order_relaxed);  // One listed just as the fork came.
    }
  }
};

namespace {

// At load, so that no thread is inside a first use of it when a fork comes.
[[maybe_unused]] const int g_remadeInChild =
    pthread_atfork(nullptr, nullptr, &ForkSafeMutexes::RemakeInChild);

}  // namespace

void ForkSafeMutex::ListSlowly() {
  const std::lock_guard lock(ForkSafeMutexes::listing);
  if (listed_.load(std::memory_order_relaxed)) return;
  next_ = ForkSafeMutexes::head.load(std::memory_order_relaxed);
  ForkSafeMutexes::head.store(this, std::memory_order_release);
  listed_.store(true, std::memory_order_release);
}

}  // namespace vekt::fs
