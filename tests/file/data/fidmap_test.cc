/*
 * Drives the map from file chunks to chunk fids through its protocol: a lookup finds the chunk,
 * tells the caller to fetch it, or makes the caller wait for a fetch under way. Ask keeps its
 * request in the fixture and Answer passes that same request to EndFill, so Answer has to follow
 * an Ask that returned kFill.
 */
#include "file/data/fidmap.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/manual_clock.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;
using Step = Fidmap::Step;

constexpr uint64_t kChunk = 1 << 20;
constexpr Fid kChunkFid(7, 8, 9);

class FidmapTest : public testing::Test {
 protected:
  static FileLayout Layout(uint32_t file = 1) { return {Fid(1, file, 1), kChunk, true}; }

  Step Ask(uint64_t chunk, bool isUpdate = false, uint32_t file = 1) {
    lookup = {Layout(file), nullptr, chunk * kChunk + ClusterSize, isUpdate, memo};
    return map.Lookup(lookup, &waiter);
  }
  void Answer(const std::vector<Fid>& fids) { map.EndFill(lookup, 0, fids); }

  ManualClock clock;
  Fidmap map;
  FidLookup lookup;
  SecondaryFid* memo = nullptr;
  int woken = 0;
  Fidmap::Waiter waiter = {[](void* count, int) { ++*static_cast<int*>(count); }, &woken};
};

TEST_F(FidmapTest, OneFetchServesItsChunksUntilItAgesOrIsCleared) {
  ASSERT_EQ(Ask(70), Step::kFill);
  Answer(std::vector(100, kChunkFid));
  EXPECT_EQ(lookup.fid, kChunkFid);
  clock.Advance(59s);
  EXPECT_EQ(Ask(127), Step::kDone);
  clock.Advance(1s);
  ASSERT_EQ(Ask(64), Step::kFill);
  Answer({kChunkFid, kChunkFid});

  map.ClearEntryForOffset({Layout(), nullptr, 65 * kChunk});
  map.ClearAllEntriesForFid(Layout(2).primaryFid);
  EXPECT_EQ(Ask(64), Step::kDone);
  ASSERT_EQ(Ask(65), Step::kFill);
  Answer({kChunkFid, kChunkFid});
  map.ClearAllEntriesForFid(Layout().primaryFid);
  EXPECT_EQ(Ask(64), Step::kFill);
}

TEST_F(FidmapTest, RemembersNeitherAHoleNorTheEndInTheMemo) {
  SecondaryFid sfid;
  memo = &sfid;
  ASSERT_EQ(Ask(2), Step::kFill);
  // The fids of a plain lookup start below the chunk asked for: these two belong to chunks 0 and
  // 1, so chunk 1 is a hole and chunk 2 lies past the end.
  Answer({kChunkFid, Fid()});
  EXPECT_TRUE(lookup.eof);
  EXPECT_EQ(Ask(1), Step::kDone);
  EXPECT_EQ(lookup.fid.cid, 0);
  EXPECT_EQ(sfid.chunkIdx, SecondaryFid::kEmpty);

  ASSERT_EQ(Ask(1, true), Step::kFill) << "an update allocates the hole";
  // The answer to an update starts at the chunk asked for, so this fid goes to chunk 1 and chunk 0
  // keeps its own.
  Answer({Fid(4, 5, 6)});
  EXPECT_EQ(sfid.fid, Fid(4, 5, 6));
  EXPECT_EQ(Ask(0), Step::kDone);
  EXPECT_EQ(lookup.fid, kChunkFid);
}

TEST_F(FidmapTest, AFailedFillWakesItsWaitersToTryThemselves) {
  ASSERT_EQ(Ask(0), Step::kFill);
  EXPECT_EQ(Ask(1), Step::kWait);
  EXPECT_EQ(woken, 0);
  map.EndFill(lookup, EIO, {});
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(Ask(1), Step::kFill);
}

TEST_F(FidmapTest, RecyclesTheEntryUsedLongestAgo) {
  for (uint32_t file = 1; file <= Fidmap::kMaxEntries + 1; ++file) {
    ASSERT_EQ(Ask(0, false, file), Step::kFill);
    Answer({kChunkFid});
    // Asking for file 1 in each round keeps it recent, so the one file too many displaces file 2.
    ASSERT_EQ(Ask(0, false, 1), Step::kDone);
  }
  EXPECT_EQ(Ask(0, false, 3), Step::kDone);
  EXPECT_EQ(Ask(0, false, 2), Step::kFill);
}

}  // namespace
}  // namespace vekt::fs
