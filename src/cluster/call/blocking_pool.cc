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
  // Each task queued, this one too, is to find an idle thread: so the tasks that a refused start
  // left waiting for busy threads, which may never be free again, have theirs started here.
  int err = 0;
  while (tasks_.size() + 1 > idle_ && threads_ < maxThreads_) {
    err = StartDetachedThread(threadName_, [this] { Serve(); });
    if (err != 0) break;
    ++threads_, ++idle_;
  }
  if (threads_ == 0) return err;
  tasks_.push_back(task);
  arrived_.notify_one();
  return 0;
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
    --threads_;
  }
  // A step may have called into Java, which attached this thread: a thread that ends attached
  // stays a live thread of the virtual machine for good.
  DetachThread();
}

int SubmitBlockingTask(AsyncTask* task, BlockingLane lane) {
  static auto* const steps = new BlockingPool("AsyncBlocker", kMaxBlockingThreads);
  static auto* const ends = new BlockingPool("AsyncEnder", kMaxBlockingThreads);
  return (lane == BlockingLane::kEnds ? ends : steps)->Submit(task);
}

}  // namespace vekt::fs
