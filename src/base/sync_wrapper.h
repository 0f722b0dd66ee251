#pragma once

#include <semaphore.h>

#include <cerrno>

namespace vekt::fs {

// Lets a thread that may block wait for one asynchronous operation:
//
//   SyncWrapper sync;
//   StartRead(..., SyncWrapper::Signal, &sync);
//   return sync.Wait();
//
// The completion may come from any thread, even before Wait. Never wait on a dispatch or RPC
// thread.
class SyncWrapper {
 public:
  SyncWrapper() { sem_init(&done_, 0, 0); }
  SyncWrapper(const SyncWrapper&) = delete;
  SyncWrapper& operator=(const SyncWrapper&) = delete;
  ~SyncWrapper() { sem_destroy(&done_); }

  // Returns the operation's error code. Afterwards the wrapper is ready for another operation.
  [[nodiscard]] int Wait() {
    const int callersErrno = errno;
    while (sem_wait(&done_) != 0) errno = callersErrno;
    return err_;
  }

  // Once for each Wait.
  void Signal(int err) {
    err_ = err;
    sem_post(&done_);
  }

  // The same as a CallbackFunc.
  static void Signal(void* wrapper, int err) { static_cast<SyncWrapper*>(wrapper)->Signal(err); }

 private:
  // The waiter may destroy a semaphore while sem_post is still returning. A condition variable
  // would have to be notified under its lock, on which the woken waiter would then block again.
  sem_t done_;
  int err_ = 0;
};

}  // namespace vekt::fs
