/*
 * Tests the coroutine type that the asynchronous calls are built on. Small operations hop between
 * work queues, the executor and foreign threads, and a blocking Wait on the test's thread collects
 * their result. They show that user and queue survive each hop, that steps ending at once cost no
 * stack or heap, and that Wait refuses threads an operation may need.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/cpu_queue.h"
#include "base/sync_wrapper.h"
#include "cluster/call/async.h"
#include "cluster/call/frame_pool.h"
#include "cluster/identity/thread_user.h"
#include "dispatch/dispatch_workers.h"
#include "dispatch/pool_settings.h"
#include "dispatch/task_executor.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;

int Uid() { return ThreadUser::Get() != nullptr ? static_cast<int>(ThreadUser::Get()->uid) : -1; }

Async UidOn(uint32_t queue) {
  co_await OnQueue(queue);
  co_return Uid();
}

Async Echo(int value) { co_return value; }

Async VisitEveryKindOfThread() {
  EXPECT_EQ(CurrentWorkQueue(), 0);
  co_await Delay(1ms);
  co_await OnQueue(7);
  int uids[4];
  uids[0] = co_await UidOn(4);
  // Gives 0 if it runs on a work queue, which then fails the comparison with 77 below.
  uids[1] = co_await Blocking([] { return CurrentWorkQueue() == 0 ? Uid() : 0; });
  uids[2] = co_await OnExecutor([] { return Uid(); });
  std::jthread other;
  // Uid() is read here, as the step starts, and not on the new thread. That thread only passes it
  // back as the step's result.
  uids[3] = co_await Completion(
      [&](CallbackFunc* cb, void* arg) { other = std::jthread(cb, arg, Uid()); });
  for (const int uid : uids) EXPECT_EQ(uid, 77);
  EXPECT_EQ(CurrentWorkQueue(), 7);
  co_return Uid();
}

TEST(Operation, KeepsItsUserAndItsQueueAndLeavesNoUserBehind) {
  ASSERT_EQ(AsyncTaskExecutor::Init(1), 0);
  ThreadUser::Set(77, {});
  EXPECT_EQ(VisitEveryKindOfThread().Wait(), 77);
  EXPECT_EQ(Uid(), 77);
  ThreadUser::Clear();
  // Queue 7 has just served user 77, so -1 shows that its thread kept nothing.
  EXPECT_EQ(UidOn(7).Wait(), -1);
}

Async Count(int steps) {
  int sum = 0;
  for (int i = 0; i < steps; ++i) {
    sum += co_await Echo(1);
    sum += co_await Completion([](CallbackFunc* cb, void* arg) { cb(arg, 1); });
  }
  co_return sum;
}

TEST(Operation, StepsThatEndAtOnceUseNeitherStackNorHeap) {
  // Two steps of 1 each make 2. This first run also fills the frame pool, so that the long run
  // below can do without the heap.
  EXPECT_EQ(Count(1).Wait(), 2);
  const uint64_t before = FramesFromHeap();
  EXPECT_EQ(Count(200000).Wait(), 400000);
  EXPECT_EQ(FramesFromHeap(), before);
}

Async Part(int index, std::atomic<int>* ended) {
  if (index % 3 != 0) co_await OnQueue(GetFsrvCpuQid(index));
  ++*ended;
  co_return index == 20 ? EIO : 0;
}

Async FanOut() {
  AsyncGroup group;
  // One group is joined three times. Only the round of 50 contains part 20, which fails with EIO;
  // the empty round and the round of 10 must give 0, so no error carries over.
  for (const int parts : {50, 0, 10}) {
    std::atomic<int> ended = 0;
    for (int i = 0; i < parts; ++i) group.Add(Part(i, &ended));
    const int err = co_await group.Join();
    EXPECT_EQ(err, parts > 20 ? EIO : 0);
    EXPECT_EQ(ended, parts);
  }
  co_return 0;
}

Async OnExecutorOnly(bool* ran) {
  co_return co_await OnExecutor([ran] {
    *ran = true;
    return 0;
  });
}

// A process that never started the executor: its steps are refused, and the operation still ends.
TEST(OperationDeathTest, WithoutAnExecutorItsStepEndsWithESRCHAndDoesNotRun) {
  // In this style the child process starts the binary anew, so an executor started by an earlier
  // test does not exist there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // An operation that never ends fails here rather than hanging the test.
        std::thread([] {
          std::this_thread::sleep_for(5s);
          std::_Exit(2);
        }).detach();
        bool ran = false;
        const int err = OnExecutorOnly(&ran).Wait();
        std::_Exit(err == ESRCH && !ran ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Operation, NoWorkerCountStillNamesAQueue) {
  const uint32_t configured = g_numDBAsyncWorkThreads;
  g_numDBAsyncWorkThreads = 0;
  for (const uint32_t hash : {0u, 7u, 0xffffffffu})
    EXPECT_EQ(GetFsrvCpuQid(hash), kFirstAsyncWorkQueue);
  g_numDBAsyncWorkThreads = configured;
}

TEST(Operation, AGroupEndsAfterAllItsStepsWithTheirError) { EXPECT_EQ(FanOut().Wait(), 0); }

Async Mark(bool* ran) {
  *ran = true;
  co_return 0;
}

Async WaitOn(uint32_t queue, bool* ran) {
  co_await OnQueue(queue);
  co_return Mark(ran).Wait();
}

// The steps of an operation need work queues and their replies RPC threads.
TEST(Operation, NeverWaitsOnAThreadThatItMayNeed) {
  bool ran = false;
  EXPECT_EQ(WaitOn(GetFsrvCpuQid(3), &ran).Wait(), EDEADLK);
  EXPECT_EQ(WaitOn(4, &ran).Wait(), EDEADLK);
  // The temporary jthread joins at the end of the statement, so `ran` can be read afterwards, and
  // the queue kind is set on a thread of its own.
  std::jthread([&] {
    SetMyCpuQid(CpuQ_Rpc, 0);
    EXPECT_EQ(Mark(&ran).Wait(), EDEADLK);
  });
  EXPECT_FALSE(ran);
  std::jthread([&] {
    SetMyCpuQid(CpuQ_FS, 0);
    EXPECT_EQ(Mark(&ran).Wait(), 0);
  });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace vekt::fs
