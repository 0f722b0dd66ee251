/*
 * Tests the arena, which carves pieces out of larger blocks and frees them together, and the slab
 * pools, which keep freed objects for reuse. The arena tests look at addresses, contents and byte
 * counts to tell which block served a request. The slab tests mark objects before freeing them, so
 * that a reused one can be told from a new one, and look up pools by the queue of the thread that
 * made them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>

#include "base/arena.h"
#include "base/slab.h"

namespace vekt::fs {
namespace {

using ::testing::ElementsAre;

// With either kind of block, and again after the arena has freed and refilled them.
TEST(Arena, HandsOutDisjointAlignedMemory) {
  for (const Arena::Blocks blocks : {Arena::Blocks::kHeap, Arena::Blocks::kRecycled}) {
    SCOPED_TRACE(static_cast<int>(blocks));
    std::mt19937 random(3);
    Arena arena(ArenaDbg::TagMisc, blocks);
    for (int fill = 0; fill < 2; ++fill) {
      std::vector<std::string_view> pieces;
      for (int i = 0; i < 3000; ++i) {
        // One request in 50 may reach 9000 bytes, so large pieces fall between small ones that
        // share blocks.
        const size_t size = 1 + random() % (i % 50 == 0 ? 9000 : 100);
        const bool aligned = random() % 2 == 0;
        char* piece = aligned ? arena.AllocateAligned(size) : arena.Allocate(size);
        ASSERT_TRUE(!aligned || reinterpret_cast<uintptr_t>(piece) % 8 == 0);
        memset(piece, i, size);
        pieces.emplace_back(piece, size);
      }
      // Checked only after all pieces are written, so that a later piece overlapping an earlier
      // one shows as a changed byte.
      for (size_t i = 0; i < pieces.size(); ++i) {
        ASSERT_EQ(pieces[i].find_first_not_of(static_cast<char>(i)), std::string_view::npos) << i;
      }
      arena.FreeMem();
    }
  }
}

TEST(Arena, ALargeRequestLeavesTheSharedBlockInUseAndAllIsAccounted) {
  ArenaDbg::MemDebugEnabled = true;
  const ArenaDbg::MemoryUse& use = ArenaDbg::AllocCnt[ArenaDbg::TagZSI];
  {
    // The inner scope destroys the arena before the final counts are read; `use` is a reference
    // and shows them as they stand then.
    Arena arena(ArenaDbg::TagZSI);
    EXPECT_EQ(arena.Allocate(0), nullptr);
    char* first = nullptr;
    for (int i = 0; i < 4; ++i) first = arena.Allocate(1000);
    // Four pieces of 1000 leave 96 bytes of the 4096-byte block. A request of 1025 gets a block of
    // exactly its size, so the next 96 bytes still fit at first + 1000.
    arena.Allocate(1025);
    EXPECT_EQ(arena.Allocate(96), first + 1000);
    EXPECT_EQ(arena.MemoryUsage(), 4096 + 1025);
    // Rounding SIZE_MAX up to the alignment would wrap to 0; the request must throw and leave the
    // counts alone.
    EXPECT_THROW(arena.AllocateAligned(SIZE_MAX), std::bad_alloc);
    EXPECT_EQ(use.outstandingBytes, 4096 + 1025);
    arena.FreeMem();
    // 1024 is the largest size still served from a shared block, hence 4096 in use and not 1024.
    arena.Allocate(1024);
    EXPECT_EQ(arena.MemoryUsage(), 4096);
  }
  // The total does not fall on a free: 4096, 1025 and 4096 again make three blocks, two of them
  // counted under 12, as 2^12 is 4096.
  EXPECT_EQ(use.totalBlocks, 3);
  EXPECT_EQ(use.sizes[12], 2);
  EXPECT_EQ(use.outstandingArenas | use.outstandingBlocks | use.outstandingBytes, 0);
}

// What is reserved on one thread serves the allocations that fit it on another; one that does not
// fit takes a block of its own there.
TEST(Arena, AReservedBlockServesTheAllocationsThatFitIt) {
  Arena arena(ArenaDbg::TagMisc, Arena::Blocks::kRecycled);
  arena.Reserve();
  const size_t reserved = arena.MemoryUsage();
  ASSERT_GT(reserved, 0u);
  arena.Reserve();  // Room is left: nothing more is taken.
  std::thread([&] {
    char* first = arena.Allocate(100);
    EXPECT_EQ(arena.Allocate(200), first + 100);
    EXPECT_EQ(arena.MemoryUsage(), reserved);
    // 300 bytes are already used, so a request as large as the whole block cannot fit.
    arena.Allocate(reserved);
    EXPECT_EQ(arena.MemoryUsage(), 2 * reserved);
  }).join();
  arena.FreeMem();
  EXPECT_EQ(arena.MemoryUsage(), 0u);
}

struct WorkArea {
  int mark = 0;
};

// Frees three work areas into a pool that keeps two, and returns the marks of the next three.
template <typename Pool>
std::vector<int> MarksAfterReuse(Pool& pool) {
  std::vector<int> marks;
  for (int round = 0; round < 2; ++round) {
    marks.clear();
    // All three are allocated before the first is freed. The first round frees marks 1, 2 and 3,
    // of which the pool keeps 1 and 2; the second gets 2, then 1, then a new object with 0.
    for (WorkArea* wa : {pool.Allocate(), pool.Allocate(), pool.Allocate()}) {
      marks.push_back(wa->mark);
      // Written before Free, since the pool may destroy an object beyond its limit.
      wa->mark = static_cast<int>(marks.size());
      pool.Free(wa);
    }
  }
  return marks;
}

TEST(Slab, ReusesUpToItsLimitNewestFirst) {
  Slab<WorkArea> plain("plain", 2);
  EXPECT_THAT(MarksAfterReuse(plain), ElementsAre(2, 1, 0));
  plain.Shrink();
  EXPECT_EQ(plain.availCount(), 0);
  EXPECT_EQ(plain.activeCount(), 0);
}

TEST(Slab, RegistersUnderTheQueueThatMadeIt) {
  ISlab<WorkArea> pools("Scratch");
  std::thread([&] {
    SetMyCpuQid(CpuQ_Rpc1, 2);
    // Destroyed as the thread's function ends, so it must be off the list by the time ForEach
    // runs.
    Slab<WorkArea> gone("gone");
    pools.Free(pools.Allocate());
  }).join();
  // Makes this thread's own instance, which must not appear under the other thread's queue.
  pools.InitInstance();

  std::vector<std::string> names;
  BaseSlab::ForEach(2, CpuQ_Rpc1, [&](BaseSlab& slab) { names.push_back(slab.objName()); });
  EXPECT_THAT(names, ElementsAre("Scratch.2"));
}

}  // namespace
}  // namespace vekt::fs
