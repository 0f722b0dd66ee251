/*
 * Checks an executor that the whole process shares, through its static calls: Flood drives it from
 * eight threads at once, and ExpectTasksAreRefused probes it when it has no worker. The first Init
 * settles the number of workers, or the failure, for good. Tests that need 32 workers, one or none
 * therefore each need a process of their own.
 */
#include "dispatch/task_executor.h"

#include <gmock/gmock.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>

#include "base/sync_wrapper.h"
#include "tests/support/failing_allocations/failing_allocations.h"
#include "tests/support/threads.h"

namespace vekt::fs {
namespace {

using test::Eventually;
using test::ThreadNames;
using Executor = AsyncTaskExecutor;

constexpr int kProducers = 8;
constexpr int kTasksEach = 12'500;

// Every task frees itself and reports its producer and its place among that producer's tasks.
void Flood(int workers, const std::function<void(int producer, int sequence)>& onRun) {
  struct Job {
    AsyncTask task;
    int producer;
    const std::function<void(int, int)>& onRun;
    std::latch& done;
  };
  // Counts 8 * 12,500 = 100,000 runs down to zero once per process, so a second Flood in the same
  // process would not wait. Being static, it outlives a worker still inside count_down when the
  // wait returns.
  static std::latch done(kProducers * kTasksEach);
  const auto run = [](void* arg, int sequence) {
    // The task lies inside the job, so both are freed as this function returns, after the count.
    const std::unique_ptr<Job> job(static_cast<Job*>(arg));
    job->onRun(job->producer, sequence);
    job->done.count_down();
  };
  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      EXPECT_EQ(Executor::Init(workers), 0);
      for (int i = 0; i < kTasksEach; ++i) {
        auto* job = new Job{{}, p, onRun, done};
        job->task.Init(run, job);
        Executor::SubmitTask(&job->task, i);
      }
    });
  }
  done.wait();
}

TEST(TaskExecutor, RunsEveryTaskOnceOnAtMost32Workers) {
  std::vector<std::atomic<int>> runs(kProducers * kTasksEach);
  Flood(100, [&](int producer, int sequence) { ++runs[producer * kTasksEach + sequence]; });
  // A lost task leaves 0 in its slot and a doubled one 2, so neither counts as 1.
  EXPECT_EQ(std::count(runs.begin(), runs.end(), 1), std::ssize(runs));
  EXPECT_EQ(ThreadNames("ExecThr").size(), 32u);
  EXPECT_EQ(Executor::TaskExecInstance()->GetPoolSize(), 32u);
}

TEST(TaskExecutor, OneWorkerKeepsTheOrderOfSubmission) {
  int next[kProducers] = {};
  Flood(1, [&](int producer, int sequence) { EXPECT_EQ(next[producer]++, sequence); });
  EXPECT_EQ(Executor::Init(8), 0);
  EXPECT_THAT(ThreadNames("ExecThr"), testing::ElementsAre("ExecThr0"));
}

TEST(TaskExecutor, CountsWaitingTasks) {
  ASSERT_EQ(Executor::Init(1), 0);
  const Executor& executor = *Executor::TaskExecInstance();
  // Static, because the test returns while the worker may still be running these tasks.
  static std::latch gate(1);
  static AsyncTask tasks[3];
  for (AsyncTask& task : tasks) {
    task.Init([](void*, int) { gate.wait(); }, nullptr);
    ASSERT_EQ(Executor::SubmitTask(&task), 0);
  }
  ASSERT_TRUE(Eventually([&] { return executor.GetServicedCount() == 1; }));
  // The queued count includes the task already taken: 3 submitted, less 1 taken, leaves 2 active.
  EXPECT_EQ(executor.GetQueuedCount(), 3u);
  EXPECT_EQ(executor.GetActiveCount(), 2u);
  gate.count_down();
}

// Without a worker, the first form returns -1; the second still calls the task, turning code 0
// into ESRCH and passing other codes on.
void ExpectTasksAreRefused() {
  SyncWrapper sync;
  AsyncTask task;
  task.Init(SyncWrapper::Signal, &sync);
  EXPECT_EQ(Executor::SubmitTask(&task), -1);
  Executor::SubmitTask(&task, 0);
  EXPECT_EQ(sync.Wait(), ESRCH);
  Executor::SubmitTask(&task, EIO);
  EXPECT_EQ(sync.Wait(), EIO);
}

TEST(TaskExecutor, SwallowsNoTaskWithoutAWorker) {
  ExpectTasksAreRefused();
  EXPECT_EQ(Executor::Init(0), 0);
  EXPECT_EQ(Executor::Init(4), 0);
  ExpectTasksAreRefused();
}

TEST(TaskExecutor, AFailedStartIsFinal) {
  // The temporary lasts to the end of this statement, so the second Init could start threads, yet
  // must return the first error.
  const int err = (test::FailThreadStarts(), Executor::Init(2));
  EXPECT_NE(err, 0);
  EXPECT_EQ(Executor::Init(2), err);
  EXPECT_EQ(Executor::TaskExecInstance(), nullptr);
  ExpectTasksAreRefused();
}

// Running out of memory while the workers start leaves those already started with a whole
// executor, which still runs what is submitted.
TEST(TaskExecutorDeathTest, RunningOutOfMemoryWhileStartingLeavesAWholeExecutor) {
  for (size_t spared = 0; spared < 8; ++spared) {
    SCOPED_TRACE(spared);
    // Each round runs in a child process, so it meets an executor not yet started.
    EXPECT_EXIT(
        {
          FailAllocationAfter(spared);
          const int err = Executor::Init(4);
          StopFailingAllocations();
          SyncWrapper sync;
          AsyncTask task;
          task.Init(SyncWrapper::Signal, &sync);
          Executor::SubmitTask(&task, 0);
          const int ran = sync.Wait();
          _exit((err == 0 || err == ENOMEM) && (ran == 0 || ran == ESRCH) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace vekt::fs
