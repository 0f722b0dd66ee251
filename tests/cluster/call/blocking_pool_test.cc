#include "cluster/call/blocking_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "tests/support/manual_clock.h"
#include "tests/support/threads.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;

// Tasks that hold their thread until the gate opens.
class Gate {
 public:
  explicit Gate(size_t count) : tasks_(count) {
    for (AsyncTask& task : tasks_) task.Init(Run, this);
  }
  // Every task that the pool took has run and let its thread go.
  ~Gate() {
    Open();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ended_ == taken_; });
  }

  int Submit(BlockingPool& pool, size_t i) {
    const int err = pool.Submit(&tasks_.at(i));
    const std::lock_guard lock(mutex_);
    taken_ += err == 0;
    return err;
  }
  // Whether `count` tasks run at once within a generous while.
  bool Running(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return running_ == count; });
  }
  int running() {
    const std::lock_guard lock(mutex_);
    return running_;
  }
  // Whether `count` tasks have run to their end within a generous while.
  bool Ended(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return ended_ == count; });
  }
  void Open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  static void Run(void* arg, int /*err*/) {
    auto& gate = *static_cast<Gate*>(arg);
    std::unique_lock lock(gate.mutex_);
    ++gate.running_;
    gate.changed_.notify_all();
    gate.changed_.wait(lock, [&] { return gate.open_; });
    --gate.running_;
    ++gate.ended_;
    gate.changed_.notify_all();
  }

  std::vector<AsyncTask> tasks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int running_ = 0;
  int taken_ = 0, ended_ = 0;
};

// A pool of each run's own, whose threads outlive it.
BlockingPool* NewPool(size_t maxThreads) {
  static auto* const pools = new std::vector<BlockingPool*>;
  return pools->emplace_back(new BlockingPool("TestBlocker", "TestRetry", maxThreads));
}

// Starts that are refused leave tasks queued behind threads that may never be free, as on a hard
// mount; once starts succeed again, the next submission gives each of them a thread of its own.
TEST(BlockingPool, TasksQueuedByARefusedStartGetThreadsOnceStartsSucceed) {
  BlockingPool* const pool = NewPool(8);
  Gate queued(4), stuck(2);
  {
    const test::FailThreadStarts noThreads;
    EXPECT_NE(stuck.Submit(*pool, 0), 0) << "a pool without a thread runs nothing";
  }
  ASSERT_EQ(stuck.Submit(*pool, 0), 0);
  ASSERT_EQ(stuck.Submit(*pool, 1), 0);
  ASSERT_TRUE(stuck.Running(2));
  {
    const test::FailThreadStarts noThreads;
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(queued.Submit(*pool, i), 0);
  }
  EXPECT_EQ(queued.running(), 0);
  ASSERT_EQ(queued.Submit(*pool, 3), 0);
  EXPECT_TRUE(queued.Running(4));
  EXPECT_EQ(stuck.running(), 2);
}

// With no submission after the refused starts, the pool tries again on its own, in time that only
// the library's clock measures.
TEST(BlockingPool, TasksQueuedByARefusedStartGetThreadsWithoutAnotherSubmission) {
  ManualClock clock;
  BlockingPool* const pool = NewPool(8);
  Gate queued(3), stuck(1);
  ASSERT_EQ(stuck.Submit(*pool, 0), 0);
  ASSERT_TRUE(stuck.Running(1));
  {
    const test::FailThreadStarts noThreads;
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(queued.Submit(*pool, i), 0);
    clock.Advance(BlockingPool::kStartRetry * 3);
  }
  EXPECT_EQ(queued.running(), 0);
  EXPECT_TRUE(clock.AdvanceUntil(BlockingPool::kStartRetry, [&] { return queued.running() == 3; }));
  EXPECT_EQ(stuck.running(), 1);
}

// A pool whose work is done leaves no thread behind, its retry thread included, once its workers
// have been idle for their while; the next task brings both back.
TEST(BlockingPool, ItsRetryThreadEndsWithItsLastWorker) {
  ManualClock clock;
  BlockingPool* const pool = NewPool(8);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      Gate done(1);
      ASSERT_EQ(done.Submit(*pool, 0), 0);
      ASSERT_TRUE(done.Running(1));
      EXPECT_EQ(test::ThreadNames("TestRetry").size(), 1u);
    }
    EXPECT_TRUE(clock.AdvanceUntil(std::chrono::seconds(1), [] {
      return test::ThreadNames("TestBlocker").empty() && test::ThreadNames("TestRetry").empty();
    }));
  }
}

// At the limit of busy threads a submission neither waits nor is dropped: its task runs once a
// thread comes free.
TEST(BlockingPool, AtItsLimitTheTasksQueueAndAllRun) {
  BlockingPool* const pool = NewPool(2);
  Gate stuck(2), queued(5);
  for (size_t i = 0; i < 2; ++i) ASSERT_EQ(stuck.Submit(*pool, i), 0);
  ASSERT_TRUE(stuck.Running(2));
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(queued.Submit(*pool, i), 0);
  EXPECT_EQ(queued.running(), 0);
  queued.Open();
  stuck.Open();
  EXPECT_TRUE(stuck.Ended(2));
  EXPECT_TRUE(queued.Ended(5));
}

}  // namespace
}  // namespace vekt::fs
