// Threads for the steps of asynchronous operations that wait for the cluster.
#pragma once

#include "dispatch/task_executor.h"

namespace vekt::fs {

// Runs the task on an idle thread, or on a new one: on a hard mount a step may wait for ever, and
// must not hold up those of other containers. Only beyond a generous number of threads does a task
// queue. Returns 0, or an errno when there is no thread at all. Thread-safe.
[[nodiscard]] int SubmitBlockingTask(AsyncTask* task);

}  // namespace vekt::fs
