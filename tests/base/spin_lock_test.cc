#include "base/spin_lock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace vekt {
namespace {

// More threads than processors move two plain values together, some yielding while they hold
// the lock: none may see the values apart, and no increment is lost.
TEST(SpinLock, HoldersExcludeEachOtherEvenWhenOneLosesItsProcessor) {
  SpinLock lock;
  uint64_t first = 0;
  uint64_t second = 0;
  uint64_t torn = 0;  // Under `lock`.
  const unsigned threads = std::thread::hardware_concurrency() + 2;
  constexpr int kRounds = 20000;
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int n = 0; n < kRounds; ++n) {
        const std::lock_guard held(lock);
        if (first != second) ++torn;
        ++first;
        if ((n + t) % 512 == 0) std::this_thread::yield();
        ++second;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(first, uint64_t{threads} * kRounds);
  EXPECT_EQ(second, first);

  ASSERT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
}  // namespace vekt
