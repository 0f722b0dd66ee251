/*
 * Checks the building blocks that threads rest on: starting and naming them, waiting for a
 * callback's code, claiming a CPU queue, guarding the stack and keeping blocks per thread.
 * Per-thread state is probed from short-lived threads, which are joined before the main thread
 * looks at what they left behind. Shared results go into locals or statics that outlive those
 * threads.
 */
#include "base/thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/callback.h"
#include "base/cpu_queue.h"
#include "base/sync_wrapper.h"
#include "base/thread_local_store.h"

namespace vekt::fs {
namespace {

using ::testing::ElementsAre;

TEST(Thread, RunsUnderItsNameCutToFit) {
  char name[16] = {};
  Thread thread;
  // The system's limit is 16 bytes with the terminator, so 15 characters of the name survive.
  ASSERT_EQ(thread.Start("a.rather.long.thread.name",
                         [&] { pthread_getname_np(pthread_self(), name, sizeof(name)); }),
            0);
  // The thread counts as running until Join, even if its body has already returned, so this result
  // does not depend on timing.
  EXPECT_EQ(thread.Start("second", [] {}), EBUSY);
  thread.Join();
  EXPECT_STREQ(name, "a.rather.long.t");
}

TEST(Thread, AFailedStartReturnsTheErrorAndReleasesTheBody) {
  const auto held = std::make_shared<int>();
  // A stack of 1 << 50 bytes cannot be mapped, so the system itself refuses this start.
  EXPECT_EQ(StartDetachedThread(
                "huge", [held] { FAIL(); }, size_t{1} << 50),
            EAGAIN);
  // One owner left means the body's captured copy was destroyed along with the failed start.
  EXPECT_EQ(held.use_count(), 1);
  // A test's check refuses starts by name, as the system would, and lets the others go.
  SetThreadStartCheck([](std::string_view name) { return name == "refused" ? ENOMEM : 0; });
  Thread refused, other;
  EXPECT_EQ(refused.Start("refused", [held] { FAIL(); }), ENOMEM);
  EXPECT_FALSE(refused.joinable());
  EXPECT_EQ(other.Start("other", [] {}), 0);
  SetThreadStartCheck(nullptr);
  EXPECT_EQ(held.use_count(), 1);
  // With the check removed, the same object and name start normally: a failed start leaves the
  // Thread reusable.
  EXPECT_EQ(refused.Start("refused", [] {}), 0);
}

TEST(SyncWrapper, ReturnsTheCodeWhetherSignalledBeforeOrDuringTheWait) {
  CallbackFunc* complete = SyncWrapper::Signal;
  for (int i = 0; i < 200; ++i) {
    auto sync = std::make_unique<SyncWrapper>();
    complete(sync.get(), ETIMEDOUT);
    ASSERT_EQ(sync->Wait(), ETIMEDOUT);
    // The signal may land before or during the Wait. The wrapper was already used once, so a stale
    // ETIMEDOUT would show up here.
    std::jthread other(complete, sync.get(), i);
    ASSERT_EQ(sync->Wait(), i);
    // Frees the wrapper while the other thread may still be returning from Signal, so Signal must
    // not touch it once Wait can return. The jthread joins only afterwards, at the end of the
    // iteration.
    sync.reset();
  }
}

TEST(CpuQueue, AClaimBelongsToItsThreadAndShowsInTheHostTable) {
  static FsrvTidDB table;
  ThreadIdDBInit(&table, 32);
  std::thread([] {
    SetMyCpuQid(CpuQ_Rpc3, 31);
    int instance = 0;
    EXPECT_EQ(GetMyQid(&instance), CpuQ_Rpc3);
    EXPECT_EQ(instance, 31);
    // The instance is in the high half (0x1f = 31) and the queue id in the low half (0x1a = 26),
    // the same pair that indexes the table below.
    EXPECT_EQ(GetMyQueueWord(), 0x1f'0000001a);
    EXPECT_EQ(table.tid[31][26], gettid());
  }).join();
  EXPECT_EQ(GetMyQueueWord(), 0);

  std::vector<int> rpcQueues;
  // Maps each RPC queue id to its index and back. The ids are not contiguous, so arithmetic on
  // them would go wrong after the first.
  for (uint32_t qid = 0; qid < CpuQ_Max; ++qid) {
    if (int index; IsRPCThread(qid, &index)) rpcQueues.push_back(GetRPCQid(index));
  }
  EXPECT_THAT(rpcQueues, ElementsAre(1, 24, 25, 26));
}

// Returns the kilobytes of stack used by the time the guard trips.
[[gnu::noinline]] int DescendUntilDeep() {
  if (IsStackDeep()) return 0;
  volatile char* frame = static_cast<char*>(alloca(16 << 10));
  frame[0] = 16;
  const int below = DescendUntilDeep();
  // Reading the frame after the recursive call keeps it in use until then. Each level adds 16, so
  // passing 512 takes at least 33 levels (528).
  return below + frame[0];
}

TEST(CpuQueue, TheStackGuardTripsBeforeTheStackEnds) {
  std::thread([] {
    EXPECT_FALSE(IsStackDeep());
    SetMyCpuQid(CpuQ_FS, 0);
    EXPECT_GT(DescendUntilDeep(), 512);
  }).join();
}

TEST(ThreadLocalStore, DestroysEveryBlockExactlyOnce) {
  static std::string destroyed;
  const auto record = [](void* block) { destroyed += *static_cast<char*>(block); };
  const auto create = [](ThreadLocalStore& store, char mark) {
    *static_cast<char*>(store.createLocalStore(1)) = mark;
  };
  ThreadLocalStore first(record), second(record);

  create(second, 'b');
  // The second block replaces the first in the same thread and store, which destroys 'x' at once.
  create(first, 'x');
  create(first, 'a');
  EXPECT_EQ(destroyed, "x");

  std::thread([&] {
    EXPECT_EQ(first.getLocalStore(), nullptr);
    create(first, 't');
  }).join();
  EXPECT_EQ(destroyed, "xt");
  EXPECT_EQ(*static_cast<char*>(first.getLocalStore()), 'a');

  // Destroys 'a' before 'b' although 'b' was created first. The deleteLocalStore that follows
  // finds nothing left, so 'a' is not recorded twice.
  ThreadLocalStore::deleteAllLocalStoreForThread();
  first.deleteLocalStore();
  EXPECT_EQ(destroyed, "xtab");
  EXPECT_EQ(second.getLocalStore(), nullptr);
}

}  // namespace
}  // namespace vekt::fs
