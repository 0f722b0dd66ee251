#include "dispatch/task_executor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/thread.h"

namespace vekt::fs {
namespace {

constexpr int kMaxThreads = 32;

// Set once the workers have been started.
constinit std::atomic<AsyncTaskExecutor*> g_executor = nullptr;

}  // namespace

AsyncTaskExecutor::AsyncTaskExecutor(int numThreads)
    : numPoolThreads_(std::clamp(numThreads, 0, kMaxThreads)) {
  for (; numStarted_ < numPoolThreads_; ++numStarted_) {
    initErr_ = StartDetachedThread("ExecThr" + std::to_string(numStarted_), [this] { Worker(); });
    if (initErr_ != 0) {
      fprintf(stderr, "Error Initializing Thread Pool: %s(%d)", strerror(initErr_), initErr_);
      return;
    }
  }
}

int AsyncTaskExecutor::Init(int numThreads) {
  static AsyncTaskExecutor* const executor = g_executor = new AsyncTaskExecutor(numThreads);
  return executor->initErr_;
}

AsyncTaskExecutor* AsyncTaskExecutor::TaskExecInstance() {
  return Init(DefaultPoolSize()) == 0 ? g_executor.load() : nullptr;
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
  {
    std::lock_guard lock(qLock_);
    taskQ_.Push(task);
    ++queuedCnt_;
  }
  qCond_.notify_one();
}

AsyncTask* AsyncTaskExecutor::Fetch() {
  std::unique_lock lock(qLock_);
  qCond_.wait(lock, [this] { return !taskQ_.empty(); });
  return taskQ_.Pop();
}

void AsyncTaskExecutor::Worker() {
  while (true) {
    if (AsyncTask* task = Fetch()) task->func(task->arg, task->err);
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
