// How the attributes of a file's sync replies add up.
#include "api/embed/sync_merge.h"

#include <gmock/gmock.h>

#include <optional>
#include <vector>

namespace vekt::fs {
namespace {

struct Share {
  bool primary;
  std::optional<uint64_t> size;
  uint64_t blocks;
  uint64_t millis;
};

AttrMsg Reply(const Share& share) {
  AttrMsg attr;
  if (share.size) attr.set_size(*share.size);
  attr.set_lblocks(share.blocks);
  attr.set_nblocks(share.blocks + 1);
  attr.mutable_mtime()->set_sec(static_cast<uint32_t>(share.millis / 1000));
  attr.mutable_mtime()->set_husec(static_cast<uint32_t>(share.millis % 1000 * 10));
  return attr;
}

// Sizes and block counts add up over every reply, the primary fid's blocks included, but its size
// counts only when no chunk gave one; the latest time wins.
TEST(SyncMerge, ChunksAddUpAndThePrimarySizeCountsOnlyAlone) {
  const struct {
    const char* name;
    std::vector<Share> replies;  // In the order they arrive; the primary fid's is last.
    std::optional<uint64_t> size;
    uint64_t lblocks, nblocks, millis;
  } kCases[] = {
      {"three chunks and the primary",
       {{false, 100, 1, 1000}, {false, 200, 2, 3000}, {false, 50, 3, 2000}, {true, 999, 4, 500}},
       350,
       10,
       14,
       3000},
      {"no chunk gave a size",
       {{false, std::nullopt, 1, 1000}, {true, 999, 4, 500}},
       999,
       5,
       7,
       1000},
      {"the primary alone", {{true, 999, 4, 4000}}, 999, 4, 5, 4000},
      {"a primary without a size",
       {{false, 100, 1, 1000}, {true, std::nullopt, 4, 500}},
       100,
       5,
       7,
       1000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AttrMsg merged;
    for (const Share& share : c.replies) MergeSyncReply(Reply(share), share.primary, merged);
    ASSERT_EQ(merged.has_size(), c.size.has_value());
    if (c.size) {
      EXPECT_EQ(merged.size(), *c.size);
    }
    EXPECT_EQ(merged.lblocks(), c.lblocks);
    EXPECT_EQ(merged.nblocks(), c.nblocks);
    EXPECT_EQ(MillisOf(merged.mtime()), c.millis);
  }

  // A server's time reads as milliseconds: 5 s and 12345 hundreds of microseconds. A time equal
  // to the merged one in milliseconds keeps the merged one.
  AttrMsg merged = Reply({false, 1, 0, 0});
  merged.mutable_mtime()->set_sec(5);
  merged.mutable_mtime()->set_husec(12345);
  EXPECT_EQ(MillisOf(merged.mtime()), 6234);
  AttrMsg later = merged;
  later.mutable_mtime()->set_husec(12349);
  MergeSyncReply(later, /*primary=*/true, merged);
  EXPECT_EQ(merged.mtime().husec(), 12345);
}

}  // namespace
}  // namespace vekt::fs
