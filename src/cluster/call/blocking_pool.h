// Threads for the steps of asynchronous operations that wait for the cluster.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "dispatch/task_executor.h"
#include "vekt/export.h"

namespace vekt::fs {

// Threads started as tasks come, each ending once it has been idle for a while. A task runs on an
// idle thread, or on a new one: on a hard mount a task may wait for ever, and must not hold up the
// others. Only at `maxThreads` busy threads does a task queue, for as long as it takes a thread to
// come free; a submitter never waits, and no task is dropped. A start that is refused leaves the
// task queued for the threads that there are, and the pool's retry thread, started with its first
// worker and ending with its last, tries again every kStartRetry on the library's clock until every
// queued task has a thread or the limit is reached; a later submission tries too. Thread-safe;
// never destroyed once it has started a thread.
class VEKT_EXPORT BlockingPool {
 public:
  static constexpr std::chrono::milliseconds kStartRetry{100};

  BlockingPool(const char* threadName, const char* retryThreadName, size_t maxThreads)
      : threadName_(threadName), retryThreadName_(retryThreadName), maxThreads_(maxThreads) {}

  // 0, or an errno when the pool has no thread at all; the task then does not run.
  [[nodiscard]] int Submit(AsyncTask* task);

 private:
  // Under mutex_: whether a queued task lacks an idle thread that the limit allows.
  bool Lacking() const { return tasks_.size() > idle_ && threads_ < maxThreads_; }
  // Under mutex_: starts the threads that Lacking asks for; 0 or the errno of a refused start.
  int StartLacking();
  void Serve();
  void Retry();

  const char* const threadName_;
  const char* const retryThreadName_;
  const size_t maxThreads_;
  std::mutex mutex_;  // Guards the rest.
  std::condition_variable arrived_;
  // A start was refused, or the last worker ended: the retry thread has work, or is to end.
  std::condition_variable refused_;
  std::deque<AsyncTask*> tasks_;
  size_t threads_ = 0;
  size_t idle_ = 0;        // Threads not running a task, the ones just started too.
  bool retrying_ = false;  // The retry thread runs.
};

// Which of the process's pools runs a task. The ends of operations (the drop of a last hold, which
// may unlink a deleted file or wait for its read-aheads) have threads of their own, so that steps
// stuck on the cluster, however many, never keep an operation from ending.
enum class BlockingLane : uint8_t { kSteps, kEnds };

// The threads of each lane at most.
inline constexpr size_t kMaxBlockingThreads = 256;

// Submit to the lane's pool.
[[nodiscard]] VEKT_EXPORT int SubmitBlockingTask(AsyncTask* task,
                                                 BlockingLane lane = BlockingLane::kSteps);

}  // namespace vekt::fs
