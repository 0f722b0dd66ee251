// The map of a table's open buffers by half-open key range and user.
#include "table/putbuf/range_map.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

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

}  // namespace
}  // namespace vekt::fs
