// Process-wide locks that a forked child finds unlocked though another thread of its parent held
// them at the fork.
#include "base/fork_safe_mutex.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/cpu_queue.h"
#include "base/files.h"
#include "base/slab.h"
#include "base/thread_local_store.h"
#include "base/time_keeper.h"
#include "tests/support/threads.h"

namespace vekt::fs {
namespace {

constinit ForkSafeMutex g_plain;

TEST(ForkSafeMutex, AForkedChildTakesALockThatAnotherThreadHeldAtTheFork) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the child's exit checks for leaks";
#endif
  using Lock = std::unique_lock<ForkSafeMutex>;
  const struct {
    const char* what;
    std::function<Lock()> hold;
    std::function<void()> use;  // Exits with 1 when the call went wrong.
  } kCases[] = {
      {"a lock of its own", [] { return Lock(g_plain); },
       [] {
         if (!g_plain.try_lock()) _exit(1);
         g_plain.unlock();
         const std::lock_guard again(g_plain);
       }},
      {"the clock thread's start", &TimeKeeper::LockStartForTest,
       [] {
#if defined(__SANITIZE_THREAD__)
         // The thread sanitizer ends a child of many threads that starts one.
         const auto lock = TimeKeeper::LockStartForTest();
#else
         // The parent's clock thread does not run in the child, which starts its own.
         if (TimeKeeper::Start() != 0 || TimeKeeper::CachedMicros() == 0) _exit(1);
#endif
       }},
      {"the system root", &LockSystemRootForTest,
       [] {
         if (SystemPath("/proc/self") != "/proc/self") _exit(1);
       }},
      {"the thread-local stores", &ThreadLocalStore::LockRegistryForTest,
       [] {
         ThreadLocalStore store;
         if (store.createLocalStore(8) == nullptr) _exit(1);
         ThreadLocalStore::deleteAllLocalStoreForThread();
         if (store.getLocalStore() != nullptr) _exit(1);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(test::ForkedChildExitsPromptlyWhileHeld(c.hold, std::chrono::seconds(5), c.use));
  }
}

struct TestSlab final : BaseSlab {
  TestSlab() : BaseSlab("test", 8) {}
  void Shrink() override {}
};

// The registry of slabs is held while a visit runs, which may take long.
TEST(ForkSafeMutex, AForkedChildMakesASlabWhileAParentsThreadVisitsThem) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the child's exit checks for leaks";
#endif
  std::promise<void> visiting, forked;
  std::thread visitor([&] {
    const TestSlab slab;
    BaseSlab::ForEach(GetMyInstanceId(), GetMyQid(), [&](BaseSlab&) {
      visiting.set_value();
      forked.get_future().wait();
    });
  });
  visiting.get_future().wait();
  EXPECT_TRUE(test::ForkedChildExitsPromptly([] { const TestSlab own; }, std::chrono::seconds(5)));
  forked.set_value();
  visitor.join();
}

}  // namespace
}  // namespace vekt::fs
