#include "base/read_mostly_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace vekt {
namespace {

// Writers move two values together; readers, more threads than the lock has counters, must never
// see them apart, and a writer must get in while they keep reading.
TEST(ReadMostlyMutex, ReadersNeverSeeAWriteHalfDone) {
  ReadMostlyMutex lock;
  uint64_t first = 0;
  uint64_t second = 0;
  std::atomic<bool> stop = false;
  std::atomic<uint64_t> torn = 0;
  std::atomic<uint64_t> reads = 0;

  std::vector<std::thread> readers;
  for (size_t i = 0; i < ReadMostlyMutex::kShards + 6; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::shared_lock shared(lock);
        if (first != second) torn.fetch_add(1);
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int i = 0; i < 2; ++i) {
    writers.emplace_back([&] {
      for (int n = 0; n < 1000; ++n) {
        std::unique_lock exclusive(lock);
        ++first;
        std::this_thread::yield();
        ++second;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  stop.store(true);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(first, 2000u);
  EXPECT_EQ(second, 2000u);
  EXPECT_GT(reads.load(), 0u);
}

TEST(ReadMostlyMutex, ExcludesTheOtherModeAndWaitsOnACondition) {
  ReadMostlyMutex lock;
  {
    std::shared_lock shared(lock);
    EXPECT_FALSE(lock.try_lock());
    // Another reader on another counter still gets in, and the refused writer left no mark.
    std::thread([&] {
      ASSERT_TRUE(lock.try_lock_shared());
      lock.unlock_shared();
    }).join();
  }
  ASSERT_TRUE(lock.try_lock());
  std::thread([&] { EXPECT_FALSE(lock.try_lock_shared()); }).join();
  lock.unlock();

  std::condition_variable_any changed;
  bool ready = false;
  std::thread setter([&] {
    std::unique_lock exclusive(lock);
    ready = true;
    changed.notify_all();
  });
  {
    std::unique_lock exclusive(lock);
    changed.wait(exclusive, [&] { return ready; });
  }
  setter.join();
}

}  // namespace
}  // namespace vekt
