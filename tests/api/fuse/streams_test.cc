/*
 * Tests creating, opening, writing, flushing and closing files through the FUSE calls, and
 * compares the outcome with what the cluster itself holds. open_ll gives a handle, writev_ll takes
 * iovecs, and the bytes may stay buffered until a flush or the close, unless the handle has no
 * cache, when they go out within the write. Further cases check which user a write acts for,
 * flushing by fid instead of by handle, and the tiering commands, whose answers depend on the job
 * left by the command before.
 */
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <vekt/hdfs_extensions.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/api/fuse/fuse_fixture.h"

namespace vekt::fs {
namespace {

using FuseStreams = FuseLl;

TEST_F(FuseStreams, CreateMakesFilesAndDevicesAndReportsExistingNames) {
  cluster.MakeDir("/d");
  FuseFid dir = ToFuse(cluster.Stat("/d").fid);
  FuseFid child = {};
  FuseFileAttr attr = {};
  errno = 3;
  // The umask 022 takes the write bits of group and others from 0666, which leaves 0644 on the
  // server and in the returned attributes.
  ASSERT_EQ(create_ll(fs, &dir, "f", 0, 022, S_IFREG | 0666, nullptr, nullptr, &child, &attr), 0);
  EXPECT_EQ(errno, 0);
  EXPECT_TRUE(Same(child, cluster.Stat("/d/f").fid));
  EXPECT_EQ(cluster.Stat("/d/f").attr.mode() & 07777, 0644u);
  EXPECT_EQ(attr.stbuf.st_mode, S_IFREG | 0644);

  // An existing name: what has it is reported either way; only O_EXCL makes it a failure.
  FuseFid again = {};
  FuseFileAttr existing = {};
  cluster.AdvanceTime(5);  // A create at the very same time counts as a retry of the first.
  EXPECT_EQ(
      create_ll(fs, &dir, "f", O_CREAT, 0, S_IFREG | 0600, nullptr, nullptr, &again, &existing), 0);
  EXPECT_TRUE(Same(again, cluster.Stat("/d/f").fid));
  // Cleared, so that the fid checked below must come from the failing call: EEXIST still reports
  // the file that has the name, with its mode 0644 and not the 0600 asked for.
  again = {};
  EXPECT_EQ(create_ll(fs, &dir, "f", O_CREAT | O_EXCL, 0, S_IFREG | 0600, nullptr, nullptr, &again,
                      &existing),
            EEXIST);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(Same(again, cluster.Stat("/d/f").fid));
  EXPECT_EQ(existing.stbuf.st_mode, S_IFREG | 0644);

  // The device pointer decides along with the mode: the same S_IFIFO makes a pipe with a pointer
  // and a regular file without one.
  const struct {
    const char* name;
    mode_t mode;
    bool withDev;
    FileType type;
    FileSubType subtype;
  } cases[] = {{"fifo", S_IFIFO | 0600, true, FTDevice, FSTDevPipe},
               {"sock", S_IFSOCK | 0600, true, FTDevice, FSTDevSocket},
               {"chr", S_IFCHR | 0600, true, FTDevice, FSTDevChar},
               {"blk", S_IFBLK | 0600, true, FTDevice, FSTDevBlock},
               {"nodev", S_IFIFO | 0600, false, FTRegular, FileSubType(0)}};
  for (const auto& c : cases) {
    // Both numbers are large on purpose, 300 for 8 bits and 70000 for 16, so st_rdev comes back
    // equal only if no bits are dropped on the way.
    dev_t dev = makedev(300, 70000);
    FuseFileAttr made = {};
    ASSERT_EQ(create_ll(fs, &dir, c.name, 0, 0, c.mode, nullptr, c.withDev ? &dev : nullptr, &child,
                        &made),
              0)
        << c.name;
    const AttrMsg stored = cluster.Stat(std::string("/d/") + c.name).attr;
    EXPECT_EQ(stored.type(), c.type) << c.name;
    if (c.type == FTDevice) {
      EXPECT_EQ(stored.subtype(), c.subtype) << c.name;
      EXPECT_EQ(made.stbuf.st_mode & S_IFMT, c.mode & S_IFMT) << c.name;
    }
    if (c.subtype == FSTDevChar || c.subtype == FSTDevBlock) {
      EXPECT_EQ(made.stbuf.st_rdev, dev) << c.name;
    }
  }

  // A device whose name is taken comes back without attributes: nothing to report but EEXIST.
  dev_t dev = 0;
  // Marker values: this EEXIST, unlike the regular file's above, leaves the fid as it was.
  child = {9, 9, 9};
  EXPECT_EQ(create_ll(fs, &dir, "fifo", 0, 0, S_IFIFO | 0600, nullptr, &dev, &child, &attr),
            EEXIST);
  EXPECT_EQ(child.cid, 9u);

  EXPECT_EQ(create_ll(fs, &dir, "missing/x", 0, 0, S_IFREG | 0600, nullptr, nullptr, &child, &attr),
            EINVAL);
  EXPECT_EQ(create_ll(fs, &dir, nullptr, 0, 0, S_IFREG | 0600, nullptr, nullptr, &child, &attr),
            EINVAL);
}

// Cuts the data so that no iovec crosses a page edge of the file. At offset 60000 the page has
// 8192 - 2656 = 5536 bytes left, so 20000 bytes become 5536, 8192 and 6272. The iovecs point into
// data, which has to outlive them and keep its size.
std::vector<iovec> CutAtPages(std::string& data, uint64_t offset) {
  std::vector<iovec> iov;
  for (size_t done = 0; done < data.size();) {
    const size_t room = 8192 - (offset + done) % 8192;
    const size_t piece = std::min(room, data.size() - done);
    iov.push_back({data.data() + done, piece});
    done += piece;
  }
  return iov;
}

TEST_F(FuseStreams, WritesCrossPagesAndChunksAndSurviveTheClose) {
  SetattrMsg small;
  small.set_chunksize(65536);
  cluster.MakeDir("/c", small);
  const FidMsg file = cluster.Put("/c/f", "");
  FuseFid fid = ToFuse(file);
  hdfsFile out = open_ll(fs, &fid, O_RDWR, 0, nullptr, nullptr, nullptr, nullptr, 0, false);
  ASSERT_NE(out, nullptr);

  std::string expected;
  // The writes leave gaps between them, and two cross a 64 KiB chunk edge: 60000 to 80000 covers
  // 65536, and 130000 to 150000 covers 131072.
  for (const uint64_t offset : {uint64_t{0}, uint64_t{60000}, uint64_t{130000}}) {
    std::string data(20000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (offset + i) % 26);
    std::vector<iovec> iov = CutAtPages(data, offset);
    ASSERT_EQ(writev_ll(fs, out, iov.data(), static_cast<int>(iov.size()), offset,
                        static_cast<uint32_t>(data.size())),
              20000);
    // Grows the expected text to the offset first, because replace throws past the end; the zeros
    // are the gap a reader sees, such as 20000 to 60000. At the end itself replace simply appends.
    if (expected.size() < offset) expected.resize(offset, '\0');
    expected.replace(offset, data.size(), data);
  }
  ASSERT_EQ(flush_ll(fs, out, false), 0);
  EXPECT_EQ(cluster.Get("/c/f"), expected);
  ASSERT_EQ(flush_ll(fs, out, true), 0);

  char byte = 'z';
  iovec one = {&byte, 1};
  EXPECT_EQ(writev_ll(fs, out, &one, 1, 0, 2), -1) << "more than the iovecs hold";
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(writev_ll(fs, out, nullptr, 0, 0, 1), -1);
  EXPECT_EQ(writev_ll(nullptr, out, &one, 1, 0, 1), -1);
  EXPECT_EQ(closefile_ll(fs, out, true), 0);
  EXPECT_EQ(cluster.Get("/c/f"), expected);

  hdfsFile in = open_ll(fs, &fid, O_RDONLY, 0, nullptr, nullptr, nullptr, nullptr, 0, false);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(writev_ll(fs, in, &one, 1, 0, 1), -1) << "a read-only handle";
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(closefile_ll(fs, in, false), 0);
  EXPECT_EQ(closefile_ll(fs, nullptr, false), -1);
}

TEST_F(FuseStreams, OpenAppliesItsFlags) {
  cluster.Put("/f", "0123456789");
  cluster.MakeDir("/dir");
  FuseFid fid = ToFuse(cluster.Stat("/f").fid);
  FuseFid dir = ToFuse(cluster.Stat("/dir").fid);

  // Truncating needs write access: the open is refused, and the contents stay as they were.
  EXPECT_EQ(open_ll(fs, &fid, O_RDONLY | O_TRUNC, 0, nullptr, nullptr, nullptr, nullptr, 0, false),
            nullptr);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(cluster.Get("/f"), "0123456789");
  EXPECT_EQ(open_ll(fs, &dir, O_RDONLY, 0, nullptr, nullptr, nullptr, nullptr, 0, false), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(open_ll(nullptr, &fid, O_RDONLY, 0, nullptr, nullptr, nullptr, nullptr, 0, false),
            nullptr);

  hdfsFile append =
      open_ll(fs, &fid, O_RDWR | O_APPEND, 0, nullptr, nullptr, nullptr, nullptr, 0, false);
  ASSERT_NE(append, nullptr);
  // Append starts a writable handle at the end, 10 bytes in, but the read-only one below at 0.
  EXPECT_EQ(hdfsTell(fs, append), 10);
  EXPECT_EQ(closefile_ll(fs, append, false), 0);
  hdfsFile readAppend =
      open_ll(fs, &fid, O_RDONLY | O_APPEND, 0, nullptr, nullptr, nullptr, nullptr, 0, false);
  ASSERT_NE(readAppend, nullptr);
  EXPECT_EQ(hdfsTell(fs, readAppend), 0);
  EXPECT_EQ(closefile_ll(fs, readAppend, false), 0);

  // Access mode 3 is read-write; O_CREAT and O_EXCL change nothing for a file that exists.
  hdfsFile both = open_ll(fs, &fid, 3 | O_CREAT | O_EXCL | O_TRUNC, 0, nullptr, nullptr, nullptr,
                          nullptr, 0, false);
  ASSERT_NE(both, nullptr);
  // The open itself truncates, before any write.
  EXPECT_EQ(cluster.Get("/f"), "");
  char text[] = "direct";
  iovec iov = {text, 6};
  EXPECT_EQ(writev_ll(fs, both, &iov, 1, 0, 6), 6);
  EXPECT_EQ(closefile_ll(fs, both, true), 0);
  EXPECT_EQ(cluster.Get("/f"), "direct");

  // O_DIRECT: no page cache, and writes go out at once.
  hdfsFile direct =
      open_ll(fs, &fid, O_RDWR | O_DIRECT, 0, nullptr, nullptr, nullptr, nullptr, 0, false);
  ASSERT_NE(direct, nullptr);
  char other[] = "DIRECT";
  iovec more = {other, 6};
  EXPECT_EQ(writev_ll(fs, direct, &more, 1, 0, 6), 6);
  EXPECT_EQ(cluster.Get("/f"), "DIRECT");
  EXPECT_EQ(closefile_ll(fs, direct, false), 0);

  uint64_t cap = 0, used = UINT64_MAX;
  ASSERT_EQ(get_diskstatus(fs, &cap, &used), 0);
  EXPECT_GT(cap, 0u);
  EXPECT_LE(used, cap);
  cluster.On(zivu::ClusterInfoProc).Once().EditReply<zivu::ClusterInfoResponse>([](auto& reply) {
    reply.clear_clustercapacitysizemb();
    reply.clear_clusteroccupiedsizemb();
  });
  cap = used = 7;
  EXPECT_EQ(get_diskstatus(fs, &cap, &used), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(cap + used, 14u) << "outputs untouched";
  EXPECT_EQ(get_diskstatus(nullptr, &cap, &used), -1);
  EXPECT_EQ(getBlockInfo_ll(fs, &fid, 0, 10, false), nullptr);
}

// In a process that has not had pages yet, so that none are free.
TEST_F(FuseStreams, WithoutPagesAFileOpensUncached) {
  std::string big(9 << 20, '\0');
  // One marked byte in every 4096, counting up and wrapping at 256, so that a block out of place
  // shows unless it is off by a multiple of 1 MiB.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  FuseFid fid = ToFuse(cluster.Put("/big", big));
  // The limit has to be 0 before the open, which then finds no pages. It isn't tied to a handle,
  // so it is raised again at the end for whatever runs later.
  fuseSetMaxCachedPages(0);
  hdfsFile file = open_ll(fs, &fid, O_RDWR, 0, nullptr, nullptr, nullptr, nullptr, 0, false);
  ASSERT_NE(file, nullptr);
  std::string back(big.size(), 'x');
  // hdfsRead may return fewer bytes than asked for, so the loop goes on from what has arrived; a 0
  // before the end fails the assertion instead of looping forever.
  for (size_t done = 0; done < back.size();) {
    const tSize got = hdfsRead(fs, file, back.data() + done, 1 << 20);
    ASSERT_GT(got, 0);
    done += got;
  }
  EXPECT_TRUE(back == big);
  char text[] = "inline";
  iovec iov = {text, 6};
  EXPECT_EQ(writev_ll(fs, file, &iov, 1, 0, 6), 6);
  EXPECT_EQ(cluster.Get("/big").substr(0, 6), "inline") << "an uncached stream writes at once";
  EXPECT_EQ(closefile_ll(fs, file, false), 0);
  fuseSetMaxCachedPages(1 << 20);
}

// A write is its opener's, whoever the thread acted for: the request carries the opener's uid
// and the same groups as the opener's own requests, its effective group first.
TEST_F(FuseStreams, AWriteActsAsItsOpener) {
  SetFSHandleType(fs, FUSE);
  SetattrMsg open;
  open.set_mode(0666);
  FuseFid fid = ToFuse(cluster.Put("/shared", "", open));
  constexpr uid_t kOpener = 1001;
  constexpr uid_t kWriter = 1002;
  hdfsFile file = nullptr;
  CredentialsMsg opener;
  // The user belongs to the thread, so opener and writer each get their own, joined at once so
  // that they don't overlap. A failed ASSERT leaves only the lambda, hence the check of file after
  // the join.
  std::thread([&] {
    ASSERT_EQ(fusePopulateUserInfo(fs, kOpener, kOpener, 0), 0);
    // Cleared after the user is set, so that the last call recorded comes from the open; its
    // credentials are the ones the write is compared with.
    cluster.ClearCalls();
    file = open_ll(fs, &fid, O_WRONLY | O_DIRECT, 0, nullptr, nullptr, nullptr, nullptr, 0, false);
    const std::vector<MiniCluster::ObservedCall> calls = cluster.Calls();
    ASSERT_FALSE(calls.empty());
    opener = calls.back().creds;
  }).join();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(opener.uid(), kOpener);
  ASSERT_FALSE(opener.gids().empty());
  EXPECT_EQ(opener.gids(0), kOpener);

  char text[] = "theirs";
  iovec iov = {text, 6};
  cluster.ClearCalls();
  std::thread([&] {
    ASSERT_EQ(fusePopulateUserInfo(fs, kWriter, kWriter, 0), 0);
    // The handle is O_DIRECT, so the request goes out from within this call, while kWriter is the
    // thread's user.
    EXPECT_EQ(writev_ll(fs, file, &iov, 1, 0, 6), 6);
  }).join();
  EXPECT_EQ(cluster.Get("/shared"), "theirs");
  // Counts the matches, so that the loop can't pass by finding no write at all.
  int writes = 0;
  for (const MiniCluster::ObservedCall& call : cluster.Calls()) {
    if (call.procedure != FSProg::FileWriteProc && call.procedure != FSProg::FileWriteMCProc) {
      continue;
    }
    ++writes;
    EXPECT_EQ(call.creds.uid(), kOpener);
    EXPECT_THAT(call.creds.gids(), testing::ElementsAreArray(opener.gids()));
  }
  EXPECT_GT(writes, 0);
  EXPECT_EQ(closefile_ll(fs, file, false), 0);
}

TEST_F(FuseStreams, FlushesByFid) {
  cluster.Put("/f", "");
  FuseFid fid = ToFuse(cluster.Stat("/f").fid);
  hdfsFile out = open_ll(fs, &fid, O_WRONLY, 0, nullptr, nullptr, nullptr, nullptr, 0, false);
  ASSERT_NE(out, nullptr);
  char text[] = "buffered";
  iovec iov = {text, 8};
  ASSERT_EQ(writev_ll(fs, out, &iov, 1, 0, 8), 8);
  EXPECT_EQ(inode_has_pending_bufs(fs, &fid), 1);
  // Flushes by fid alone: the bytes were written through out, but the call isn't given that
  // handle.
  ASSERT_EQ(flush_ino_ll(fs, &fid), 0);
  EXPECT_EQ(cluster.Get("/f"), "buffered");
  ASSERT_EQ(writev_ll(fs, out, &iov, 1, 8, 8), 8);
  // Set to show that the flush below leaves errno as it was.
  errno = 4;
  EXPECT_EQ(flush_ll_secondary(fs, &fid, 0), 0);
  EXPECT_EQ(errno, 4);
  EXPECT_EQ(cluster.Get("/f"), "bufferedbuffered");
  EXPECT_EQ(set_primary_ll(fs, out, 0), 0);
  EXPECT_EQ(set_primary_ll(fs, nullptr, 0), -1);
  EXPECT_EQ(closefile_ll(fs, out, true), 0);
  EXPECT_EQ(flush_ino_ll(fs, nullptr), -1);
  EXPECT_EQ(flush_ll_secondary(nullptr, &fid, 0), -1);
}

TEST_F(FuseStreams, TieringCommandsOpenTheFileFirst) {
  cluster.Put("/f", "x");
  cluster.MakeDir("/dir");
  FuseFid fid = ToFuse(cluster.Stat("/f").fid);
  FuseFid dir = ToFuse(cluster.Stat("/dir").fid);
  char name[] = "/f";
  char offload[] = "offload";
  char capital[] = "Offload";
  // These commands return the error number and leave errno alone, so the 8 has to survive all four
  // calls.
  errno = 8;
  EXPECT_EQ(tierop_ll(fs, &fid, name, capital), EINVAL);
  EXPECT_EQ(tierop_ll(fs, &dir, nullptr, offload), EINVAL) << "not a regular file";
  EXPECT_EQ(tierop_ll(fs, &fid, nullptr, offload), EIO) << "no tiering gateway";
  EXPECT_EQ(tierop_ll(fs, nullptr, name, offload), EINVAL);
  EXPECT_EQ(errno, 8);

  // On a tiered volume the gateway's job machine answers, without waiting: queued and then in
  // progress are EEXIST, an abort under way EIO, and no job at all ENOENT.
  cluster.CreateVolume("cold", "/cold");
  FuseFid cold = ToFuse(cluster.Put("/cold/f", "data"));
  const MiniCluster::Node gateway = cluster.StartGateway("gateway");
  // Points the volume at the gateway just started, by id, host and port; the file above, with no
  // gateway behind it, got EIO.
  minicluster::VolumeTierRecord tier;
  tier.mutable_gateway()->set_gatewayid(static_cast<int64_t>(gateway.id));
  IPAddress& address = *tier.mutable_gateway()->add_serveraddresses();
  address.set_host(static_cast<int32_t>(gateway.ip));
  address.set_port(gateway.port);
  cluster.SetVolumeTier("cold", tier);
  char status[] = "tierjobstatus";
  char abort[] = "tierjobabort";
  // The order matters, for each answer reflects the job left by the calls before: none yet, then
  // queued, in progress, being aborted, aborted, and none again.
  EXPECT_EQ(tierop_ll(fs, &cold, nullptr, status), ENOENT);
  EXPECT_EQ(tierop_ll(fs, &cold, nullptr, offload), EEXIST);
  EXPECT_EQ(tierop_ll(fs, &cold, nullptr, status), EEXIST);
  EXPECT_EQ(tierop_ll(fs, &cold, nullptr, abort), EIO);
  EXPECT_EQ(tierop_ll(fs, &cold, nullptr, status), EIO) << "aborted";
  EXPECT_EQ(tierop_ll(fs, &cold, nullptr, abort), ENOENT);
  // The open's hold is given back after each.
  EXPECT_EQ(invalidate_inode(fs, &fid, false), 0);
  FuseFileAttr attr;
  EXPECT_EQ(getattrcache_ll(fs, &fid, &attr), -1);
}

}  // namespace
}  // namespace vekt::fs
