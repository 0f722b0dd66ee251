#include "base/recycled_blocks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/threads.h"

namespace vekt::fs {
namespace {

struct Taken {
  void* block;
  size_t bytes;
};

std::vector<Taken> TakeSome(int count) {
  std::vector<Taken> taken;
  for (int i = 0; i < count; ++i) {
    const size_t bytes = 1 + (i * 97) % RecycledBlocks::kLargestBlock;
    void* const block = RecycledBlocks::Take(bytes);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u);
    std::memset(block, i, bytes);
    taken.push_back({block, bytes});
  }
  return taken;
}

std::multiset<void*> Blocks(const std::vector<Taken>& taken) {
  std::multiset<void*> blocks;
  for (const Taken& t : taken) blocks.insert(t.block);
  return blocks;
}

// Four threads give back at once what one took; its next takes of the same sizes are those blocks,
// whole and writable, and a block larger than the classes is the heap's.
TEST(RecycledBlocks, BlocksGivenOnOtherThreadsComeBackToTheirTaker) {
  constexpr int kCount = 4000, kGivers = 4;
  std::vector<Taken> first;
  std::thread([&] {
    first = TakeSome(kCount);
    std::vector<std::thread> givers;
    for (int g = 0; g < kGivers; ++g) {
      givers.emplace_back([&, g] {
        for (int i = g; i < kCount; i += kGivers) {
          const auto* bytes = static_cast<const unsigned char*>(first[i].block);
          ASSERT_EQ(bytes[first[i].bytes - 1], static_cast<unsigned char>(i));
          RecycledBlocks::Give(first[i].block);
        }
      });
    }
    for (std::thread& giver : givers) giver.join();
    const std::vector<Taken> second = TakeSome(kCount);
    EXPECT_EQ(Blocks(second), Blocks(first));
    for (const Taken& t : second) RecycledBlocks::Give(t.block);

    void* const large = RecycledBlocks::Take(RecycledBlocks::kLargestBlock + 1);
    std::memset(large, 1, RecycledBlocks::kLargestBlock + 1);
    RecycledBlocks::Give(large);
    RecycledBlocks::Give(nullptr);
  }).join();
}

// Blocks given back after their taker ended go to the next thread that takes any.
TEST(RecycledBlocks, AnEndedTakersBlocksPassToTheNextThread) {
  std::vector<Taken> first;
  std::thread([&] { first = TakeSome(100); }).join();
  for (const Taken& t : first) RecycledBlocks::Give(t.block);
  std::thread([&] {
    const std::vector<Taken> second = TakeSome(100);
    EXPECT_EQ(Blocks(second), Blocks(first));
    for (const Taken& t : second) RecycledBlocks::Give(t.block);
  }).join();
}

// Takes blocks on this thread until each of `expected` has come back, or a bound passes; a block
// taken twice meanwhile was given back twice. Gives all it took back.
void ExpectEachComesBackOnce(const std::vector<Taken>& expected) {
  std::multiset<void*> missing = Blocks(expected);
  std::set<void*> seen;
  std::vector<void*> taken;
  for (int round = 0; !missing.empty() && round < 100; ++round) {
    for (const Taken& t : expected) {
      void* const block = RecycledBlocks::Take(t.bytes);
      EXPECT_TRUE(seen.insert(block).second) << "a block came back twice";
      taken.push_back(block);
      if (auto at = missing.find(block); at != missing.end()) missing.erase(at);
    }
  }
  EXPECT_THAT(missing, testing::IsEmpty()) << "blocks were lost";
  for (void* block : taken) RecycledBlocks::Give(block);
}

// One thread gives back, inside a holding scope (and one nested in it), the blocks of more takers
// than it holds chains for, more of each than a chain holds, in two size classes: each taker gets
// each of its blocks back once, and the thread's own blocks are its own again at once.
TEST(RecycledBlocks, BlocksHeldWhileGivenBackReachTheirTakersOnceEach) {
  constexpr int kTakers = RecycledBlocks::HeldReturns::kChains + 2;
  constexpr int kEach = RecycledBlocks::HeldReturns::kMostInChain + 36;
  std::vector<std::vector<Taken>> first(kTakers);
  std::latch taken(kTakers), given(1);
  std::vector<std::thread> takers;
  for (int i = 0; i < kTakers; ++i) {
    takers.emplace_back([&, i] {
      for (int b = 0; b < kEach; ++b) {
        const size_t bytes = b % 2 == 0 ? 64 : 1152;
        first[i].push_back({RecycledBlocks::Take(bytes), bytes});
      }
      taken.count_down();
      given.wait();
      ExpectEachComesBackOnce(first[i]);
    });
  }
  std::thread([&] {
    taken.wait();
    const RecycledBlocks::HeldReturns held;
    {
      const RecycledBlocks::HeldReturns nested;
      for (int i = 0; i < kTakers; ++i) RecycledBlocks::Give(first[i][0].block);
    }
    // Row by row across the takers, as a run of several senders' rows frees them.
    for (int b = 1; b < kEach; ++b) {
      for (int i = 0; i < kTakers; ++i) RecycledBlocks::Give(first[i][b].block);
    }
    void* const own = RecycledBlocks::Take(64);
    RecycledBlocks::Give(own);
    EXPECT_EQ(RecycledBlocks::Take(64), own);
    RecycledBlocks::Give(own);
    void* const large = RecycledBlocks::Take(RecycledBlocks::kLargestBlock + 1);
    RecycledBlocks::Give(large);
  }).join();
  given.count_down();
  for (std::thread& taker : takers) taker.join();
}

// A full chain goes to its taker while the scope still lives: a run holds at most a chain's worth
// of one taker's blocks of a size.
TEST(RecycledBlocks, AFullChainGoesBackBeforeTheScopeEnds) {
  constexpr int kMost = RecycledBlocks::HeldReturns::kMostInChain;
  std::vector<Taken> first;
  std::latch taken(1), given(1), checked(1);
  std::thread taker([&] {
    for (int b = 0; b < kMost; ++b) first.push_back({RecycledBlocks::Take(200), 200});
    taken.count_down();
    given.wait();
    ExpectEachComesBackOnce(first);
    checked.count_down();
  });
  std::thread([&] {
    taken.wait();
    const RecycledBlocks::HeldReturns held;
    for (const Taken& t : first) RecycledBlocks::Give(t.block);
    given.count_down();
    checked.wait();
  }).join();
  taker.join();
}

// A child's exit ends its forking thread's lists, which go idle under a lock that another of the
// parent's threads may hold at the fork: one ending, or taking lists for its first block.
TEST(RecycledBlocks, AForkedChildsThreadEndsWhileAnotherOfTheParentsHeldTheLock) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the child's exit checks for leaks";
#endif
  RecycledBlocks::Give(RecycledBlocks::Take(64));  // This thread's lists, ended by its exit.
  EXPECT_TRUE(test::ForkedChildExitsPromptlyWhileHeld(&RecycledBlocks::LockIdleForTest,
                                                      std::chrono::seconds(5)));
}

}  // namespace
}  // namespace vekt::fs
