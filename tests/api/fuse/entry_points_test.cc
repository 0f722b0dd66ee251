/*
 * Runs the FUSE entry points through a connected client against a mini cluster. The tests create
 * objects through the cluster, call an entry point with fids taken from it, and compare the
 * outputs with what the cluster reports. Error reporting differs between calls and is pinned here:
 * some return the error number itself, others return -1 and leave the number in errno. The
 * cluster's record of calls shows which requests are answered in the client alone, so it is
 * cleared just before such a check.
 */
#include <gmock/gmock.h>
#include <vekt/fuse.h>
#include <vekt/hdfs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "minicluster/fixture/mini_cluster.h"
#include "tests/api/fuse/fuse_fixture.h"

namespace vekt::fs {
namespace {

TEST_F(FuseLl, LookupReturnsEachEntryAsItself) {
  const FidMsg file = cluster.Put("/d/f", "12345");
  const FidMsg dir = cluster.Stat("/d").fid;
  const FidMsg link = cluster.Symlink("/d/l", "/d/f");
  // The size of a link is the length of its target, 4 for "/d/f", while the file has its 5 bytes
  // of data. A lookup that followed the link would report the file's fid and size.
  const struct {
    const char* name;
    FidMsg fid;
    mode_t type;
    off_t size;
  } cases[] = {{"f", file, S_IFREG, 5}, {"l", link, S_IFLNK, 4}};
  FuseFid parent = ToFuse(dir);
  for (const auto& c : cases) {
    FuseFid found = {};
    FuseFileAttr attr = {};
    errno = 1234;
    ASSERT_EQ(lookup_ll(fs, &parent, c.name, &found, &attr), 0) << c.name;
    EXPECT_EQ(errno, 1234) << "a success leaves errno alone";
    EXPECT_TRUE(Same(found, c.fid)) << c.name;
    EXPECT_EQ(attr.stbuf.st_mode & S_IFMT, c.type) << c.name;
    EXPECT_EQ(attr.stbuf.st_size, c.size) << c.name;
    // The inode number is the same for both entries, so a caller has to tell objects apart by the
    // returned fid.
    EXPECT_EQ(attr.stbuf.st_ino, 0xFFFFFFFFu);

    // The attributes are optional: a null pointer still yields the fid.
    FuseFid only = {};
    ASSERT_EQ(lookup_ll(fs, &parent, c.name, &only, nullptr), 0) << c.name;
    EXPECT_TRUE(Same(only, c.fid)) << c.name;
  }

  // Markers in both outputs show that a failed lookup writes neither the fid nor the attributes.
  FuseFid untouched = {7, 7, 7};
  FuseFileAttr attr;
  std::memset(&attr, 0x33, sizeof(attr));
  const FuseFileAttr before = attr;
  EXPECT_EQ(lookup_ll(fs, &parent, "missing", &untouched, &attr), ENOENT);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(untouched.cid, 7u);
  EXPECT_EQ(std::memcmp(&attr, &before, sizeof(attr)), 0);

  // Invalid arguments are reported like a missing name, with the number as the result and in
  // errno.
  EXPECT_EQ(lookup_ll(nullptr, &parent, "f", &untouched, &attr), EINVAL);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(lookup_ll(fs, &parent, nullptr, &untouched, &attr), EINVAL);
}

TEST_F(FuseLl, AttributeReadsTakeTheChosenSource) {
  const FidMsg file = cluster.Put("/f", std::string(300, 'x'));
  FuseFid fid = ToFuse(file);
  FuseFileAttr attr;
  std::memset(&attr, 0x44, sizeof(attr));
  const FuseFileAttr before = attr;
  // Starts at neither 0 nor 1, so the call has to write the flag for a miss as well as for a hit.
  int present = -1;
  // Not yet in this client's inode table: a miss that is no failure.
  EXPECT_EQ(getattr_ll(fs, &fid, &attr, &present, CACHE), 0);
  EXPECT_EQ(present, 0);
  EXPECT_EQ(std::memcmp(&attr, &before, sizeof(attr)), 0);
  // The same miss is a failure for this call, because it has no separate flag to report it with.
  EXPECT_EQ(getattrcache_ll(fs, &fid, &attr), -1);

  // A fid without its uniquifier learns it from the server.
  FuseFid partial = {file.cid(), file.cinum(), 0};
  ASSERT_EQ(getattr_ll(fs, &partial, &attr, &present, DEFAULT), 0);
  // The uniquifier is written back into the caller's own fid.
  EXPECT_EQ(partial.uniq, file.uniq());
  EXPECT_EQ(attr.stbuf.st_size, 300);
  EXPECT_EQ(attr.stbuf.st_mode, S_IFREG | 0666);

  // Only a file open here stays in the inode table.
  hdfsFile open = hdfsOpenFile(fs, "/f", O_RDONLY, 0, 0, 0);
  ASSERT_NE(open, nullptr);
  ASSERT_EQ(getattr_ll(fs, &fid, &attr, &present, CACHE), 0);
  EXPECT_EQ(present, 1);
  EXPECT_EQ(attr.stbuf.st_size, 300);
  EXPECT_EQ(getattrcache_ll(fs, &fid, &attr), 0);

  // The counter has to start at zero here, since the reads above went to the server too. The
  // unknown source is then answered from the inode table, which holds the open file.
  cluster.ClearCalls();
  ASSERT_EQ(getattr_ll(fs, &fid, &attr, nullptr, static_cast<fetch_loc_t>(7)), 0);
  EXPECT_EQ(cluster.Count(GetattrProc), 0u) << "an unknown source is the default";
  ASSERT_EQ(getattr_ll(fs, &fid, &attr, nullptr, SERVER), 0);
  ASSERT_EQ(getattr_ll(fs, &fid, &attr, nullptr, SERVER), 0);
  // The two SERVER reads make one request each, even with the file open and its attributes at
  // hand.
  EXPECT_EQ(cluster.Count(GetattrProc), 2u);
  EXPECT_EQ(hdfsCloseFile(fs, open), 0);

  int mode = 0;
  ASSERT_EQ(inode_filetype_ll(fs, &fid, &mode), 0);
  EXPECT_EQ(mode, 0666) << "the stored mode word, without type bits";

  EXPECT_EQ(getattr_ll(fs, &fid, nullptr, &present, DEFAULT), -1);
  EXPECT_EQ(errno, EINVAL);
  // An inode number far beyond the one just created stands for a file that does not exist. The
  // exact error number is left open below.
  FuseFid gone = {file.cid(), file.cinum() + 1000, 1};
  EXPECT_EQ(getattr_ll(fs, &gone, &attr, nullptr, SERVER), -1);
  EXPECT_NE(errno, 0);
  EXPECT_EQ(inode_filetype_ll(fs, nullptr, &mode), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(FuseLl, AnOpenFileReportsWhatItHasWritten) {
  const FidMsg file = cluster.Put("/grow", "abc");
  hdfsFile out = hdfsOpenFile(fs, "/grow", O_WRONLY | O_APPEND, 0, 0, 0);
  ASSERT_NE(out, nullptr);
  const std::string more(5000, 'y');
  ASSERT_EQ(hdfsWrite(fs, out, more.data(), static_cast<tSize>(more.size())), 5000);

  FuseFid fid = ToFuse(file);
  FuseFileAttr attr = {};
  ASSERT_EQ(getattr_ll(fs, &fid, &attr, nullptr, DEFAULT), 0);
  // The size counts the 3 bytes already there and the 5000 just written, although the test has
  // neither flushed nor closed the file. The lookup further down must agree with it.
  EXPECT_EQ(attr.stbuf.st_size, 5003);
  FuseFid root = Root();
  FuseFid found;
  ASSERT_EQ(lookup_ll(fs, &root, "grow", &found, &attr), 0);
  EXPECT_EQ(attr.stbuf.st_size, 5003);
  ASSERT_EQ(getattr_ll(fs, &fid, &attr, nullptr, SERVER), 0);
  // The server may hold fewer bytes than the writer at this point, so the expected size is read
  // from the cluster and not fixed.
  EXPECT_EQ(attr.stbuf.st_size, static_cast<off_t>(cluster.Get("/grow").size()));
  EXPECT_EQ(hdfsCloseFile(fs, out), 0);
}

TEST_F(FuseLl, OnlyTheRootHasAPath) {
  FuseFid fid = {};
  FuseFileAttr attr = {};
  ASSERT_EQ(getattrpath_ll(fs, "/", &fid, &attr), 0);
  EXPECT_TRUE(Same(fid, cluster.Stat("/").fid));
  EXPECT_EQ(attr.stbuf.st_mode & S_IFMT, S_IFDIR);
  // The paths below must be refused before any request is sent, which the empty call list confirms
  // at the end.
  cluster.ClearCalls();
  for (const char* path : {"", "/a", "//"}) {
    EXPECT_EQ(getattrpath_ll(fs, path, &fid, &attr), -1) << path;
    EXPECT_EQ(errno, EINVAL) << path;
  }
  EXPECT_TRUE(cluster.Calls().empty());
}

TEST_F(FuseLl, PathWalkFollowsLinksAsAsked) {
  const FidMsg file = cluster.Put("/d/f", "data");
  const FidMsg link = cluster.Symlink("/l", "/d/f");
  cluster.Symlink("/ld", "/d");
  // The resolve argument governs only the last component. "/l" gives the link or its target
  // depending on it, while the link in the middle of "/ld/f" is followed even with 0.
  const struct {
    const char* path;
    int resolve;
    FidMsg fid;
    mode_t type;
  } cases[] = {{"/l", 0, link, S_IFLNK},
               {"/l", 1, file, S_IFREG},
               {"/ld/f", 0, file, S_IFREG},
               {"/d/f", 0, file, S_IFREG}};
  for (const auto& c : cases) {
    pathwalk_resp_t out = {};
    // The walk leaves this member to the caller, so the 99 has to survive.
    out.fuse_ino = 99;
    ASSERT_EQ(pathwalk(fs, c.path, c.resolve, &out), 0) << c.path;
    EXPECT_TRUE(Same(out.fid, c.fid)) << c.path << c.resolve;
    EXPECT_EQ(out.attr.stbuf.st_mode & S_IFMT, c.type) << c.path << c.resolve;
    EXPECT_EQ(out.fuse_ino, 99u);
    EXPECT_NE(out.clusterid, 0u);
  }

  // Every walk asks the servers.
  pathwalk_resp_t out = {};
  cluster.ClearCalls();
  ASSERT_EQ(pathwalk(fs, "/d/f", 0, &out), 0);
  // A lower bound, so that a walk which takes several requests passes too.
  EXPECT_GE(cluster.Count(PathWalkPlusProc), 1u);

  pathwalk_resp_t untouched;
  // One marked output serves all four failing walks below, and the comparison at the end shows
  // that none of them wrote to it.
  std::memset(&untouched, 0x21, sizeof(untouched));
  const pathwalk_resp_t before = untouched;
  EXPECT_EQ(pathwalk(fs, "/d/nothing", 0, &untouched), -1);
  EXPECT_EQ(errno, ENOENT);
  // A cut path could name another object.
  const std::string tooLong = "/d/" + std::string(5000, 'a');
  EXPECT_EQ(pathwalk(fs, tooLong.c_str(), 0, &untouched), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  // Short names, long path: cut at the limit it would name the directory "/d" instead.
  std::string manyNames = "/d";
  while (manyNames.size() <= 4096) manyNames += "/.";
  // The loop ends at 4098 bytes and this makes 4100. Each "/." stays in the same directory, so the
  // whole path means the file "/d/f" and the excess length is the sole reason to refuse it.
  manyNames += "/f";
  EXPECT_EQ(pathwalk(fs, manyNames.c_str(), 0, &untouched), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(pathwalk(nullptr, "/d/f", 0, &untouched), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(std::memcmp(&untouched, &before, sizeof(before)), 0);
}

TEST_F(FuseLl, NamesAreMadeAndReadAsRequested) {
  cluster.MakeDir("/p");
  FuseFid parent = ToFuse(cluster.Stat("/p").fid);

  FuseFid dir = {};
  FuseFileAttr attr = {};
  ASSERT_EQ(mkdir_ll(fs, &parent, "sub", 0, 0777, false, &dir, &attr), 0);
  EXPECT_TRUE(Same(dir, cluster.Stat("/p/sub").fid));
  EXPECT_EQ(cluster.Stat("/p/sub").attr.mode() & 07777, 0777u) << "no umask is applied";
  EXPECT_EQ(attr.stbuf.st_mode, S_IFDIR | 0777);
  // Unlike lookup_ll, this call returns -1 and the number is found only in errno.
  EXPECT_EQ(mkdir_ll(fs, &parent, "sub", 0, 0755, false, &dir, &attr), -1);
  EXPECT_EQ(errno, EEXIST);
  // The bit turns compression off for the new directory, and both the server's record and the
  // returned attributes must show it.
  ASSERT_EQ(mkdir_ll(fs, &parent, "plain", SACompressBit, 0700, false, &dir, &attr), 0);
  EXPECT_FALSE(cluster.Stat("/p/plain").attr.cancompress());
  EXPECT_FALSE(attr.canCompress);

  cluster.ClearCalls();
  // An empty target or a null name is refused in the client with -1, without a request. A refusal
  // by the server further down returns its error number instead.
  EXPECT_EQ(symlink_ll(fs, "", &parent, "l", 0, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(symlink_ll(fs, "/x", &parent, nullptr, 0, nullptr, nullptr), -1);
  EXPECT_TRUE(cluster.Calls().empty());
  // Both outputs may be null when the caller does not need them.
  ASSERT_EQ(symlink_ll(fs, "../target", &parent, "quiet", 0, nullptr, nullptr), 0);
  FuseFid link = {};
  ASSERT_EQ(symlink_ll(fs, "../target", &parent, "l", 0, &link, &attr), 0);
  EXPECT_TRUE(Same(link, cluster.Stat("/p/l").fid));
  EXPECT_EQ(attr.stbuf.st_mode & S_IFMT, S_IFLNK);
  EXPECT_EQ(symlink_ll(fs, "../other", &parent, "l", 0, &link, &attr), EEXIST)
      << "a failed request returns the number itself";

  // Each call returns a buffer of its own that the caller has to release with free. If both shared
  // one, the second free below would release it twice.
  const char* text = readlink_ll(fs, &link);
  const char* again = readlink_ll(fs, &link);
  ASSERT_NE(text, nullptr);
  ASSERT_NE(again, nullptr);
  EXPECT_STREQ(text, "../target");
  EXPECT_NE(text, again);
  std::free(const_cast<char*>(text));
  std::free(const_cast<char*>(again));
  const std::string longTarget(5000, 't');
  cluster.Symlink("/p/long", longTarget);
  FuseFid longLink = ToFuse(cluster.Stat("/p/long").fid);
  text = readlink_ll(fs, &longLink);
  ASSERT_NE(text, nullptr);
  // A longer target is cut without an error: 4095 characters remain, which with the NUL fill 4096
  // bytes.
  EXPECT_EQ(std::string(text), longTarget.substr(0, 4095));
  std::free(const_cast<char*>(text));
  // A directory is not a link, so there is no text to return, and the null result comes with
  // EINVAL.
  FuseFid notALink = dir;
  EXPECT_EQ(readlink_ll(fs, &notALink), nullptr);
  EXPECT_EQ(errno, EINVAL);

  const FidMsg file = cluster.Put("/p/f", "abc");
  FuseFid source = ToFuse(file);
  ASSERT_EQ(link_ll(fs, &source, &parent, "hard", &attr), 0);
  EXPECT_EQ(attr.stbuf.st_nlink, 2u);
  EXPECT_EQ(cluster.Get("/p/hard"), "abc");
  // The destination lies in another volume. The client can tell that from the fids, so EXDEV comes
  // back without a request.
  FuseFid elsewhere = ToFuse(cluster.CreateVolume("v", "/v"));
  cluster.ClearCalls();
  EXPECT_EQ(link_ll(fs, &source, &elsewhere, "hard", &attr), -1);
  EXPECT_EQ(errno, EXDEV);
  EXPECT_TRUE(cluster.Calls().empty());
}

TEST_F(FuseLl, RenameReturnsTheNumberAndStoresIt) {
  cluster.Put("/a/f", "1");
  cluster.MakeDir("/b");
  FuseFid a = ToFuse(cluster.Stat("/a").fid);
  FuseFid b = ToFuse(cluster.Stat("/b").fid);

  // A successful rename sets errno to 0, where a successful lookup leaves the old value in place.
  errno = 77;
  ASSERT_EQ(rename_ll(fs, &a, "f", &b, nullptr), 0);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(cluster.Get("/b/f"), "1") << "a null destination name keeps the name";
  // Source and destination may be the same directory, passed through the same pointer.
  ASSERT_EQ(rename_ll(fs, &b, "f", &b, "g"), 0);
  EXPECT_EQ(cluster.List("/b"), std::vector<std::string>{"g"});

  // The file has already moved to "/b", so its old name in "/a" is gone.
  EXPECT_EQ(rename_ll(fs, &a, "f", &b, "h"), ENOENT);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(rename_ll(fs, nullptr, "f", &b, "h"), EINVAL);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(rename_ll(nullptr, &a, "f", &b, "h"), EINVAL);

  EXPECT_EQ(rename_ll_secondary(fs, &a, &b), 0);
  // This call reports a null argument with -1, whereas rename_ll returns the number.
  EXPECT_EQ(rename_ll_secondary(fs, &a, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

// The daemon's entry array with guard bytes behind it.
struct Batch {
  // Allocates one element more than the room the call is told about. The extra one at the end of
  // the three buffers keeps its marker unless the call writes too far. The response points into
  // the vectors, so a Batch must not be copied and the vectors must not be resized afterwards.
  explicit Batch(int room) : room(room), bytes((room + 1) * sizeof(ReadDirEntry), '\x7e') {
    fids.resize(room + 1, FuseFid{0xAB, 0xAB, 0xAB});
    aces.resize(room + 1, -5);
    resp.cFid = fids.data();
    resp.hasAce = aces.data();
  }
  ReadDirEntry* Entries() { return reinterpret_cast<ReadDirEntry*>(bytes.data()); }
  // Tests all bytes from the end of the allowed entries onwards, and the extra element of both
  // arrays.
  bool GuardsIntact() const {
    return bytes.find_first_not_of('\x7e', room * sizeof(ReadDirEntry)) == std::string::npos &&
           fids[room].cid == 0xAB && aces[room] == -5;
  }

  int room;
  std::string bytes;
  std::vector<FuseFid> fids;
  std::vector<int> aces;
  readdir_resp_t resp = {};
};

TEST_F(FuseLl, ListingInSmallBatchesGivesEachEntryOnce) {
  constexpr int kEntries = 300;
  cluster.MakeDir("/big");
  for (int i = 0; i < kEntries; ++i) cluster.Put("/big/entry-" + std::to_string(i), "");
  FuseFid dir = ToFuse(cluster.Stat("/big").fid);

  std::map<std::string, int> seen;
  uint64_t cookie = 0;
  int batches = 0;
  for (bool eod = false; !eod; ++batches) {
    // Bounds the loop: a cookie that does not advance would otherwise fetch the same batch
    // forever.
    ASSERT_LT(batches, 200);
    Batch batch(7);
    // The call has to clear this for a batch that is not the last one. Were it left set, the loop
    // would end after the first batch and the count of names would fail.
    batch.resp.eod = true;
    // Goes in as the room in entries and comes back as the number filled in.
    int count = batch.room;
    int err = -1;
    EXPECT_EQ(readdir_ll(fs, &dir, false, false, false, &count, &err, cookie, true,
                         batch.bytes.data(), 600, &batch.resp),
              nullptr);
    ASSERT_EQ(err, 0);
    ASSERT_LE(count, batch.room);
    ASSERT_TRUE(batch.GuardsIntact());
    eod = batch.resp.eod;
    for (int i = 0; i < count; ++i) {
      const ReadDirEntry& entry = batch.Entries()[i];
      EXPECT_EQ(entry.namelen, static_cast<int>(std::strlen(entry.filename)));
      const std::string name = entry.filename;
      ++seen[name];
      // The two dot entries have no file of their own under "/big" to compare with.
      if (name != "." && name != "..") {
        EXPECT_TRUE(Same(batch.fids[i], cluster.Stat("/big/" + name).fid)) << name;
        EXPECT_EQ(entry.stbuf.st_mode, S_IFREG | 0666) << name;
      }
      // The cookie of the last entry in a batch is where the next batch continues.
      cookie = entry.offset;
    }
    if (!eod) {
      // An empty batch leaves the cookie as it was, so without the end mark the listing would make
      // no progress.
      ASSERT_GT(count, 0);
    }
  }
  // With at most 7 entries per batch, 300 files need at least 43 batches.
  EXPECT_GT(batches, 40);
  seen.erase(".");
  seen.erase("..");
  ASSERT_EQ(seen.size(), static_cast<size_t>(kEntries));
  for (const auto& [name, times] : seen) EXPECT_EQ(times, 1) << name;
}

TEST_F(FuseLl, ListingKeepsToTheRoomItWasGiven) {
  cluster.MakeDir("/few");
  for (const char* name : {"a", "b", "c"}) cluster.Put(std::string("/few/") + name, "");
  FuseFid dir = ToFuse(cluster.Stat("/few").fid);
  // A server that sends every entry three times over, whatever it was asked.
  cluster.On(ReaddirProc).EditReply<ReaddirResponse>([](ReaddirResponse& reply) {
    // This has to be a copy. Adding to the reply while iterating over its own field could move the
    // entries under the loop.
    const auto entries = reply.ent();
    for (int copy = 0; copy < 2; ++copy) {
      for (const ReaddirEnt& entry : entries) *reply.add_ent() = entry;
    }
  });
  Batch batch(4);
  int count = 4;
  int err = -1;
  readdir_ll(fs, &dir, false, false, false, &count, &err, 0, true, batch.bytes.data(), 4096,
             &batch.resp);
  EXPECT_EQ(err, 0);
  // The surplus is dropped at the room given, and the end mark stays off so that the caller asks
  // again.
  EXPECT_EQ(count, 4);
  EXPECT_TRUE(batch.GuardsIntact());
  EXPECT_FALSE(batch.resp.eod) << "entries were left over";

  cluster.ClearRules();
  count = 4;
  Batch plain(4);
  readdir_ll(fs, &dir, false, false, false, &count, &err, 0, false, plain.bytes.data(), 4096,
             &plain.resp);
  EXPECT_EQ(err, 0);
  EXPECT_GT(count, 0);
  EXPECT_EQ(plain.fids[0].cid, 0xABu) << "without child attributes the arrays stay untouched";

  // A failure on the server arrives in the error output with a count of 0, and the end mark keeps
  // the value set beforehand.
  cluster.On(ReaddirProc).Once().Fail(EACCES);
  plain.resp.eod = true;
  count = 4;
  readdir_ll(fs, &dir, false, false, false, &count, &err, 0, false, plain.bytes.data(), 4096,
             &plain.resp);
  EXPECT_EQ(err, EACCES);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(plain.resp.eod);

  count = 4;
  readdir_ll(nullptr, &dir, false, false, false, &count, &err, 0, false, plain.bytes.data(), 4096,
             &plain.resp);
  EXPECT_EQ(err, EINVAL);
  EXPECT_EQ(count, 0);
}

TEST_F(FuseLl, AccessAndSpace) {
  cluster.MakeDir("/dir");
  FuseFid dir = ToFuse(cluster.Stat("/dir").fid);
  int allowed = -1;
  ASSERT_EQ(access_ll(fs, &dir, R_OK | W_OK | X_OK, true, &allowed), 0);
  EXPECT_EQ(allowed, R_OK | W_OK | X_OK);
  const auto asked = cluster.Requests<PermissionRequest>(PermissionProc);
  ASSERT_FALSE(asked.empty());
  // For a directory the execute bit has to be asked for as lookup, not as execute.
  EXPECT_EQ(asked.back().access(), static_cast<uint32_t>(AccessRead | AccessModify | AccessLookup));

  cluster.On(PermissionProc).Once().EditReply<PermissionResponse>([](PermissionResponse& reply) {
    reply.set_access(AccessLookup | AccessExtend);
  });
  // The fid is still the directory's; the flag alone decides how the granted bits are read. Lookup
  // means X_OK only for a directory, and extend has no POSIX bit.
  ASSERT_EQ(access_ll(fs, &dir, X_OK, false, &allowed), 0);
  EXPECT_EQ(allowed, 0) << "a file is not searched";
  EXPECT_EQ(access_ll(nullptr, &dir, X_OK, false, &allowed), -1);
  EXPECT_EQ(errno, EINVAL);

  // The start values would fail the two checks below if the call left them unwritten.
  uint64_t cap = 0, used = UINT64_MAX;
  ASSERT_EQ(statfs_ll(fs, &dir, &cap, &used), 0);
  EXPECT_GT(cap, 0u);
  EXPECT_LE(used, cap);
  EXPECT_EQ(statfs_ll(nullptr, &dir, &cap, &used), -1);
  // Failure is reported as the largest value, with the reason in errno.
  EXPECT_EQ(getNameContainerSize_ll(nullptr, &dir), UINT64_MAX);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace vekt::fs
