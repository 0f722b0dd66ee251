#pragma once

#include <condition_variable>
#include <mutex>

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
  // Returns the operation's error code. Afterwards the wrapper is ready for another operation.
  [[nodiscard]] int Wait() {
    std::unique_lock lock(mutex_);
    cond_.wait(lock, [this] { return done_; });
    done_ = false;
    return err_;
  }

  void Signal(int err) {
    // Notifies under the lock: the waiter destroys this object as soon as it sees done_.
    std::lock_guard lock(mutex_);
    err_ = err;
    done_ = true;
    cond_.notify_one();
  }

  // The same as a CallbackFunc.
  static void Signal(void* wrapper, int err) { static_cast<SyncWrapper*>(wrapper)->Signal(err); }

 private:
  std::mutex mutex_;  // Guards done_ and err_.
  std::condition_variable cond_;
  bool done_ = false;
  int err_ = 0;
};

}  // namespace vekt::fs
