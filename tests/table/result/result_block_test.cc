// A block of results lives until the last of its holds goes, whichever thread drops it and in
// whatever order: an object's room is never handed out again while the object lives. A block given
// back too early shows as its room taken by the next block of its size, which the recycled blocks
// hand out last freed, first.
#include "table/result/result_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace vekt::fs {
namespace {

constexpr size_t kObject = 64;

char* Make(ResultBlock* block, char fill) {
  auto* object = static_cast<char*>(ResultBlock::Allocate(block, kObject));
  std::memset(object, fill, kObject);
  return object;
}

bool Holds(const char* object, char fill) {
  for (size_t i = 0; i < kObject; ++i) {
    if (object[i] != fill) return false;
  }
  return true;
}

// Fills the room a block of `objects` would be given, as the next block of that size.
void TakeTheNextBlock(int objects) {
  ResultBlock* next = ResultBlock::Make(objects * ResultBlock::Room(kObject));
  std::vector<void*> made;
  for (int i = 0; i < objects; ++i) made.push_back(Make(next, 'n'));
  next->Release();
  for (void* object : made) ResultBlock::Free(object);
}

TEST(ResultBlock, AnObjectKeepsItsRoomUntilItIsFreedInEveryOrderOfTheDrops) {
  // Which holds go before the last object's, and whether an object is made after the maker let
  // go (as a result's handle is made beside it): each drop of a hold but the last leaves the
  // survivor whole.
  const struct {
    const char* name;
    bool makerLast;      // Else the maker lets go first.
    bool madeAfterward;  // The second object made by the first one's holder, after the release.
  } kCases[] = {
      {"maker first", false, false},
      {"maker last", true, false},
      {"made after the maker let go", false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ResultBlock* block = ResultBlock::Make(2 * ResultBlock::Room(kObject));
    char* first = Make(block, 'a');
    char* second = c.madeAfterward ? nullptr : Make(block, 'b');
    if (!c.makerLast) block->Release();
    if (c.madeAfterward) second = Make(ResultBlock::Of(first), 'b');
    ResultBlock::Free(first);
    if (c.makerLast) {
      TakeTheNextBlock(2);
      EXPECT_TRUE(Holds(second, 'b'));
      block->Release();
    }
    TakeTheNextBlock(2);
    EXPECT_TRUE(Holds(second, 'b'));
    ResultBlock::Free(second);
  }
}

TEST(ResultBlock, ObjectsFreedOnManyThreadsAtOnceLetTheBlockGoOnce) {
  constexpr int kThreads = 4, kEach = 16, kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    ResultBlock* block = ResultBlock::Make(kThreads * kEach * ResultBlock::Room(kObject));
    std::vector<std::vector<char*>> objects(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kEach; ++i) objects[t].push_back(Make(block, static_cast<char>('a' + t)));
    }
    block->Release();
    // One object of the last thread's outlives the others, checked after each round of frees.
    char* survivor = objects[kThreads - 1].back();
    objects[kThreads - 1].pop_back();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&objects, t] {
        for (char* object : objects[t]) ResultBlock::Free(object);
      });
    }
    for (std::thread& thread : threads) thread.join();
    TakeTheNextBlock(kThreads * kEach);
    ASSERT_TRUE(Holds(survivor, static_cast<char>('a' + kThreads - 1))) << "round " << round;
    ResultBlock::Free(survivor);
  }
}

}  // namespace
}  // namespace vekt::fs
