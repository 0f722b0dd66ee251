// A process-wide mutex that a forked child gets back unlocked. Only the thread that forks runs in
// the child: a lock that another thread held at that moment would stay taken there for good, and
// the child's first use of it, often as its exit ends the forking thread's thread-local objects,
// would never return. One handler, registered as the library loads, makes every such lock afresh
// in the child before the child's own code runs.
//
// What the lock guards stays as its holder left it, between two of its stores: a lock belongs here
// only where that state is still usable, if perhaps short of what the holder was adding (say so
// beside it). A lock whose data the child must not touch at all stays a plain one, and its owner
// says that the child does not use it.
//
// For objects of static storage only, made at compile time (`constinit` at namespace scope, or a
// static member): it lists itself for the child at its first lock and is never destroyed. Any
// thread; it is a std::mutex otherwise.
#pragma once

#include <atomic>
#include <mutex>

namespace vekt::fs {

class ForkSafeMutex {
 public:
  constexpr ForkSafeMutex() = default;
  ForkSafeMutex(const ForkSafeMutex&) = delete;
  ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

  void lock() {
    List();
    mutex_.lock();
  }
  [[nodiscard]] bool try_lock() {
    List();
    return mutex_.try_lock();
  }
  void unlock() { mutex_.unlock(); }

 private:
  friend struct ForkSafeMutexes;

  // Listed before the first holder takes it, so that a fork made while it is held finds it.
  void List() {
    if (!listed_.load(std::memory_order_acquire)) [[unlikely]]
      ListSlowly();
  }
  void ListSlowly();

  std::mutex mutex_;
  std::atomic<bool> listed_ = false;
  ForkSafeMutex* next_ = nullptr;  // Fixed once listed.
};

}  // namespace vekt::fs
