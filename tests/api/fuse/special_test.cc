/*
 * Tests the attribute files that a FUSE lookup makes up itself instead of asking a server for
 * them. Their fids take a new number at each lookup, and their mode and size follow the parent
 * directory. The first test checks the size arithmetic alone; the second looks the names up in
 * directories of a test cluster.
 */
#include <string>

#include "tests/api/fuse/fuse_fixture.h"

namespace vekt::fs {
namespace {

using FuseSpecial = FuseLl;

TEST(SpecialEntries, SizeFollowsTheChunkSizeAndCompression) {
  // The size is 29 plus the digits of the chunk size, one less when compressed: 268435456 has nine
  // digits, so 38 or 37, and 0 counts as one digit, so 30 or 29.
  const struct {
    int64_t chunkSize;
    bool compress;
    int size;
  } cases[] = {{268435456, false, 38}, {268435456, true, 37}, {0, false, 30}, {0, true, 29}};
  for (const auto& c : cases) {
    FuseFileAttr attr = {};
    attr.chunkSize = c.chunkSize;
    attr.canCompress = c.compress;
    EXPECT_EQ(special_attr_get_size(&attr), c.size) << c.chunkSize << c.compress;
  }
  EXPECT_EQ(special_get_nr_char_in_number(UINT64_MAX), 20);
}

TEST_F(FuseSpecial, LookupsMakeUpEntriesFromTheParent) {
  SetattrMsg dirMode;
  dirMode.set_mode(0755);
  cluster.MakeDir("/d", dirMode);
  SetattrMsg sticky;
  sticky.set_mode(01777);
  cluster.MakeDir("/t", sticky);
  cluster.Put("/d/.dfs_attributes", "a stored file that no lookup reaches");
  FuseFid dir = ToFuse(cluster.Stat("/d").fid);
  FuseFid tmp = ToFuse(cluster.Stat("/t").fid);

  cluster.ClearCalls();
  FuseFid first = {}, second = {};
  FuseFileAttr attr = {};
  errno = 5;
  ASSERT_EQ(lookup_ll(fs, &dir, ".dfs_attributes", &first, &attr), 0);
  EXPECT_EQ(errno, 0);
  ASSERT_EQ(lookup_ll(fs, &dir, ".dfs_attributes", &second, nullptr), 0);
  EXPECT_EQ(cluster.Count(PathWalkPlusProc), 0u) << "never looked up on a server";
  EXPECT_EQ(first.cid, 2047u);
  EXPECT_EQ(first.uniq, 0xC0FFEEu);
  EXPECT_EQ(second.cinum, first.cinum + 1) << "a new number at every lookup";
  // The parent's 0755 loses its execute bits; in the same way 01777 becomes 0666 below, without
  // the sticky bit.
  EXPECT_EQ(attr.stbuf.st_mode, S_IFREG | 0644);
  EXPECT_EQ(attr.stbuf.st_size, 37) << "256 MiB chunks, compressed";
  EXPECT_EQ(attr.stbuf.st_blocks, 0);
  EXPECT_EQ(attr.stbuf.st_blksize, 512);
  EXPECT_EQ(attr.stbuf.st_nlink, 1u);
  EXPECT_EQ(attr.stbuf.st_mtim.tv_sec, 1454911765);
  EXPECT_EQ(attr.stbuf.st_atim.tv_sec, 1454911765);

  FuseFid tier = {};
  // This name leaves errno alone on success, whereas .dfs_attributes sets it to 0.
  errno = 5;
  ASSERT_EQ(lookup_ll(fs, &tmp, ".tier_attributes", &tier, &attr), 0);
  EXPECT_EQ(errno, 5);
  EXPECT_GE(tier.cinum, 0xFFFFFu);
  EXPECT_EQ(attr.stbuf.st_mode, S_IFREG | 0666) << "from a sticky, world-writable directory";
  FuseFileAttr again = {};
  ASSERT_EQ(special_getattr_ll(fs, &tmp, tier, &again), 0);
  EXPECT_EQ(again.stbuf.st_mode, attr.stbuf.st_mode);

  ASSERT_EQ(getattr_by_name_ll(fs, &dir, ".dfs_attributes", &attr), 0);
  EXPECT_EQ(attr.stbuf.st_size, 37);
  // Another case, or another character, is an ordinary name.
  EXPECT_EQ(lookup_ll(fs, &dir, ".DFS_attributes", &first, &attr), ENOENT);
  EXPECT_EQ(lookup_ll(fs, &dir, ".dfs_attributes2", &first, &attr), ENOENT);

  // No directory was made with this number, so the parent's attributes can't be had.
  FuseFid gone = {dir.cid, dir.cinum + 5000, 3};
  FuseFid made = {};
  EXPECT_EQ(lookup_ll(fs, &gone, ".dfs_attributes", &made, &attr), EINVAL);
  EXPECT_EQ(made.uniq, 0xC0FFEEu) << "the fid is made before the parent is asked";
}

}  // namespace
}  // namespace vekt::fs
