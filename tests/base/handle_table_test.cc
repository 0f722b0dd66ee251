#include "base/handle_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vekt::fs {
namespace {

TEST(HandleTable, TakeEndsOnlyALiveHandleOfItsKind) {
  HandleTable table;
  int object = 0;
  const HandleTable::Handle handle = table.Add(&object, 2);
  ASSERT_NE(handle, 0u);
  uint32_t kind = 0;
  EXPECT_EQ(table.Take(handle, 1), nullptr);  // another kind: the handle stays
  EXPECT_EQ(table.Take(0, 2), nullptr);
  EXPECT_EQ(table.Find(handle, &kind), &object);
  EXPECT_EQ(table.Take(handle, 2), &object);
  EXPECT_EQ(table.Find(handle, &kind), nullptr);
  EXPECT_EQ(table.Take(handle, 2), nullptr);
  // The freed slot serves a new object; the old handle does not reach it.
  int other = 0;
  const HandleTable::Handle next = table.Add(&other, 2);
  EXPECT_NE(next, handle);
  EXPECT_EQ(table.Take(handle, 2), nullptr);
  EXPECT_EQ(table.Take(next, 2), &other);
}

// Closes that race on one handle: each round, every thread tries to take it at once, and exactly
// one of them is given the object, which it alone may free.
TEST(HandleTable, OfRacingTakesOfOneHandleExactlyOneGetsTheObject) {
  HandleTable table;
  constexpr int kThreads = 6;
  constexpr int kRounds = 300;
  int object = 0;
  std::atomic<HandleTable::Handle> handle{0};
  std::atomic<int> arrived{0};
  std::atomic<int> round{-1};
  std::atomic<int> given[kRounds] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        while (round.load() < r) std::this_thread::yield();
        if (table.Take(handle.load(), 7) == &object) given[r].fetch_add(1);
        arrived.fetch_add(1);
      }
    });
  }
  for (int r = 0; r < kRounds; ++r) {
    handle = table.Add(&object, 7);
    ASSERT_NE(handle.load(), 0u);
    round = r;
    while (arrived.load() < (r + 1) * kThreads) std::this_thread::yield();
  }
  for (std::thread& thread : threads) thread.join();
  for (int r = 0; r < kRounds; ++r) EXPECT_EQ(given[r].load(), 1) << "round " << r;
}

}  // namespace
}  // namespace vekt::fs
