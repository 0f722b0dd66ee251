#include "cluster/client_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>

#include "tests/support/failing_allocations/failing_allocations.h"

namespace vekt::fs {
namespace {

// Whichever allocation of the start fails, it says ENOMEM and leaves nothing running, or it
// started the thread, which the close then ends and joins; a later start of the name may succeed.
TEST(ClientThreads, AStartWithoutMemoryLeavesNothingRunningAndMayBeTriedAgain) {
  int failed = 0;
  for (size_t spared = 0;; ++spared) {
    SCOPED_TRACE(spared);
    ClientThreads threads;
    std::atomic<int> ran = 0;
    const auto body = [&] {
      ++ran;
      while (threads.SleepUnlessClosing(std::chrono::hours(1))) {
      }
    };
    FailAllocationAfter(spared);
    const int err = threads.StartOnce("Sleeper", body);
    const bool hit = StopFailingAllocations();
    EXPECT_TRUE(err == 0 || (hit && err == ENOMEM)) << err;
    if (err != 0) {
      EXPECT_EQ(ran.load(), 0);
      EXPECT_EQ(threads.StartOnce("Sleeper", body), 0);
    }
    threads.StopAll();
    EXPECT_EQ(ran.load(), 1);
    if (!hit) break;
    ++failed;
  }
  EXPECT_GT(failed, 0) << "no allocation of the start failed";
}

}  // namespace
}  // namespace vekt::fs
