#include "base/recycled_blocks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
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
