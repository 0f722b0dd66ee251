#include "cluster/call/blocking_pool.h"

#include <chrono>

#include "base/clock.h"
#include "base/thread.h"
#include "cluster/settings/java_vm.h"

namespace vekt::fs {
namespace {

constexpr std::chrono::seconds kIdleLife{30};

}  // namespace

int BlockingPool::Submit(AsyncTask* task) {
  const std::lock_guard lock(mutex_);
  tasks_.push_back(task);
  const int err = StartLacking();
  if (threads_ == 0) {
    tasks_.pop_back();
    return err;
  }
  arrived_.notify_one();
  return 0;
}

int BlockingPool::StartLacking() {
  // The retry thread comes with the first worker: once starts are refused it could not be had.
  if (!retrying_ && StartDetachedThread(retryThreadName_, [this] { Retry(); }) == 0) {
    retrying_ = true;
  }
  // Each task queued is to find an idle thread: also those that a refused start left waiting for
  // busy threads, which may never be free again.
  while (Lacking()) {
    if (const int err = StartDetachedThread(threadName_, [this] { Serve(); }); err != 0) {
      refused_.notify_one();
      return err;
    }
    ++threads_, ++idle_;
  }
  return 0;
}

void BlockingPool::Retry() {
  std::unique_lock lock(mutex_);
  for (;;) {
    refused_.wait(lock, [this] { return Lacking() || threads_ == 0; });
    // With no worker left there is no task either (Submit keeps none without a thread): the
    // retry thread ends with the pool's last worker, and the next first worker brings it back.
    if (threads_ == 0) break;
    // Only the time passes: a start refused meanwhile needs no earlier try.
    (void)WaitFor(refused_, lock, kStartRetry, [] { return false; });
    (void)StartLacking();
  }
  retrying_ = false;
}

void BlockingPool::Serve() {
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
    if (--threads_ == 0) refused_.notify_one();
  }
  // A step may have called into Java, which attached this thread: a thread that ends attached
  // stays a live thread of the virtual machine for good.
  DetachThread();
}

int SubmitBlockingTask(AsyncTask* task, BlockingLane lane) {
  static auto* const steps = new BlockingPool("AsyncBlocker", "BlockerRetry", kMaxBlockingThreads);
  static auto* const ends = new BlockingPool("AsyncEnder", "EnderRetry", kMaxBlockingThreads);
  return (lane == BlockingLane::kEnds ? ends : steps)->Submit(task);
}

}  // namespace vekt::fs
