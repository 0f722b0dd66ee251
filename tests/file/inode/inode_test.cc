/*
 * Checks how cached attributes change, first on a bare VekClntFileAttr and then on inodes from a
 * local InodeTab, with no server. Replies are built by hand as AttrMsg, so that a partial or late
 * one can be applied at a chosen moment. Versions of changed data and the count of chunks in a
 * range are covered too.
 */
#include <gtest/gtest.h>

#include <set>

#include "file/inode/inode_tab.h"
#include "proto/common.pb.h"

namespace vekt::fs {
namespace {

constexpr Fid kInodeFile{2049, 40, 7};

TEST(FileAttr, AMessageChangesOnlyWhatItCarries) {
  VekClntFileAttr fattr;
  fattr.fileSize = 5;
  fattr.fileType = FTRegular;
  AttrMsg attr;
  attr.mutable_mtime()->set_sec(UINT32_MAX);
  attr.mutable_mtime()->set_husec(9999);
  attr.set_compressortype(258);
  attr.set_majornumber(-1);
  attr.set_cancompress(false);
  kInodeFile.CopyTo(attr.mutable_parent());
  GetAttrFromMsg(attr, &fattr);

  EXPECT_TRUE(fattr.valid && fattr.isRegular() && fattr.dataInPrimaryFid && !fattr.canCompress);
  EXPECT_EQ(fattr.fileSize, 5u);
  // husec counts units of 100 microseconds, so 9999 gives 999 whole milliseconds: 4,294,967,295 *
  // 1000 + 999, which needs 64 bits. Below, 258 keeps its low byte, 2.
  EXPECT_EQ(fattr.mtime, 4'294'967'295'999u);
  EXPECT_EQ(fattr.compressorType, 2);
  EXPECT_EQ(fattr.major, UINT32_MAX);
  EXPECT_EQ(fattr.parentFid, kInodeFile);
}

TEST(Inode, LateRepliesDoNotMoveTimesOrSizeBack) {
  InodeTab table;
  AttrMsg attr;
  attr.set_type(FTRegular);
  attr.set_size(100);
  MillisToFileTime(5000, attr.mutable_mtime());
  MillisToFileTime(5000, attr.mutable_atime());
  const InodeRef inode = table.CreateOrUpdate(kInodeFile, attr);

  attr.set_type(FTFilelet);
  attr.set_size(1);
  attr.set_mode(0600);
  MillisToFileTime(4000, attr.mutable_mtime());
  MillisToFileTime(6000, attr.mutable_atime());
  // The mtime of 4000 is older than 5000 and is dropped; the atime of 6000 is newer and is taken.
  table.UpdateFattrMTime(kInodeFile, attr);
  table.UpdateFattrATime(kInodeFile, attr);
  EXPECT_EQ(inode->attr(&VekClntFileAttr::atime), 6000u);
  inode->UpdateAttrsExceptFiletypeSize(attr);

  const VekClntFileAttr fattr = inode->fattr();
  EXPECT_TRUE(fattr.isRegular());
  EXPECT_EQ(fattr.mtime, 5000u);
  EXPECT_EQ(fattr.mode, 0600);
  // set_filesize returns the size it replaces, so 100 shows that the reply's 1 was not taken.
  EXPECT_EQ(inode->set_filesize(7), 100u);
}

TEST(Inode, AChangeMakesOnlyOlderDataFromItsOffsetStale) {
  InodeTab table;
  const InodeRef inode = table.CreateOrUpdate(kInodeFile, {});
  inode->set_filesize(1000);
  const uint64_t before = inode->version();
  table.IncrementVersion(kInodeFile, 5000);  // An extension changes the file from its old end.
  EXPECT_FALSE(inode->isRangeOverwritten(999, before));
  EXPECT_TRUE(inode->isRangeOverwritten(1000, before));
  EXPECT_FALSE(inode->isRangeOverwritten(1000, inode->version()));
  EXPECT_EQ(table.FlushBuffers(kInodeFile, 10), 0);
  inode->MarkChangedFrom(500);
  EXPECT_EQ(inode->minseen(), 10u);
}

TEST(Inode, NumChunksCountsTheChunksTouched) {
  InodeTab table;
  VekClntFileAttr fattr;
  fattr.chunkSize = 4;
  fattr.fileSize = 18;
  InodeRef inode;
  for (const bool inPrimary : {true, false}) {
    fattr.dataInPrimaryFid = inPrimary;
    inode = table.CreateOrUpdate(kInodeFile, fattr);
    for (uint64_t start = 0; start < 18; ++start) {
      for (uint64_t len = 0; len < 24; ++len) {
        // The chunk of start counts even for length 0, and bytes from 18 on add nothing: start 3
        // with length 2 touches chunks 0 and 1. Data outside the primary Fid adds one more.
        std::set<uint64_t> touched = {start / 4};
        for (uint64_t at = start; at < start + len && at < 18; ++at) touched.insert(at / 4);
        ASSERT_EQ(inode->NumChunks(start, len, true), touched.size() + !inPrimary)
            << start << "+" << len;
      }
    }
  }
  EXPECT_EQ(inode->NumChunks(18, 1, true), 0u);

  fattr.dataInPrimaryFid = true;
  fattr.chunkSize = 1 << 20;
  fattr.fileSize = 3 << 20;
  inode->SetAttrs(fattr, false);
  // With the flag set, the first 64 KiB count apart from the rest of their chunk: bytes 65535 and
  // 65536 make 2, and the whole file makes 1 + 3 = 4. UINT64_MAX added to start must not wrap.
  EXPECT_EQ(inode->NumChunks(65535, 2, true), 2u);
  EXPECT_EQ(inode->NumChunks(65535, 2, false), 1u);
  EXPECT_EQ(inode->NumChunks(2, UINT64_MAX, true), 4u);
}

}  // namespace
}  // namespace vekt::fs
