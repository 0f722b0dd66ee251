/*
 * Runs the calls that take a path against a small cluster and compares what they return with what
 * the cluster then holds. Tests change files either through the client, or straight on the cluster
 * behind its back, which leaves the client's caches out of date. Rules set with cluster.On make a
 * server call fail, change its reply or slip a rename into the middle of a lookup. Errors arrive
 * in different ways: as the returned value, in errno beside a null result, or through an err
 * argument. The fixture's helpers fold these into values that a test can compare directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "client/connect.h"
#include "client/paths/block_locations.h"
#include "client/paths/file_info.h"
#include "client/paths/id_queries.h"
#include "client/paths/links.h"
#include "client/paths/open_create.h"
#include "client/paths/remove_rename.h"
#include "client/paths/set_attributes.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

using Names = std::vector<std::string>;

class PathsTest : public testing::Test {
 protected:
  // Returns the names sorted, so that expectations do not depend on the order of the listing. A
  // failure becomes a single entry such as "error 116", which no real path can be mistaken for.
  Names Listed(const char* path, bool needSlashVekt = false) {
    int count = -1, err = -1;
    hdfsFileInfo* records = readdirplus(client, path, false, needSlashVekt, false, &count, &err);
    // Null means failure only; an empty directory has to yield a non-null result with a count of
    // 0.
    if (records == nullptr) return {"error " + std::to_string(err)};
    Names names;
    for (int i = 0; i < count; ++i) names.push_back(records[i].mName);
    // The names were copied into strings above, so the records can go before the sort.
    FreeFileInfo(records, count);
    std::ranges::sort(names);
    return names;
  }

  std::string Target(const char* path) {
    // This readlink hands over a buffer that the caller must free. errno is looked at only when
    // the result is null.
    const std::unique_ptr<char, decltype(&free)> text(readlink(client, path), free);
    return text != nullptr ? text.get() : "error " + std::to_string(errno);
  }

  // Returns the error and checks that a stream comes back exactly when there is none. The stream
  // is a temporary that ends with its statement, so no file stays open after the call.
  int Create(const char* path, const CreateArgs& args = {}) {
    int err = -1;
    const bool opened = create(client, path, args, &err) != nullptr;
    EXPECT_EQ(opened, err == 0) << path;
    return err;
  }

  // Must stay above client: members are initialised in the order of their declaration, and the
  // connect needs a running cluster.
  MiniCluster cluster;
  VekClient* const client = connectCluster("default", 0, false);
};

TEST_F(PathsTest, CreatesAndOverwrites) {
  cluster.Put("/old", "data");
  EXPECT_EQ(Create("/a/b/f", {.mode = 0444}), 0);
  // Missing parents take the file's mode plus write and search for the owner, 0444 | 0300 = 0744;
  // without these, nothing could be created inside them.
  EXPECT_EQ(cluster.Stat("/a/b").attr.mode() & 0777, 0744);
  EXPECT_EQ(Create("/old"), EEXIST);
  EXPECT_EQ(cluster.Get("/old"), "data");
  EXPECT_EQ(Create("/old", {.overwrite = true}), 0);
  EXPECT_EQ(cluster.Get("/old"), "");
  EXPECT_EQ(Create("/a", {.overwrite = true}), EISDIR);
  for (const char* path : {"bare", "/a/", ""}) EXPECT_EQ(Create(path), EINVAL);
  // Each stream opened above is gone by now, so no inode may still be held.
  EXPECT_EQ(client->GetInodeTable().counts().held, 0);

  cluster.Remove("/a");  // The caches still know it.
  // The cached entry for /a/b leads to a directory that no longer exists. The create has to notice
  // this and make the parents again rather than fail.
  EXPECT_EQ(Create("/a/b/g"), 0);
  EXPECT_EQ(mkdirs(client, "/a/x/y", {}), 0);
  EXPECT_EQ(mkdirs(client, "/a/x/y", {}), 0);
  EXPECT_EQ(cluster.List("/a"), (Names{"b", "x"}));
}

TEST_F(PathsTest, RenameLosesNoFile) {
  // In each case a file /a holds "a", /d/b holds "b", and /link points to d. A directory as the
  // target means a move into it: /a to /d ends as /d/a. Since /link/b is /d/b itself, renaming one
  // to the other changes nothing, and moving /d to /link/b would put it inside itself.
  const struct {
    std::string from, to;
    int err;
    std::string a, b;  // Where the two files are afterwards; empty if replaced.
  } kCases[] = {
      {"/missing", "/d/b", ENOENT, "/a", "/d/b"},
      {"/a", "/a", 0, "/a", "/d/b"},
      {"/d/b", "/link/b", 0, "/a", "/d/b"},
      {"/d/b", "/d/", 0, "/a", "/d/b"},
      {"/link", "/link", 0, "/a", "/link"},
      {"/a", "/d/b", 0, "/d/b", ""},
      {"/a", "/d", 0, "/d/a", "/d/b"},
      {"/a", "/link/new", 0, "/d/new", "/d/b"},
      {"/d", "/link/b", EINVAL, "/a", "/d/b"},
      {"/a", "/no/x", ENOENT, "/a", "/d/b"},
      {"/d/", "/e", EINVAL, "/a", "/d/b"},
      {"/d", "/e", 0, "/a", "/e/b"},
  };
  int number = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.from + " to " + c.to);
    // A fresh top directory for each case keeps leftovers and cached paths of earlier cases out.
    // The link's text is relative, so it resolves below the same top.
    const std::string top = "/case" + std::to_string(number++);
    cluster.Put(top + "/a", "a");
    cluster.Put(top + "/d/b", "b");
    cluster.Symlink(top + "/link", "d");
    EXPECT_EQ(rename(client, (top + c.from).c_str(), (top + c.to).c_str()), c.err);
    EXPECT_EQ(cluster.Get(top + c.a), "a");
    if (!c.b.empty()) {
      // For a link, the content compared is its text, "d".
      EXPECT_EQ(cluster.Get(top + c.b), c.b == "/link" ? "d" : "b");
    }
  }

  cluster.Put("/gone", "x");
  cluster.Put("/kept", "data");
  // Puts /gone into the cache, so the rename starts from an entry that the removal makes stale. It
  // must fail without having touched /kept: clearing the target first would lose its data.
  ASSERT_EQ(lookupattr(client, "/gone"), 0);
  cluster.Remove("/gone");
  EXPECT_EQ(rename(client, "/gone", "/kept"), ENOENT);
  EXPECT_EQ(cluster.Get("/kept"), "data");
}

TEST_F(PathsTest, RemovesAndForgets) {
  cluster.Put("/d/e/f", "data");
  cluster.Put("/t/u/v", "data");
  cluster.Symlink("/link", "/d");
  for (const char* path : {"/", "", "d"}) EXPECT_EQ(remove(client, path, true), EINVAL);
  // Only the link goes, even with the recursive flag: /d is still there and not empty, as the next
  // check shows.
  EXPECT_EQ(remove(client, "/link", true), 0);
  EXPECT_EQ(remove(client, "/d", false), ENOTEMPTY);
  EXPECT_EQ(remove(client, "/d/missing", false), ENOENT);
  EXPECT_EQ(removeRecursive(client, "/d/e/f"), EINVAL);

  Fid fid;
  // Fills the cache with both deep paths, so that the check after the removals has something to
  // miss. The sum is 0 only if both lookups succeed, as errors are positive.
  ASSERT_EQ(lookupattr(client, "/d/e/f") + lookupattr(client, "/t/u/v"), 0);
  EXPECT_EQ(remove(client, "/d", true), 0);
  // Unlike remove, this empties the directory but leaves it in place, as the last check shows.
  EXPECT_EQ(removeRecursive(client, "/t"), 0);
  for (const char* path : {"/d/e/f", "/t/u/v"}) EXPECT_FALSE(client->GetFidFromCache(path, &fid));
  EXPECT_FALSE(cluster.Exists("/d"));
  EXPECT_EQ(cluster.List("/t"), Names{});
}

TEST_F(PathsTest, DescribesAndLists) {
  cluster.Put("/d/f", "data");
  cluster.MakeDir("/d/empty");
  cluster.Symlink("/link", "/d");
  // mtime is in milliseconds and mLastMod in whole seconds, rounded down: 1999 becomes 1.
  ASSERT_EQ(setattr(client, "/d/f", {.mask = ModeBit | MtimeBit, .mtime = 1999, .mode = 0640}), 0);
  const auto stream = open(client, OUTPUT_STREAM, "/d/f", nullptr);
  hdfsFileInfo* info = getattr(client, "/d/f", true);
  ASSERT_NE(info, nullptr);
  // The double slash comes from joining the prefix "/vekt/mini/" to a path that keeps its own
  // leading slash.
  EXPECT_STREQ(info->mName, "/vekt/mini//d/f");
  EXPECT_STREQ(info->mOwner, "root");
  EXPECT_EQ(std::tuple(info->mKind, info->mSize, info->mLastMod, info->mPermissions & 0777),
            std::tuple(kObjectKindFile, 4, 1, 0640));
  FreeFileInfo(info, 1);

  VekClntFileAttr fattr;
  Fid fid;
  ASSERT_EQ(stream->write(true, "buffered", 4, 8), 8);
  ASSERT_EQ(lookupattr(client, "/d/f", &fattr, &fid), 0);
  // The 8 bytes written at offset 4 already count, 4 + 8 = 12, although the stream is not closed
  // yet.
  EXPECT_EQ(fattr.fileSize, 12);
  EXPECT_EQ(stream->closeFile(true), 0);
  EXPECT_EQ(getattr(client, "/missing", false), nullptr);
  EXPECT_EQ(errno, ENOENT);

  EXPECT_EQ(Listed("/d/empty"), Names{});
  // The link is followed, but the names keep the path that was asked for.
  EXPECT_EQ(Listed("/link/"), (Names{"/link/empty", "/link/f"}));
  // A single ESTALE is retried unseen; one that persists reaches the caller, as error 116 on
  // Linux.
  cluster.On(ReaddirProc).Once().Fail(ESTALE);
  EXPECT_EQ(Listed("/d"), (Names{"/d/empty", "/d/f"}));
  cluster.On(ReaddirProc).Fail(ESTALE);
  EXPECT_EQ(Listed("/d"), Names{"error 116"});
}

// The directory is renamed away after the lookup began and before its listing asks for a page:
// the listing shows what was there, but leaves no path under the old name that leads to it. One
// that nothing overtook stores its children's paths.
TEST_F(PathsTest, AListingOvertakenByARenameLeavesNoPathUnderTheOldName) {
  cluster.Put("/d/f", "data");
  // The hook leaves the bytes as they are and serves only to run the rename at this point. Once
  // keeps later walks from triggering it again.
  cluster.On(PathWalkPlusProc).Once().EditBytes([&](std::string&, std::string&) {
    EXPECT_EQ(rename(client, "/d", "/moved"), 0);
  });
  EXPECT_EQ(Listed("/d"), Names{"/d/f"});
  cluster.ClearRules();
  Fid fid;
  // The cache is checked before the lookup, which goes through the client and could itself change
  // what is cached.
  EXPECT_FALSE(client->GetFidFromCache("/d/f", &fid));
  EXPECT_EQ(lookupattr(client, "/d/f"), ENOENT);

  EXPECT_EQ(Listed("/moved"), Names{"/moved/f"});
  EXPECT_TRUE(client->GetFidFromCache("/moved/f", &fid));
  EXPECT_EQ(fid, cluster.Stat("/moved/f").fid);
}

// The same for a create: its directory is renamed away after the lookup of it began and before
// the create is sent. The file is made where the directory went, and no path under the old name
// leads to it.
TEST_F(PathsTest, ACreateOvertakenByARenameOfItsDirectoryLeavesNoPathUnderTheOldName) {
  cluster.MakeDir("/d");
  cluster.On(PathWalkPlusProc).Once().EditBytes([&](std::string&, std::string&) {
    EXPECT_EQ(rename(client, "/d", "/moved"), 0);
  });
  // The create succeeds although /d no longer exists by that name, because it reaches the
  // directory that the lookup found, wherever that is now.
  EXPECT_EQ(Create("/d/f"), 0);
  cluster.ClearRules();
  EXPECT_TRUE(cluster.Exists("/moved/f"));
  Fid fid;
  EXPECT_FALSE(client->GetFidFromCache("/d/f", &fid));
  EXPECT_EQ(lookupattr(client, "/d/f"), ENOENT);

  EXPECT_EQ(Create("/moved/g"), 0);
  EXPECT_TRUE(client->GetFidFromCache("/moved/g", &fid));
  EXPECT_EQ(fid, cluster.Stat("/moved/g").fid);
}

// A device made under a path likewise. Its path is never stored, rather than stored and forgotten
// again: the create forgets nothing itself, which would keep a lookup under way meanwhile from
// storing its answer.
TEST_F(PathsTest, ADeviceOvertakenByARenameOfItsDirectoryLeavesNoPathUnderTheOldName) {
  cluster.MakeDir("/d");
  const VekClntFileAttr pipe{.filesubType = FSTDevPipe};
  // A device has no stream, so success is a null result with err 0, which the fixture's Create
  // would report as a failure.
  const auto makeDevice = [&](const char* path) {
    int err = -1;
    EXPECT_EQ(create(client, path, {.devAttr = &pipe}, &err), nullptr) << path;
    return err;
  };
  CacheForgets renamed{};
  cluster.On(PathWalkPlusProc).Once().EditBytes([&](std::string&, std::string&) {
    EXPECT_EQ(rename(client, "/d", "/moved"), 0);
    // Taken right after the rename, which may itself forget paths. An equal count at the end shows
    // that the create added none of its own.
    renamed = client->forgets();
  });
  EXPECT_EQ(makeDevice("/d/p"), 0);
  cluster.ClearRules();
  EXPECT_TRUE(cluster.Exists("/moved/p"));
  Fid fid;
  EXPECT_FALSE(client->GetFidFromCache("/d/p", &fid));
  EXPECT_EQ(client->forgets().paths, renamed.paths);

  EXPECT_EQ(makeDevice("/moved/q"), 0);
  EXPECT_TRUE(client->GetFidFromCache("/moved/q", &fid));
  EXPECT_EQ(fid, cluster.Stat("/moved/q").fid);
}

TEST_F(PathsTest, TruncatesOnlyAClosedFileDownwards) {
  cluster.Put("/d/f", "data");
  cluster.Symlink("/link", "/d/f");
  EXPECT_EQ(truncate(client, "/d", 0), EISDIR);
  // The file holds 4 bytes, so a length of 5 would make it grow.
  EXPECT_EQ(truncate(client, "/d/f", 5), EPERM);
  // Even a stream that only reads keeps the file busy; it has to be dropped before the truncate
  // through the link can work.
  auto stream = open(client, INPUT_STREAM, "/d/f", nullptr);
  EXPECT_EQ(truncate(client, "/d/f", 2), EBUSY);
  stream.reset();
  EXPECT_EQ(truncate(client, "/link", 2), 0);
  EXPECT_EQ(cluster.Get("/d/f"), "da");
}

TEST_F(PathsTest, MakesAndReadsLinks) {
  const Fid file = cluster.Put("/f", "data");
  // The parent /d does not exist yet, and only the call with true makes it. The target is stored
  // as text, which is why Target gives back "../f" unchanged.
  EXPECT_EQ(createSymlink(client, "../f", "/d/link", false, 0, 0755), ENOENT);
  EXPECT_EQ(createSymlink(client, "../f", "/d/link", true, 0, 0755), 0);
  EXPECT_EQ(createSymlink(client, "", "/d/other", true, 0, 0755), -1);
  EXPECT_EQ(Target("/d/link"), "../f");
  EXPECT_EQ(Target("/missing"), "error 2");

  // The rows build on each other: /second is free the first time and taken the second. The
  // directory /d as a target receives the link as /d/f.
  const std::tuple<const char*, const char*, int> kCases[] = {{"/f", "/d", 0},
                                                              {"/f", "/second", 0},
                                                              {"/f", "/second", EEXIST},
                                                              {"/d", "/x", EISDIR},
                                                              {"/f", "/f/x", ENOTDIR}};
  for (const auto& [from, to, err] : kCases) EXPECT_EQ(createHardlink(client, from, to), err) << to;
  for (const char* path : {"/d/f", "/second"}) EXPECT_EQ(Fid(cluster.Stat(path).fid), file);
}

TEST_F(PathsTest, ReportsEveryBlockThatARangeTouches) {
  constexpr int64_t kChunk = 1 << 20;
  const auto stream = create(client, "/f", {.mask = ChunkSizeBit, .blockSize = kChunk}, nullptr);
  const std::string bytes(kChunk + 10, 'x');
  ASSERT_EQ(stream->write(true, bytes.data(), 0, bytes.size()), bytes.size());
  // The file now ends at 3 * kChunk + 1: a full chunk, one with 10 bytes, a hole and one with a
  // single byte.
  ASSERT_EQ(stream->write(true, "x", 3 * kChunk, 1), 1);  // After a hole.
  ASSERT_EQ(stream->closeFile(true), 0);

  const struct {
    int64_t start, len;
    bool usePrimaryFid;
    int blocks;
  } kCases[] = {{0, 10, false, 1},
                {kChunk - 1, 2, false, 2},
                {0, INT64_MAX, false, 4},
                {0, 4 * kChunk, true, 5},
                {3 * kChunk + 1, 1, false, 0}};
  // A range of 2 bytes from kChunk - 1 straddles a boundary and so touches 2 blocks. The whole
  // file gives 4, the hole included, and 5 with usePrimaryFid set. A range that starts at the end
  // of the file touches none.
  for (const auto& c : kCases) {
    char*** hosts = getBlockInfo(client, "/f", c.start, c.len, c.usePrimaryFid);
    int blocks = 0;
    // The list ends with a null entry, and a null list counts as 0 blocks.
    for (; hosts != nullptr && hosts[blocks] != nullptr; ++blocks) {
      EXPECT_NE(hosts[blocks][0], nullptr);
    }
    EXPECT_EQ(blocks, c.blocks) << c.start << "+" << c.len;
    freeHosts(hosts);
  }
}

TEST_F(PathsTest, GoesFromAFidBackToItsPath) {
  cluster.CreateVolume("vol", "/mnt");
  std::string path;
  // The file lies below the volume's mount point, so the way back to the root has to cross from
  // one volume into another.
  EXPECT_EQ(GetPathFromFid(client, cluster.Put("/mnt/d/f", "data"), &path), 0);
  EXPECT_EQ(path, "/mnt/d/f");
  EXPECT_EQ(GetPathFromFid(client, cluster.Symlink("/link", "/mnt"), &path), EINVAL);
  cluster.On(ContainerStatProc).EditReply<ContainerStatResponse>([](auto& r) { r.set_nblocks(3); });
  // The size is the block count times 8192, here 24576. For a missing path the result is 0, not an
  // error code.
  EXPECT_EQ(getNameContainerSize(client, "/mnt/d/f"), 3 * 8192);
  EXPECT_EQ(getNameContainerSize(client, "/missing"), 0);
}

TEST_F(PathsTest, ALinkIntoAnotherClusterNeverLeadsToADecoy) {
  MiniCluster other({.name = "other"});
  cluster.Symlink("/out", "/vekt/other/real");
  cluster.Put("/home", "home");
  other.Put("/real/f", "real");
  // The same path as seen from the first cluster, but on the second one. A call that carried
  // /out/f over unresolved would land here instead of in /real.
  other.Put("/out/f", "decoy");

  const auto stream = open(client, INPUT_STREAM, "/out/f", nullptr);
  ASSERT_NE(stream, nullptr);
  char bytes[8] = {};
  // Asks for 7 bytes and gets the 4 there are; the zeroed buffer of 8 leaves the text terminated.
  EXPECT_EQ(stream->pread(bytes, 0, 7), 4);
  EXPECT_STREQ(bytes, "real");
  EXPECT_EQ(stream->client()->clusterName(), "other");
  EXPECT_EQ(stream->closeFile(false), 0);

  EXPECT_EQ(Listed("/out"), Names{"/out/f"});
  // With needSlashVekt the names show where the files really are, cluster and resolved directory
  // included.
  EXPECT_EQ(Listed("/out", true), Names{"/vekt/other//real/f"});
  EXPECT_EQ(mkdirs(client, "/out", {}), 0);
  EXPECT_EQ(mkdirs(client, "/out/d", {}), 0);
  EXPECT_EQ(Create("/out/d/e/new"), 0);
  // Both paths lead through the link to the same cluster, so this rename is allowed. The two after
  // it have their ends on different clusters and fail with EXDEV in either direction.
  EXPECT_EQ(rename(client, "/out/d/e/new", "/out/moved"), 0);
  EXPECT_EQ(rename(client, "/out/f", "/home"), EXDEV);
  EXPECT_EQ(rename(client, "/home", "/out/f"), EXDEV);
  EXPECT_EQ(remove(client, "/out/f", false), 0);
  // Everything done through /out happened in /real: d and moved were added there and f was
  // removed, while the decoy is untouched.
  EXPECT_EQ(other.List("/real"), (Names{"d", "moved"}));
  EXPECT_EQ(other.List("/out"), Names{"f"});
  EXPECT_EQ(cluster.Get("/home"), "home");

  cluster.Symlink("/ping", "/vekt/other/pong");
  other.Symlink("/pong", "/vekt/mini/ping");
  // Each hop leads into the other cluster, so the links followed must be counted across clusters
  // for the loop to be noticed.
  EXPECT_EQ(lookupattr(client, "/ping/x"), ELOOP);
  // A target with the /vekt/ prefix but no cluster name cannot be followed anywhere.
  cluster.Symlink("/nowhere", "/vekt/");
  EXPECT_EQ(truncate(client, "/nowhere", 0), EHOSTUNREACH);
}

}  // namespace
}  // namespace vekt::fs
