#pragma once

#include <cstdint>
#include <mutex>

#include "base/callback.h"
#include "dispatch/idle_workers.h"
#include "dispatch/pointer_queue.h"
#include "vekt/export.h"

namespace vekt::fs {

// A step that may block. Its submitter owns it, as a rule inside a work area, and leaves it alone
// until `func(arg, err)` has been called; that call may free it or submit it again.
struct AsyncTask {
  void Init(CallbackFunc* function, void* argument) { *this = {0, argument, function}; }

  int32_t err = 0;
  void* arg = nullptr;
  CallbackFunc* func = nullptr;
};

// The process's threads for steps that must not run on a dispatch or RPC thread. Tasks start in
// the order of their submission. Thread-safe; once started it is never stopped.
class VEKT_EXPORT AsyncTaskExecutor {
 public:
  // The first call starts `numThreads` workers, at most 32. Every call returns after that start,
  // with its result.
  [[nodiscard]] static int Init(int numThreads);

  // Starts the executor with the default size if nobody has. Null if its start failed.
  static AsyncTaskExecutor* TaskExecInstance();
  static constexpr uint32_t DefaultPoolSize() { return 10; }

  // Whether a worker runs: a task submitted now would run.
  static bool Running();

  // Returns 0, or -1 without running the task when there is no worker.
  [[nodiscard]] static int SubmitTask(AsyncTask* task);

  // The same as a CallbackFunc, for an operation that must finish on the executor: `task` is an
  // AsyncTask and runs with `err`. Without a worker it runs here, with ESRCH if `err` was 0.
  static void SubmitTask(void* task, int err);

  // The number of workers asked for.
  uint32_t GetPoolSize() const { return numPoolThreads_; }
  // Tasks submitted, taken by a worker, and waiting for one.
  uint64_t GetQueuedCount() const;
  uint64_t GetServicedCount() const;
  uint64_t GetActiveCount() const;

 private:
  explicit AsyncTaskExecutor(int numThreads);

  void enqueue(AsyncTask* task);
  AsyncTask* Fetch(IdleWorker& me);
  [[noreturn]] void Worker();

  const int numPoolThreads_;
  int numStarted_ = 0;
  int initErr_ = 0;

  mutable std::mutex qLock_;  // Guards the next three.
  PointerQueue<AsyncTask> taskQ_;
  uint64_t queuedCnt_ = 0;
  IdleWorkers idle_;  // The workers waiting for a task.
};

}  // namespace vekt::fs
