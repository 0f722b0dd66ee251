/*
 * Checks what directory listings return and which paths they leave in the client's cache. Rules on
 * ReaddirProc edit, delay or fail pages on their way to the client. Listings taken page by page
 * append to one DirRecords, and the offset of its last record tells where the next page starts,
 * until the end flag is set. Listings without a page argument do this loop inside the client.
 */
#include <algorithm>
#include <functional>
#include <string>

#include "tests/file/namespace/namespace_test.h"

namespace vekt::fs {
namespace {

// Sorts a copy of the names and leaves the records in the order in which they were listed.
Names NamesOf(const DirRecords& records) {
  Names names;
  for (const auto& record : records) names.emplace_back(record->name);
  std::ranges::sort(names);
  return names;
}

using ListingTest = NamespaceTest;

TEST_F(ListingTest, ListsEachNameOnceWhileTheContainerMoves) {
  const Fid dir = cluster.MakeDir("/big");
  const Names expected = Populate(dir, 40'000);
  std::atomic<int> pages = 0;
  cluster.On(ReaddirProc).EditBytes([&](std::string&, std::string&) {
    // Moves the container after pages 1, 5, 9 and so on, to fsrv1, fsrv2, fsrv3 and round again:
    // page 5 gives 1 + 5 / 4 % 3 = 2. The next request must find the new place and go on from the
    // same offset, without skipping or repeating names.
    if (const int page = pages++; page % 4 == 1) {
      cluster.Place(dir.cid, {"fsrv" + std::to_string(1 + page / 4 % 3)});
    }
  });

  DirRecords whole;
  bool eod = false;
  ASSERT_EQ(client->Readdir(dir, "/big", &whole, {.dontCacheFids = true}, &eod), 0);
  EXPECT_TRUE(eod);
  EXPECT_TRUE(NamesOf(whole) == expected);
  std::vector<uint32_t> sizes;
  for (const auto& request : cluster.Requests<ReaddirRequest>(ReaddirProc)) {
    // Runs of equal sizes are folded into one. What remains is the growth of the request, fourfold
    // from 64 KiB to 256 KiB to 1 MiB, where it stays.
    if (sizes.empty() || sizes.back() != request.bytecount()) sizes.push_back(request.bytecount());
  }
  EXPECT_EQ(sizes, (std::vector<uint32_t>{65536, 262144, 1048576}));

  DirRecords paged;
  for (eod = false; !eod;) {
    const ReaddirPage page = {paged.empty() ? 0 : paged.back()->offset, 256 << 10};
    ASSERT_EQ(client->Readdir(dir, {}, &paged, {.page = page}, &eod), 0);
  }
  // A listing by pages passes on the two dot entries, which the whole listing above leaves out.
  // They are removed before the names are compared.
  EXPECT_STREQ(paged[0]->name, ".");
  EXPECT_STREQ(paged[1]->name, "..");
  paged.erase(paged.begin(), paged.begin() + 2);
  EXPECT_TRUE(NamesOf(paged) == expected);

  DirRecords lite;
  for (eod = false; !eod;) {
    const size_t before = lite.size();
    const uint64_t cookie = lite.empty() ? 0 : lite.back()->offset;
    ASSERT_EQ(client->ReaddirLite(dir, {}, &lite, {.count = 7000, .cookie = cookie}, &eod), 0);
    // 40000 names are five pages of 7000 and a last one of 5000, which alone carries the end flag.
    ASSERT_EQ(lite.size() - before, eod ? 5000u : 7000u);
  }
  EXPECT_TRUE(NamesOf(lite) == expected);
  // The rule refers to the local page counter, so it goes before the counter does.
  cluster.ClearRules();
}

TEST_F(ListingTest, APageThatLeadsNowhereEndsTheListing) {
  cluster.On(ReaddirProc).EditReply<ReaddirResponse>([](auto& reply) {
    reply.clear_ent();
    reply.set_eod(false);
  });
  DirRecords records;
  // Starts as true so that the false below must have been written by the call.
  bool eod = true;
  EXPECT_EQ(client->Readdir(root, "/", &records), EIO);
  EXPECT_EQ(client->ReaddirLite(root, "/", &records, {}), EIO);
  EXPECT_EQ(client->RmdirsBatched(root), EIO);
  // The caller of a single page gets the empty page and the unset flag, and decides for itself.
  // The calls above loop inside the client and would never finish, hence their EIO.
  EXPECT_EQ(client->Readdir(root, "/", &records, {.page = ReaddirPage{0, 4096}}, &eod), 0);
  EXPECT_FALSE(eod);
  // One request for each of the four calls: an empty page is not asked for again.
  EXPECT_EQ(cluster.Count(ReaddirProc), 4u);
}

TEST_F(ListingTest, EarlierPagesOutliveAFailure) {
  Populate(root, 5);
  cluster.On(ReaddirProc).After(1).Fail(EACCES);
  DirRecords records;
  EXPECT_EQ(client->Readdir(root, "/", &records, {.numEntries = 4}), EACCES);
  // The first page's 4 entries are ".", ".." and two names. The dot entries are left out, so two
  // records remain after the second page fails.
  EXPECT_EQ(records.size(), 2u);
}

TEST_F(ListingTest, LinksAreShownButNeverCachedAsPaths) {
  const Fid dir = cluster.MakeDir("/d");
  const Fid file = cluster.Put("/d/file", "");
  const Fid volume = cluster.CreateVolume("v", "/d/mount");
  cluster.Symlink("/d/link", "/d/file");
  cluster.CreateVolume("gone", "/d/dangling");
  // Points the last entry at a volume that does not exist. It must vanish from the listing without
  // failing it, which is why "dangling" is not among the names below.
  cluster.On(ReaddirProc).EditReply<ReaddirResponse>([](auto& reply) {
    reply.mutable_ent()->rbegin()->mutable_attr()->set_volname("no such volume");
  });

  for (const bool showVols : {false, true}) {
    DirRecords records;
    ASSERT_EQ(client->Readdir(dir, "/d", &records, {.showVols = showVols}), 0);
    ASSERT_EQ(NamesOf(records), (Names{"file", "link", "mount"}));
    // Records keep the server's order, in which "mount" is second; among the sorted names it is
    // third.
    const VekClntFileAttr& mount = *records[1];
    EXPECT_EQ(mount.fid, volume);
    // The fid is the volume's root either way. With showVols the entry keeps its link type and the
    // volume's name; without it, it passes for a plain directory.
    EXPECT_EQ(mount.fileType, showVols ? FTVolLink : FTDirectory);
    EXPECT_EQ(mount.volAttr ? mount.volAttr->volName : "", showVols ? "v" : "");
  }
  EXPECT_EQ(Cached("/d/file"), file);
  EXPECT_EQ(Cached("/d/mount"), Fid());
  EXPECT_EQ(Follow("/d/link"), file);
}

// A page is on its way when a file in it is replaced and its path forgotten, or its name unlinked:
// the listing shows what was there, but leaves no path to it in the cache.
TEST_F(ListingTest, APageOlderThanAForgetLeavesNoPath) {
  const struct {
    const char* dir;
    std::function<void(Fid dir, const std::string& path)> forget;
  } kForgets[] = {
      {"/forgotten",
       [&](Fid, const std::string& path) {
         cluster.Remove(path);
         client->DeletePathFromCache(path);
       }},
      {"/unlinked", [&](Fid dir, const std::string&) { EXPECT_EQ(client->Unlink(dir, "f"), 0); }},
  };
  for (const auto& [dirName, forget] : kForgets) {
    SCOPED_TRACE(dirName);
    const Fid dir = cluster.MakeDir(dirName);
    const std::string path = std::string(dirName) + "/f";
    const Fid old = cluster.Put(path, "");
    // Runs when the page is already filled but not yet seen by the client. The name is then put
    // back with a new fid, so that a path cached from the page would be visibly wrong.
    cluster.On(ReaddirProc).Once().EditBytes([&](std::string&, std::string&) {
      forget(dir, path);
      cluster.Put(path, "");
    });
    DirRecords records;
    ASSERT_EQ(client->Readdir(dir, dirName, &records, {.needsChildAttrs = true}), 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->fid, old);
    EXPECT_EQ(Cached(path), Fid());
    EXPECT_EQ(Lookup(path), FidOf(path));

    // A page asked for after the forget is kept as before.
    ASSERT_EQ(client->Readdir(dir, dirName, &records, {.needsChildAttrs = true}), 0);
    EXPECT_EQ(Cached(path), FidOf(path));
  }
}

TEST_F(ListingTest, TheSnapshotDirectoryTellsWhereSnapshotsLive) {
  const Fid volume = cluster.CreateVolume("v", "/v");
  cluster.Put("/v/f", "then");
  const Fid snapshot = cluster.Snapshot("v", "s");
  DirRecords snapshots, contents;
  ASSERT_EQ(client->Readdir(FidOf("/v/.snapshot"), {}, &snapshots), 0);
  EXPECT_EQ(NamesOf(snapshots), Names{"s"});
  // Holds once the snapshot directory has been listed: the listing teaches the client which volume
  // container the snapshot's container belongs to.
  EXPECT_EQ(client->GetCidCache().GetRWCid(snapshot.cid), volume.cid);
  ASSERT_EQ(client->Readdir(snapshot, {}, &contents), 0);
  EXPECT_EQ(NamesOf(contents), Names{"f"});
}

}  // namespace
}  // namespace vekt::fs
