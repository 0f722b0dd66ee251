// How the attributes of a file's sync replies add up.
#include "file/writeback/sync_merge.h"

#include <gmock/gmock.h>

namespace vekt::fs {
namespace {

AttrMsg Reply(uint64_t size, uint32_t sec, uint32_t husec) {
  AttrMsg attr;
  attr.set_size(size);
  attr.set_lblocks(size / 8192);
  attr.mutable_mtime()->set_sec(sec);
  attr.mutable_mtime()->set_husec(husec);
  return attr;
}

// The chunks' shares add up; the primary fid, which answers for the whole file, gives the file's.
TEST(SyncMerge, ChunksAddUpThePrimaryGivesTheFileAndTheLatestTimeWins) {
  AttrMsg merged;
  MergeSyncReply(Reply(100 << 13, 1, 0), false, merged);
  MergeSyncReply(Reply(200 << 13, 3, 0), false, merged);
  MergeSyncReply(Reply(50 << 13, 2, 0), false, merged);
  EXPECT_EQ(merged.size(), 350 << 13);
  EXPECT_EQ(merged.lblocks(), 350);
  EXPECT_EQ(MillisOf(merged.mtime()), 3000);
  MergeSyncReply(Reply(414 << 13, 0, 5), true, merged);
  EXPECT_EQ(merged.size(), 414 << 13);
  EXPECT_EQ(merged.lblocks(), 414);
  EXPECT_EQ(MillisOf(merged.mtime()), 3000);

  AttrMsg alone;
  MergeSyncReply(Reply(999, 5, 12345), true, alone);
  EXPECT_EQ(alone.size(), 999);
  EXPECT_EQ(MillisOf(alone.mtime()), 6234);
}

}  // namespace
}  // namespace vekt::fs
