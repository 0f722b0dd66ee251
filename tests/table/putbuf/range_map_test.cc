// The map of a table's open buffers by half-open key range and user.
#include "table/putbuf/range_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace vekt::fs {
namespace {

// Buffers are only pointers to the map.
DbClntPutBuffer* Buffer(uintptr_t n) { return reinterpret_cast<DbClntPutBuffer*>(n); }

std::string Found(const PutBufferMap& map, std::string_view start, std::string_view end) {
  const KeyRange* range = map.FindFirstInRange(start, end);
  return range == nullptr ? "none" : range->startKey() + "-" + range->endKey();
}

TEST(RangeMap, FindsTheFirstRangeThatOverlapsAnInterval) {
  PutBufferMap map;
  ASSERT_EQ(map.Insert("b", "d", Buffer(1), 10), 0);
  ASSERT_EQ(map.Insert("f", "", Buffer(2), 10), 0);
  const struct {
    const char *start, *end, *found;
  } kCases[] = {
      {"c", "c", "b-d"}, {"d", "d", "none"}, {"a", "a", "none"}, {"e", "e", "none"},
      {"z", "z", "f-"},  {"b", "b", "b-d"},  {"a", "c", "b-d"},  {"d", "f", "none"},
      {"d", "g", "f-"},  {"d", "", "f-"},    {"", "b", "none"},  {"", "", "b-d"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Found(map, c.start, c.end), c.found) << c.start << " " << c.end;
  }
  EXPECT_EQ(map.RangeOf(""), nullptr);
  EXPECT_EQ(map.GetNumPutBuffers(), 2);
  map.Remove("b", 10);
  map.Remove("f", 10);
}

TEST(RangeMap, ABufferJoinsOnlyARangeWithEqualBounds) {
  PutBufferMap map;
  ASSERT_EQ(map.Insert("b", "m", Buffer(1), 10), 0);
  EXPECT_EQ(map.Insert("b", "m", Buffer(2), 20), 0);
  EXPECT_EQ(map.Insert("b", "m", Buffer(3), 10), EEXIST);
  EXPECT_EQ(map.Lookup("c", 10), Buffer(1));
  const std::pair<const char*, const char*> kOverlapping[] = {
      {"b", "z"}, {"a", "c"}, {"l", "z"}, {"l", ""}, {"", ""}};
  for (const auto& [start, end] : kOverlapping) {
    EXPECT_EQ(map.Insert(start, end, Buffer(4), 30), EEXIST) << start << "-" << end;
  }
  EXPECT_EQ(map.Insert("m", "z", Buffer(5), 30), 0);
  EXPECT_EQ(map.Insert("a", "b", Buffer(6), 30), 0);
  EXPECT_EQ(map.size(), 3u);

  // An emptied range stays, and finds nobody's buffer.
  EXPECT_FALSE(map.Remove("b", 30));
  EXPECT_TRUE(map.Remove("b", 10));
  EXPECT_TRUE(map.Remove("c", 20));
  EXPECT_EQ(map.Lookup("c", 10), nullptr);
  EXPECT_NE(map.RangeOf("c"), nullptr);
  EXPECT_EQ(map.GetNumPutBuffers(), 2);
  // The user's emptied place takes the next buffer of those bounds only, once.
  EXPECT_EQ(map.Insert("b", "z", Buffer(7), 10), EEXIST);
  EXPECT_EQ(map.Insert("b", "m", Buffer(7), 10), 0);
  EXPECT_EQ(map.Insert("b", "m", Buffer(8), 10), EEXIST);
  EXPECT_EQ(map.Lookup("c", 10), Buffer(7));
  EXPECT_EQ(map.GetNumPutBuffers(), 3);
  map.Remove("b", 10);
  map.Remove("m", 30);
  map.Remove("a", 30);
}

TEST(RangeMap, ARangeWaitedOnOutlivesItsRemoval) {
  PutBufferMap map;
  ASSERT_EQ(map.Insert("a", "", Buffer(1), 10), 0);
  KeyRange* range = map.RangeOf("q");
  ASSERT_NE(range, nullptr);
  ASSERT_TRUE(map.Remove("a", 10));
  range->IncWaiterCount();
  map.RemoveRange(range);
  EXPECT_EQ(map.RangeOf("q"), nullptr);
  EXPECT_FALSE(range->inRangeMap());
  // A new range of the same bounds may come meanwhile, and is not the old one's to remove.
  ASSERT_EQ(map.Insert("a", "", Buffer(2), 10), 0);
  range->DecWaiterCount();
  map.RemoveRange(range);  // Destroys it, under the leak checker.
  EXPECT_EQ(map.Lookup("q", 10), Buffer(2));
  map.Remove("a", 10);
}

// Users who write a range in turn, as a process acting for many users does, each leave an
// emptied place: a new user's place reclaims them, so the range's places stay bounded by the
// users who used it since, while the filled places and their buffers stay.
TEST(RangeMap, UsersInTurnDoNotGrowARangesPlaces) {
  PutBufferMap map;
  ASSERT_EQ(map.Insert("b", "m", Buffer(1), 1), 0);
  ASSERT_EQ(map.Insert("b", "m", Buffer(2), 2), 0);
  const KeyRange* range = map.RangeOf("c");
  ASSERT_NE(range, nullptr);
  size_t most = 0;
  for (uint32_t uid = 100; uid < 1'100; ++uid) {
    ASSERT_EQ(map.Insert("b", "m", Buffer(uid), uid), 0);
    most = std::max(most, range->numPlaces());
    // The user's next buffer takes its own emptied place.
    ASSERT_TRUE(map.Remove("b", uid));
    ASSERT_EQ(map.Insert("b", "m", Buffer(uid + 1), uid), 0);
    ASSERT_TRUE(map.Remove("b", uid));
  }
  EXPECT_LE(most, 3u);
  EXPECT_EQ(map.Lookup("c", 1), Buffer(1));
  EXPECT_EQ(map.Lookup("c", 2), Buffer(2));
  EXPECT_EQ(map.GetNumPutBuffers(), 2);
  map.Remove("b", 1);
  map.Remove("b", 2);
}

// A sender's look holds the buffer it found: the buffer's removal returns only once the look is
// over, so its maker may let it go then.
TEST(RangeMap, ARemovalWaitsForALookThatFoundTheBuffer) {
  PutBufferMap map;
  ASSERT_EQ(map.Insert("b", "m", Buffer(1), 10), 0);
  std::atomic<bool> looking = false, release = false, removed = false;
  DbClntPutBuffer* seen = nullptr;
  std::thread looker([&] {
    map.LookOpen("c", 10, [&](DbClntPutBuffer* pbuf) {
      seen = pbuf;
      looking = true;
      while (!release) std::this_thread::yield();
    });
  });
  while (!looking) std::this_thread::yield();
  std::atomic<bool> removing = false;
  std::thread remover([&] {
    removing = true;
    EXPECT_TRUE(map.Remove("b", 10));
    removed = true;
  });
  while (!removing) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(removed);
  release = true;
  looker.join();
  remover.join();
  EXPECT_EQ(seen, Buffer(1));
  EXPECT_EQ(map.Lookup("c", 10), nullptr);
}

// Looks without the put lock while one thread, holding it, empties and refills a user's place and
// makes other users' places, which take the emptied one out: each look finds a buffer of its own
// user or none.
TEST(RangeMap, LooksFindTheirUsersBufferOrNoneWhilePlacesEmptyAndFill) {
  PutBufferMap map;
  ASSERT_EQ(map.Insert("b", "m", Buffer(1), 10), 0);
  std::atomic<bool> done = false;
  std::atomic<int> wrong = 0, empty = 0, filled = 0;
  std::thread looker([&] {
    while (!done) {
      map.LookOpen("c", 10, [&](DbClntPutBuffer* pbuf) {
        if (pbuf == nullptr) {
          ++empty;
        } else if (pbuf == Buffer(1) || pbuf == Buffer(2)) {
          ++filled;
        } else {
          ++wrong;
        }
      });
    }
  });
  while (filled == 0) std::this_thread::yield();
  // Past the new places, on until the looker has also met the place emptied (bounded in time).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int failed = 0;
  for (uint32_t i = 0; i < 2'000 || (empty == 0 && std::chrono::steady_clock::now() < until); ++i) {
    failed += map.Remove("b", 10) ? 0 : 1;
    // A new user's place, made while the looked-at place is empty, takes that place out: the
    // refill then makes it again.
    if (i < 2'000 && i % 100 == 0) failed += map.Insert("b", "m", Buffer(3), 100 + i);
    failed += map.Insert("b", "m", Buffer(1 + i % 2), 10);
  }
  done = true;
  looker.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(empty.load(), 0);
  EXPECT_EQ(map.GetNumPutBuffers(), 21);
  for (uint32_t i = 0; i < 2'000; i += 100) map.Remove("b", 100 + i);
  map.Remove("b", 10);
}

}  // namespace
}  // namespace vekt::fs
