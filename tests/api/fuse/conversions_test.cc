/*
 * Checks the conversions between the client's attribute record and the POSIX forms a FUSE daemon
 * uses, by calling them directly on hand-made values. One direction turns a VekClntFileAttr into a
 * stat, a FuseFileAttr or a directory entry, the other fills a record from FUSE attributes or a
 * device mode. Access bits, fids and packed listing buffers are covered as well. Outputs are often
 * filled with a marker first, so that a field the conversion skips can be told from one it writes.
 */
#include <gmock/gmock.h>
#include <sys/sysmacros.h>
#include <vekt/fuse_support.h>

#include <cstring>

#include "file/inode/file_attr.h"
#include "proto/common.pb.h"

namespace vekt::fs {
namespace {

// Builds a record whose fid passes the conversion's check, so a test that wants a refusal has to
// replace the fid. Fields not set here keep the defaults of VekClntFileAttr.
VekClntFileAttr Record(FileType type, int mode = 0644) {
  VekClntFileAttr fattr;
  fattr.fid = {5, 17, 9};
  fattr.fileType = type;
  fattr.mode = mode;
  fattr.nlink = 2;
  return fattr;
}

TEST(StatConversion, CopiesFieldsAndSplitsMilliseconds) {
  VekClntFileAttr fattr = Record(FTRegular);
  fattr.mtime = 1234567;
  fattr.atime = 999;
  fattr.ctime = 1000;
  fattr.uid = 7;
  fattr.gid = 8;
  fattr.fileSize = 1;
  fattr.chunkSize = 1 << 20;
  fattr.compressorType = 3;
  fattr.canCompress = false;
  fattr.hasAce = true;
  FuseFileAttr attr;
  // The fill pattern makes unwritten fields visible: st_dev can only read 0 and hasPbs false below
  // if the conversion stores them.
  std::memset(&attr, 0x5a, sizeof(attr));
  ASSERT_EQ(fuseConvertToFuseFileAttrs(&fattr, &attr), 0);
  // Times are held in milliseconds: 1234567 gives 1234 whole seconds, and the remaining 567 ms
  // become 567000000 ns.
  EXPECT_EQ(attr.stbuf.st_mtim.tv_sec, 1234);
  EXPECT_EQ(attr.stbuf.st_mtim.tv_nsec, 567000000);
  EXPECT_EQ(attr.stbuf.st_atim.tv_sec, 0);
  EXPECT_EQ(attr.stbuf.st_atim.tv_nsec, 999000000);
  EXPECT_EQ(attr.stbuf.st_ctim.tv_sec, 1);
  EXPECT_EQ(attr.stbuf.st_ctim.tv_nsec, 0);
  // A single byte rounds up to one block.
  EXPECT_EQ(attr.stbuf.st_blocks, 1);
  // The block size does not follow the chunk size, which is 1048576 in this record.
  EXPECT_EQ(attr.stbuf.st_blksize, 131072);
  // The inode number does not come from the fid, whose middle part is 17 here.
  EXPECT_EQ(attr.stbuf.st_ino, 0xFFFFFFFFu);
  EXPECT_EQ(attr.stbuf.st_nlink, 2u);
  EXPECT_EQ(attr.stbuf.st_mode, S_IFREG | 0644);
  EXPECT_EQ(attr.stbuf.st_uid, 7u);
  EXPECT_EQ(attr.stbuf.st_gid, 8u);
  EXPECT_EQ(attr.stbuf.st_dev, 0u);
  EXPECT_EQ(attr.chunkSize, 1 << 20);
  EXPECT_EQ(attr.compressorType, 3u);
  EXPECT_FALSE(attr.canCompress);
  EXPECT_TRUE(attr.hasAce);
  EXPECT_FALSE(attr.hasPbs);

  // The same output is used again, so the block count has to go from 1 back to 0 for an empty
  // file.
  fattr.fileSize = 0;
  ASSERT_EQ(fuseConvertToFuseFileAttrs(&fattr, &attr), 0);
  EXPECT_EQ(attr.stbuf.st_blocks, 0);
}

TEST(StatConversion, TypeBitsByFileType) {
  // Subtypes matter only for devices. A device with subtype 0 and a filelet get no type bits at
  // all, yet the call succeeds and keeps the permission bits.
  const struct {
    FileType type;
    FileSubType subtype;
    mode_t bits;
  } cases[] = {
      {FTRegular, FileSubType(0), S_IFREG}, {FTDirectory, FileSubType(0), S_IFDIR},
      {FTSymlink, FileSubType(0), S_IFLNK}, {FTVolLink, FileSubType(0), S_IFLNK},
      {FTKvstore, FileSubType(0), S_IFLNK}, {FTDevice, FSTDevPipe, S_IFIFO},
      {FTDevice, FSTDevSocket, S_IFSOCK},   {FTDevice, FSTDevBlock, S_IFBLK},
      {FTDevice, FSTDevChar, S_IFCHR},      {FTDevice, FileSubType(0), 0},
      {FTFilelet, FileSubType(0), 0},
  };
  for (const auto& c : cases) {
    VekClntFileAttr fattr = Record(c.type, 0755);
    fattr.filesubType = c.subtype;
    // The numbers are set for all rows, so the rows that are not devices prove that st_rdev stays
    // 0 there. A minor of 300 also exceeds one byte: cut to eight bits it would read 44.
    fattr.major = 8;
    fattr.minor = 300;
    struct stat st = {};
    ASSERT_EQ(fuseCreateStatFileInfo(&fattr, &st), 0);
    EXPECT_EQ(st.st_mode, c.bits | 0755) << c.type << " " << c.subtype;
    EXPECT_EQ(st.st_rdev, c.type == FTDevice ? makedev(8, 300) : 0) << c.type;
  }
}

TEST(StatConversion, RefusesFidsThatCannotBeFiles) {
  // One fid has all ones in its second part, the other has the top bit set in its first part.
  // Either is enough for ENOENT.
  for (const Fid fid : {Fid{5, 0xFFFFFFFF, 1}, Fid{0x80000000, 3, 1}}) {
    VekClntFileAttr fattr = Record(FTRegular);
    fattr.fid = fid;
    fattr.fileSize = 4096;
    struct stat st = {};
    // A nonzero start value shows that the refusal leaves st_ino as it was, not that it clears it.
    st.st_ino = 42;
    EXPECT_EQ(fuseCreateStatFileInfo(&fattr, &st), ENOENT);
    EXPECT_EQ(st.st_ino, 42u);
    EXPECT_EQ(st.st_mode, 0u);
    EXPECT_EQ(st.st_size, 4096);  // What comes before the check is written.
  }
}

TEST(AttrConversion, CopiesOnlyTheMaskedMembers) {
  FuseFileAttr attr = {};
  attr.stbuf.st_mode = 0600;
  attr.stbuf.st_uid = 11;
  attr.stbuf.st_gid = 12;
  // Nanoseconds are cut down to milliseconds, not rounded: 3 s and 4999999 ns give 3004, where
  // rounding would give 3005.
  attr.stbuf.st_atim = {.tv_sec = 3, .tv_nsec = 4999999};
  attr.stbuf.st_mtim = {.tv_sec = 5, .tv_nsec = 6000000};
  attr.stbuf.st_size = 77;
  attr.chunkSize = 65536;
  attr.canCompress = false;
  // Only the low byte survives the conversion, so 0x102 arrives as 2.
  attr.compressorType = 0x102;

  VekClntFileAttr all;
  fuseConvertToVekClntAttrs(&attr,
                            SAModeBit | SAUserBit | SAGroupBit | SAAtimeBit | SAMtimeBit |
                                SATruncateBit | SAChunkSizeBit | SACompressBit |
                                SACompressorTypeBit,
                            &all);
  EXPECT_EQ(all.mode, 0600);
  EXPECT_EQ(all.uid, 11);
  EXPECT_EQ(all.gid, 12);
  EXPECT_EQ(all.atime, 3004u);
  EXPECT_EQ(all.mtime, 5006u);
  EXPECT_EQ(all.fileSize, 77u);
  EXPECT_EQ(all.chunkSize, 65536u);
  EXPECT_FALSE(all.canCompress);
  EXPECT_EQ(all.compressorType, 2);
  // The mask argument selects what is copied but is not stored in the record.
  EXPECT_EQ(all.mask, 0);

  VekClntFileAttr some;
  // The source holds uid 11, so -1 surviving the call shows that a member outside the mask is not
  // touched. In the same way canCompress stays at its default of true although the source says
  // false.
  some.uid = -1;
  fuseConvertToVekClntAttrs(&attr, SAGroupBit, &some);
  EXPECT_EQ(some.gid, 12);
  EXPECT_EQ(some.uid, -1);
  EXPECT_EQ(some.mode, 0);
  EXPECT_TRUE(some.canCompress);
}

TEST(DeviceAttrs, TypeAndNumbersFromTheMode) {
  // The minor 70000 does not fit in 16 bits, so both numbers must be taken apart with the full
  // width of dev_t.
  const dev_t dev = makedev(259, 70000);
  VekClntFileAttr chr;
  // A device has no chunks: this value must be reset to 0, while the regular file further down
  // keeps its 8192.
  chr.chunkSize = 8192;
  FillDeviceAttrs(&chr, &dev, S_IFCHR | 0600);
  EXPECT_EQ(chr.fileType, FTDevice);
  EXPECT_EQ(chr.filesubType, FSTDevChar);
  EXPECT_EQ(chr.major, 259u);
  EXPECT_EQ(chr.minor, 70000u);
  EXPECT_EQ(chr.chunkSize, 0u);

  VekClntFileAttr sock;
  // A socket needs no device number, so the pointer may be null.
  FillDeviceAttrs(&sock, nullptr, S_IFSOCK);
  EXPECT_EQ(sock.fileType, FTDevice);
  EXPECT_EQ(sock.filesubType, FSTDevSocket);

  VekClntFileAttr reg;
  // For a regular mode the type set by the caller is kept; the function does not fill it in from
  // the mode.
  reg.fileType = FTRegular;
  reg.chunkSize = 8192;
  FillDeviceAttrs(&reg, nullptr, S_IFREG | 0644);
  EXPECT_EQ(reg.fileType, FTRegular);
  EXPECT_EQ(reg.filesubType, FileSubType(0));
  EXPECT_EQ(reg.chunkSize, 8192u);
}

TEST(AccessMaps, BothWaysForFilesAndDirectories) {
  // Read is 1 and modify is 4 in both tables. The POSIX execute bit becomes 32 for a file, giving
  // 1 + 4 + 32 = 37, and 2 for a directory, giving 1 + 4 + 2 = 7. Bits without a counterpart are
  // dropped in both directions.
  const struct {
    int in;
    bool dir;
    int out;
  } toVekt[] = {{R_OK | W_OK | X_OK, false, 37},
                {R_OK | W_OK | X_OK, true, 7},
                {X_OK, false, AccessExecute},
                {X_OK, true, AccessLookup},
                {0, false, 0},
                {F_OK | 0x40, true, 0}},
    toPosix[] = {{AccessFull, false, 7},
                 {AccessFull, true, 7},
                 {AccessLookup, false, 0},
                 {AccessLookup, true, X_OK},
                 {AccessExtend | AccessDelete, true, 0},
                 {AccessRead | AccessModify, false, R_OK | W_OK},
                 {0, true, 0}};
  for (const auto& c : toVekt) EXPECT_EQ(posix2vekt_access(c.in, c.dir), c.out) << c.in << c.dir;
  for (const auto& c : toPosix) EXPECT_EQ(vekt2posix_access(c.in, c.dir), c.out) << c.in << c.dir;

  // The two low bits choose the access mode, and the value 3 counts as read and write. The flag
  // 0x20 adds 32, the execute bit of the table above.
  const struct {
    int flags;
    int bits;
  } opens[] = {{O_RDONLY, 1}, {O_WRONLY, 4}, {O_RDWR, 5}, {3, 5}, {O_RDONLY | 0x20, 33}};
  for (const auto& c : opens) EXPECT_EQ(fuseGetVektAccessBits(c.flags), c.bits) << c.flags;
}

TEST(FidConversion, RoundTripMarksAllFields) {
  FidMsg msg;
  // The zero in the middle must still be marked as present, and 0xFFFFFFFE must come through
  // without a sign change.
  convertToFidMsg(&msg, {0xFFFFFFFE, 0, 77});
  EXPECT_TRUE(msg.has_cid() && msg.has_cinum() && msg.has_uniq());
  FuseFid back = {1, 1, 1};
  convertToFid(&back, &msg);
  EXPECT_EQ(back.cid, 0xFFFFFFFEu);
  EXPECT_EQ(back.cinum, 0u);
  EXPECT_EQ(back.uniq, 77u);
}

TEST(ListingEntries, TakeTheLastComponent) {
  VekClntFileAttr fattr = Record(FTDirectory, 0700);
  fattr.offset = 0x1234;
  ReadDirEntry entry;
  ASSERT_EQ(fillFileInfoEntries("/a/bc/d", &fattr, &entry), 0);
  EXPECT_STREQ(entry.filename, "d");
  EXPECT_EQ(entry.namelen, 1);
  EXPECT_EQ(entry.offset, 0x1234u);
  EXPECT_EQ(entry.stbuf.st_mode, S_IFDIR | 0700);
  // A path without a slash is taken whole as the name.
  ASSERT_EQ(fillFileInfoEntries("whole", &fattr, &entry), 0);
  EXPECT_STREQ(entry.filename, "whole");

  // A record that cannot be a file's leaves the name and cookie alone.
  fattr.fid.cinum = 0xFFFFFFFF;
  // Differs from the stored 0x1234, so a cookie written despite the refusal would show.
  fattr.offset = 9;
  EXPECT_EQ(fillFileInfoEntries("other", &fattr, &entry), ENOENT);
  EXPECT_STREQ(entry.filename, "whole");
  EXPECT_EQ(entry.offset, 0x1234u);

  // The packed form: a length byte, the name and a NUL, then the cookie.
  fattr = Record(FTRegular);
  fattr.offset = 88;
  char names[16];
  std::memset(names, '#', sizeof(names));
  uint64_t cookies[2] = {};
  char* nameCursor = names;
  uint64_t* cookieCursor = cookies;
  struct stat st = {};
  EXPECT_EQ(fillFileInfo(nullptr, "/d/xy", &fattr, &st, &nameCursor, &cookieCursor), 0);
  // The cursor moves by four bytes for "xy": one for the length, two for the name and one for the
  // NUL. The next entry would start there.
  EXPECT_EQ(nameCursor, names + 4);
  EXPECT_EQ(cookieCursor, cookies + 1);
  // The explicit length of 5 keeps the embedded NUL in the comparison, and the trailing '#' shows
  // that nothing was written behind it.
  EXPECT_EQ(std::string(names, 5), std::string("\x02xy\0#", 5));
  EXPECT_EQ(cookies[0], 88u);
}

}  // namespace
}  // namespace vekt::fs
