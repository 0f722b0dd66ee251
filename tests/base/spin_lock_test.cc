#include "base/spin_lock.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <ctime>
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

double ThreadCpuSeconds(pthread_t thread) {
  clockid_t clock{};
  timespec spent{};
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &spent) != 0) return -1;
  return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) * 1e-9;
}

// A holder kept from letting go for half a second (as one preempted for long would be) keeps its
// waiter asleep, not on a processor: the waiter spends a small part of that time running, then
// takes the lock once it is given back.
TEST(SpinLock, AWaiterSleepsWhileTheHolderIsGoneForLong) {
  SpinLock lock;
  lock.lock();
  std::atomic<bool> took = false;
  std::thread waiter([&] {
    lock.lock();
    took = true;
    lock.unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double spent = ThreadCpuSeconds(waiter.native_handle());
  EXPECT_FALSE(took);
  lock.unlock();
  waiter.join();
  EXPECT_TRUE(took);
  EXPECT_GE(spent, 0);
  EXPECT_LT(spent, 0.1);
}

}  // namespace
}  // namespace vekt
