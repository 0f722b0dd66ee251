#include "table/admin/fan_out.h"

#include <vector>

#include "file/writeback/write_queue.h"

namespace vekt::fs {
namespace {

struct Job {
  const std::function<int()>* run;
  int err = 0;
  AsyncReqBuffer* buffer = nullptr;
};

void RunJob(JNIEnv_*, void* arg, int) {
  auto* job = static_cast<Job*>(arg);
  job->err = (*job->run)();
}

}  // namespace

int WriteQueueFanOut(WriteQueue& queue, std::span<const std::function<int()>> jobs) {
  std::vector<Job> started(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    started[i].run = &jobs[i];
    // A full queue holds back the next request until a flusher has taken one.
    if (queue.IsFull()) queue.Wait();
    started[i].buffer = queue.ScheduleAsyncRequest(RunJob, &started[i]);
  }
  int first = 0;
  for (Job& job : started) {
    job.buffer->WaitOnCompletion();
    job.buffer->Free(nullptr);
    if (first == 0) first = job.err;
  }
  return first;
}

}  // namespace vekt::fs
