/*
 * Drives the inode-level FUSE calls against a file put on the test cluster, then compares what
 * they return with what the cluster really stores. Attribute changes go through setattr_ll, whose
 * mask picks the fields, while the later tests cover flushing, cache invalidation and argument
 * checks. Unsent writes on an open handle and cluster rules that make chosen calls fail set up the
 * harder cases. Error results are read from errno right after the call, so the order of the checks
 * matters.
 */
#include <cstring>
#include <string>

#include "tests/api/fuse/fuse_fixture.h"

namespace vekt::fs {
namespace {

using FuseChanges = FuseLl;

TEST_F(FuseChanges, SetattrChangesWhatTheMaskSelects) {
  const FidMsg file = cluster.Put("/f", "0123456789");
  FuseFid fid = ToFuse(file);
  FuseFileAttr in = {};
  FuseFileAttr out = {};

  // Counting starts here, so nothing the setup sent can spoil the zero expected below.
  cluster.ClearCalls();
  ASSERT_EQ(setattr_ll(fs, &fid, 0, &in, 0, &out, false), 0);
  EXPECT_EQ(cluster.Count(SetattrProc) + cluster.Count(SetattrSUProc), 0u)
      << "a mask of 0 only reads";
  EXPECT_EQ(out.stbuf.st_size, 10);
  EXPECT_EQ(out.stbuf.st_mode, S_IFREG | 0666);

  in.stbuf.st_mode = 0640;
  in.stbuf.st_uid = 5;
  in.stbuf.st_gid = 6;
  in.stbuf.st_mtim = {.tv_sec = 5, .tv_nsec = 999999999};
  ASSERT_EQ(
      setattr_ll(fs, &fid, SAModeBit | SAUserBit | SAGroupBit | SAMtimeBit, &in, 3, &out, false),
      0);
  const AttrMsg stored = cluster.Stat("/f").attr;
  EXPECT_EQ(stored.mode() & 07777, 0640u);
  EXPECT_EQ(stored.uid(), 5u);
  EXPECT_EQ(stored.gid(), 6u);
  EXPECT_EQ(stored.mtime().sec(), 5u);
  // The wire counts in units of 100 microseconds but keeps whole milliseconds: 999999999 ns is cut
  // to 999 ms, which gives 9990, not 9999.
  EXPECT_EQ(stored.mtime().husec(), 9990u);
  EXPECT_EQ(out.stbuf.st_mode, S_IFREG | 0640);
  EXPECT_EQ(out.stbuf.st_uid, 5u);

  // The process's own unsent writes go out before the size is cut.
  hdfsFile open = hdfsOpenFile(fs, "/f", O_WRONLY | O_APPEND, 0, 0, 0);
  ASSERT_NE(open, nullptr);
  ASSERT_EQ(hdfsWrite(fs, open, "abcdef", 6), 6);
  // Ten stored bytes plus six unsent make 16, and the cut to 13 keeps "abc". Were the size set
  // first, the append would land after the cut. The second read shows that close does not bring
  // "def" back.
  in.stbuf.st_size = 13;
  ASSERT_EQ(setattr_ll(fs, &fid, SATruncateBit, &in, 0, nullptr, false), 0);
  EXPECT_EQ(cluster.Get("/f"), "0123456789abc");
  EXPECT_EQ(hdfsCloseFile(fs, open), 0);
  EXPECT_EQ(cluster.Get("/f"), "0123456789abc");

  // A fill pattern makes any write to the result visible, since a failed call must leave it
  // untouched.
  std::memset(&out, 0x66, sizeof(out));
  const FuseFileAttr before = out;
  // Either call may carry the change, so both are set to fail.
  cluster.On(SetattrProc).Once().Fail(EPERM);
  cluster.On(SetattrSUProc).Once().Fail(EPERM);
  EXPECT_EQ(setattr_ll(fs, &fid, SAModeBit, &in, 0, &out, false), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(std::memcmp(&out, &before, sizeof(out)), 0);
  EXPECT_EQ(setattr_ll(nullptr, &fid, SAModeBit, &in, 0, &out, false), -1);
  EXPECT_EQ(errno, EINVAL);
}

// Seconds travel in 32 unsigned bits: a time before the epoch or past early 2106 is refused, as a
// local file system refuses what it cannot store, never stored as another time.
TEST_F(FuseChanges, TimesTheWireCannotHoldAreRefused) {
  const FidMsg file = cluster.Put("/f", "x");
  FuseFid fid = ToFuse(file);
  const AttrMsg before = cluster.Stat("/f").attr;
  // The last value times 1000 is 384 past 2^64, so a range check made after the conversion would
  // accept it.
  for (const timespec time :
       {timespec{.tv_sec = -1, .tv_nsec = 0}, timespec{.tv_sec = int64_t{1} << 32, .tv_nsec = 0},
        timespec{.tv_sec = 253402300799, .tv_nsec = 0},
        // In milliseconds this wraps round to 384.
        timespec{.tv_sec = 18446744073709552, .tv_nsec = 0}}) {
    SCOPED_TRACE(time.tv_sec);
    for (const int bit : {SAMtimeBit, SAAtimeBit}) {
      FuseFileAttr in = {};
      in.stbuf.st_mtim = in.stbuf.st_atim = time;
      // Cleared on each pass, or the EINVAL of the previous one could satisfy the check.
      errno = 0;
      EXPECT_EQ(setattr_ll(fs, &fid, bit, &in, 0, nullptr, false), -1);
      EXPECT_EQ(errno, EINVAL);
    }
  }
  const AttrMsg after = cluster.Stat("/f").attr;
  EXPECT_EQ(after.mtime().sec(), before.mtime().sec());
  EXPECT_EQ(after.atime().sec(), before.atime().sec());
  FuseFileAttr last = {};
  // The largest time that still fits, so the refusal must start only above it.
  last.stbuf.st_mtim = {.tv_sec = UINT32_MAX, .tv_nsec = 999000000};
  ASSERT_EQ(setattr_ll(fs, &fid, SAMtimeBit, &last, 0, nullptr, false), 0);
  EXPECT_EQ(cluster.Stat("/f").attr.mtime().sec(), UINT32_MAX);
  EXPECT_EQ(cluster.Stat("/f").attr.mtime().husec(), 9990u);
}

TEST_F(FuseChanges, ASecondarySetattrReportsAFailedFlush) {
  cluster.Put("/f", "");
  FuseFid fid = ToFuse(cluster.Stat("/f").fid);
  struct stat st = {};
  EXPECT_EQ(setattr_ll_secondary(fs, &fid, SAModeBit, &st), 0) << "not open here";
  EXPECT_EQ(inode_has_pending_bufs(fs, &fid), 0);

  hdfsFile open = hdfsOpenFile(fs, "/f", O_WRONLY, 0, 0, 0);
  ASSERT_NE(open, nullptr);
  ASSERT_EQ(hdfsWrite(fs, open, "pending", 7), 7);
  EXPECT_EQ(inode_has_pending_bufs(fs, &fid), 1);
  // Without Once the rule holds for every write, so each mask in the loop meets a failing flush.
  cluster.On(FileWriteMCProc).Fail(EROFS);
  for (const int bits : {int{SAMtimeBit}, int{SAModeBit}, SATruncateBit | SAUserBit}) {
    EXPECT_EQ(setattr_ll_secondary(fs, &fid, bits, &st), -1) << bits;
    EXPECT_NE(errno, 0) << bits;
  }
  // Lifted before the close, whose result is ignored because the earlier failures may still show
  // there.
  cluster.ClearRules();
  (void)hdfsCloseFile(fs, open);

  EXPECT_EQ(setattr_ll_secondary(fs, nullptr, SAModeBit, &st), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(FuseChanges, InodeControls) {
  cluster.Put("/f", "x");
  FuseFid fid = ToFuse(cluster.Stat("/f").fid);
  hdfsFile open = hdfsOpenFile(fs, "/f", O_RDONLY, 0, 0, 0);
  ASSERT_NE(open, nullptr);
  FuseFileAttr attr;

  // invalidate_inode returns its error code directly, and the marker value proves it leaves errno
  // alone.
  errno = 42;
  EXPECT_EQ(invalidate_inode(fs, nullptr, true), EINVAL);
  EXPECT_EQ(invalidate_inode(nullptr, &fid, true), EINVAL);
  EXPECT_EQ(errno, 42);
  // Success here does not mean the inode was dropped: without force, an open one is kept and 0 is
  // still returned.
  ASSERT_EQ(invalidate_inode(fs, &fid, false), 0);
  EXPECT_EQ(getattrcache_ll(fs, &fid, &attr), 0) << "an open inode stays";
  ASSERT_EQ(invalidate_inode(fs, &fid, true), 0);
  EXPECT_EQ(getattrcache_ll(fs, &fid, &attr), -1) << "unless forced";
  EXPECT_EQ(hdfsCloseFile(fs, open), 0);

  EXPECT_EQ(fuseIncrVersion(fs, &fid, 0), 0);
  EXPECT_EQ(fuseIncrVersion(fs, nullptr, 0), 0);
  EXPECT_EQ(fuseIncrVersion(nullptr, &fid, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  // A null file system reads as nothing pending, not as an error.
  EXPECT_EQ(inode_has_pending_bufs(nullptr, &fid), 0);
}

}  // namespace
}  // namespace vekt::fs
