// The partitioner: the shared key hash, checked against values from a Java program (whose int
// arithmetic wraps and whose >> copies the sign bit by the language's definition), and the
// partition each kind of record lands in.
#include "stream/producer/partitioner.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vekt::fs {
namespace {

TEST(Partitioner, KeyHashAgreesWithOtherClients) {
  EXPECT_EQ(CalculateTopicFeedHashFromKey("abc", 3), 819168619);
  // Prefixes of ff '0'..'6' 80: every tail length, and bytes that are negative as Java bytes.
  const unsigned char key[] = {0xff, '0', '1', '2', '3', '4', '5', '6', 0x80};
  const int32_t expected[] = {860245641,  1964617291, 193209271, 1816494947, 1547558821,
                              1689587495, 1840575979, 637758574, 770735563,  1599350859};
  for (uint32_t n = 0; n <= 9; ++n) EXPECT_EQ(CalculateTopicFeedHashFromKey(key, n), expected[n]);
  int index = -1;
  ASSERT_EQ(KeyHashIndex(819168619, 4, &index), 0);
  EXPECT_EQ(index, 3);
  ASSERT_EQ(KeyHashIndex(819168619, 3, &index), 0);
  EXPECT_EQ(index, 1);
}

TEST(Partitioner, StickyRunsOfSixtyFour) {
  struct Case {
    int64_t counter;
    int index;
  };
  for (const Case& c : {Case{1, 0}, Case{63, 0}, Case{64, 1}, Case{127, 1}, Case{128, 2},
                        Case{191, 2}, Case{192, 0}, Case{-1, 2}}) {
    int index = -1;
    ASSERT_EQ(StickyIndex(c.counter, 3, &index), 0);
    EXPECT_EQ(index, c.index) << c.counter;
  }
}

TEST(Partitioner, RefusedPartitions) {
  int index = -1;
  // A topic left without partitions between lookup and choice.
  EXPECT_EQ(StickyIndex(5, 0, &index), EINVAL);
  EXPECT_EQ(KeyHashIndex(5, 0, &index), EINVAL);
  EXPECT_EQ(index, -1);
  for (int p : {-2, -1, 4}) EXPECT_EQ(CheckPartitionIndex(p, 4), EINVAL) << p;
  EXPECT_EQ(CheckPartitionIndex(3, 4), 0);
}

}  // namespace
}  // namespace vekt::fs
