// Workers waiting for work, woken the last to go idle first: its core and cache are likeliest still
// warm, where a condition variable would wake the one that has waited longest.
#pragma once

#include <semaphore.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace vekt::fs {

// A worker's place on the list, on its own stack. Workers never end, so a producer may wake one
// after unlocking.
struct IdleWorker {
  IdleWorker() { sem_init(&wake, 0, 0); }
  IdleWorker(const IdleWorker&) = delete;
  IdleWorker& operator=(const IdleWorker&) = delete;

  // Once each time the worker was taken off the list.
  void Wake() { sem_post(&wake); }

  sem_t wake;
  IdleWorker* next = nullptr;
};

// A stack, guarded by the owner's mutex; only the watch below is shared without it.
//
// On a list that spins, the worker that went idle last watches its semaphore for a short while
// before it sleeps: work that comes within that time costs the producer an atomic addition rather
// than a system call, and the worker no sleep and wake-up, which on a virtual machine cost several
// microseconds each. It is the worker that `Take` returns first. Only one worker of a list spins at
// a time, the one that went idle last, so an idle list keeps at most one processor busy, for at
// most `kSpinNanos` after its last work.
class IdleWorkers {
 public:
  static constexpr int64_t kSpinNanos = 50'000;

  explicit IdleWorkers(bool spins = false) : spins_(spins && SpinningPays()) {}

  // Puts `me` on the list, lets go of `lock`, waits until `me` is woken, and takes `lock` again.
  void Sleep(IdleWorker& me, std::unique_lock<std::mutex>& lock);

  // The last to go idle, off the list; null if none is. Wake it once the mutex is released.
  IdleWorker* Take() {
    IdleWorker* const top = top_;
    if (top != nullptr) top_ = top->next;
    return top;
  }

  // Whether a spinner can have a processor to itself: not with fewer than four that the process
  // may run on.
  static bool SpinningPays();

  // The processors this process may run on, which a container or `taskset` can make fewer than
  // the machine's.
  static unsigned UsableProcessors();

 private:
  // True if `me` was woken while it watched; false once the budget is spent or another worker
  // took over the watching.
  bool SpinUntilWoken(IdleWorker& me);

  const bool spins_;
  IdleWorker* top_ = nullptr;
  std::atomic<IdleWorker*> spinner_ = nullptr;  // The worker watching its semaphore, if any.
};

// While one lives on a thread, the wakes that the thread asks for through WakeSoon wait in it, in
// their order, until WakeHeld or its end. For an RPC thread's turn, which completes replies and
// then writes the requests that those completions posted to it: a waiter's wake-up, a system call
// of several microseconds, then follows those writes rather than holding them back. Each wake held
// is made exactly once, by the holder's thread; a worker taken off its list stays asleep until
// then, so nothing that the holder's thread does meanwhile may wait for that worker. One made
// inside another leaves the wakes to it.
class HeldWakes {
 public:
  HeldWakes();
  HeldWakes(const HeldWakes&) = delete;
  HeldWakes& operator=(const HeldWakes&) = delete;
  ~HeldWakes();

  // Makes the wakes held so far, and goes on holding.
  void WakeHeld();

  // Wakes `worker`, taken off its list, or holds its wake in the thread's HeldWakes while it has
  // one.
  static void WakeSoon(IdleWorker* worker);

  // Whether the calling thread holds a wake not yet made, for a check before it waits for workers.
  static bool AnyHeld();

 private:
  // More than a turn ever holds: further wakes are made at once.
  static constexpr size_t kMost = 16;

  const bool holds_;
  size_t count_ = 0;
  std::array<IdleWorker*, kMost> workers_;
};

}  // namespace vekt::fs
