#include "cluster/call/blocking_pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/clock.h"
#include "base/thread.h"
#include "cluster/settings/java_vm.h"

namespace vekt::fs {
namespace {

constexpr size_t kMaxThreads = 256;
constexpr std::chrono::seconds kIdleLife{30};

class BlockingPool {
 public:
  int Submit(AsyncTask* task) {
    std::lock_guard lock(mutex_);
    if (tasks_.size() >= idle_ && threads_ < kMaxThreads) {
      const int err = StartDetachedThread("AsyncBlocker", [this] { Serve(); });
      if (err != 0 && threads_ == 0) return err;
      if (err == 0) ++threads_, ++idle_;
    }
    tasks_.push_back(task);
    arrived_.notify_one();
    return 0;
  }

 private:
  void Serve() {
    {
      std::unique_lock lock(mutex_);
      while (WaitFor(arrived_, lock, kIdleLife, [this] { return !tasks_.empty(); })) {
        AsyncTask* task = tasks_.front();
        tasks_.pop_front();
        --idle_;
        lock.unlock();
        task->func(task->arg, task->err);
        lock.lock();
        ++idle_;
      }
      --idle_;
      --threads_;
    }
    // A step may have called into Java, which attached this thread: a thread that ends attached
    // stays a live thread of the virtual machine for good.
    DetachThread();
  }

  std::mutex mutex_;  // Guards the rest.
  std::condition_variable arrived_;
  std::deque<AsyncTask*> tasks_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

}  // namespace

int SubmitBlockingTask(AsyncTask* task) {
  static auto* const pool = new BlockingPool;
  return pool->Submit(task);
}

}  // namespace vekt::fs
