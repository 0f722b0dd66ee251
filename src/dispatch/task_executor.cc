#include "dispatch/task_executor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "base/thread.h"

namespace vekt::fs {
namespace {

constexpr int kMaxThreads = 32;

// Set once the workers have been started.
constinit std::atomic<AsyncTaskExecutor*> g_executor = nullptr;

}  // namespace

// Never throws: a worker already started uses this object, so it must not be freed half built.
AsyncTaskExecutor::AsyncTaskExecutor(int numThreads)
    : numPoolThreads_(std::clamp(numThreads, 0, kMaxThreads)) {
  for (; numStarted_ < numPoolThreads_; ++numStarted_) {
    try {
      initErr_ = StartDetachedThread("ExecThr" + std::to_string(numStarted_), [this] { Worker(); });
    } catch (const std::bad_alloc&) {
      initErr_ = ENOMEM;
    }
    if (initErr_ != 0) {
      fprintf(stderr, "Error Initializing Thread Pool: %s(%d)", strerror(initErr_), initErr_);
      return;
    }
  }
}

int AsyncTaskExecutor::Init(int numThreads) {
  try {
    // A failed allocation leaves it unmade, so a later call tries again.
    static AsyncTaskExecutor* const executor = g_executor = new AsyncTaskExecutor(numThreads);
    return executor->initErr_;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

AsyncTaskExecutor* AsyncTaskExecutor::TaskExecInstance() {
  return Init(DefaultPoolSize()) == 0 ? g_executor.load() : nullptr;
}

bool AsyncTaskExecutor::Running() {
  const AsyncTaskExecutor* executor = g_executor.load(std::memory_order_acquire);
  return executor != nullptr && executor->numStarted_ > 0;
}

int AsyncTaskExecutor::SubmitTask(AsyncTask* task) {
  AsyncTaskExecutor* executor = g_executor.load(std::memory_order_acquire);
  if (executor == nullptr || executor->numStarted_ == 0) return -1;
  executor->enqueue(task);
  return 0;
}

void AsyncTaskExecutor::SubmitTask(void* arg, int err) {
  auto* task = static_cast<AsyncTask*>(arg);
  task->err = err;
  if (SubmitTask(task) == 0) return;
  if (task->err == 0) task->err = ESRCH;
  task->func(task->arg, task->err);
}

void AsyncTaskExecutor::enqueue(AsyncTask* task) {
  IdleWorker* woken;
  {
    std::lock_guard lock(qLock_);
    taskQ_.Push(task);
    ++queuedCnt_;
    woken = idle_.Take();
  }
  if (woken != nullptr) woken->Wake();
}

// A worker that is woken may find the task taken by one that was busy; it then waits again.
AsyncTask* AsyncTaskExecutor::Fetch(IdleWorker& me) {
  std::unique_lock lock(qLock_);
  while (taskQ_.empty()) idle_.Sleep(me, lock);
  return taskQ_.Pop();
}

void AsyncTaskExecutor::Worker() {
  IdleWorker me;
  while (true) {
    if (AsyncTask* task = Fetch(me)) task->func(task->arg, task->err);
  }
}

uint64_t AsyncTaskExecutor::GetQueuedCount() const {
  std::lock_guard lock(qLock_);
  return queuedCnt_;
}

uint64_t AsyncTaskExecutor::GetServicedCount() const {
  std::lock_guard lock(qLock_);
  return queuedCnt_ - taskQ_.size();
}

uint64_t AsyncTaskExecutor::GetActiveCount() const {
  std::lock_guard lock(qLock_);
  return taskQ_.size();
}

}  // namespace vekt::fs
