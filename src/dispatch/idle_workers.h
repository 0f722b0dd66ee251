// Workers waiting for work, woken the last to go idle first: its core and cache are likeliest still
// warm, where a condition variable would wake the one that has waited longest.
#pragma once

#include <semaphore.h>

#include <mutex>

namespace vekt::fs {

// A worker's place on the list, on its own stack. Workers never end, so a producer may wake one
// after unlocking.
struct IdleWorker {
  IdleWorker() { sem_init(&wake, 0, 0); }
  IdleWorker(const IdleWorker&) = delete;
  IdleWorker& operator=(const IdleWorker&) = delete;

  // Lets go of `lock`, sleeps until woken, and takes it again.
  void Sleep(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    while (sem_wait(&wake) != 0) continue;  // Interrupted.
    lock.lock();
  }
  // Once each time the worker was taken off the list.
  void Wake() { sem_post(&wake); }

  sem_t wake;
  IdleWorker* next = nullptr;
};

// A stack, guarded by the owner's mutex.
class IdleWorkers {
 public:
  void Push(IdleWorker& worker) {
    worker.next = top_;
    top_ = &worker;
  }
  // The last to go idle, off the list; null if none is. Wake it once the mutex is released.
  IdleWorker* Take() {
    IdleWorker* const top = top_;
    if (top != nullptr) top_ = top->next;
    return top;
  }

 private:
  IdleWorker* top_ = nullptr;
};

}  // namespace vekt::fs
