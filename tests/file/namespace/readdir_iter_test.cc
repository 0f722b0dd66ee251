/*
 * Checks a walk over a directory tree: the order of visits, links, failures, large directories and
 * steps into another cluster. Walk starts a ReaddirIter whose callback notes the entry's name in
 * visited and then returns what the test's own visit function returns. A test sets visit first,
 * walks, and compares the result and the visited names.
 */
#include "file/namespace/readdir_iter.h"

#include "tests/file/namespace/namespace_test.h"

namespace vekt::fs {
namespace {

class ReaddirIterTest : public NamespaceTest {
 protected:
  ReaddirIterTest() {
    for (const char* path : {"/t/a/1", "/t/b", "/elsewhere/2"}) cluster.Put(path, "");
  }

  int Walk(std::string_view path, bool recursive = true) {
    visited.clear();
    // The callback captures nothing and reaches the fixture through arg, which is the "this" given
    // below.
    ReaddirIter iter(
        [](DirEntryCtx* ctx, void* arg) {
          auto& test = *static_cast<ReaddirIterTest*>(arg);
          test.visited.emplace_back(ctx->name);
          return test.visit(*ctx);
        },
        this, recursive);
    return iter.ForEachDirEntry(client.get(), path);
  }

  Names visited;
  std::function<int(DirEntryCtx&)> visit = [](DirEntryCtx&) { return 0; };
};

TEST_F(ReaddirIterTest, WalksDepthFirstThroughLinksButNotInCircles) {
  cluster.Symlink("/t/link", "/elsewhere");
  cluster.Symlink("/t/a/up", "/t");
  visit = [&](DirEntryCtx& ctx) {
    EXPECT_EQ(ctx.fid, Follow(ctx.name));
    // The name is noted before visit runs, so a size of 1 means the starting point, the one entry
    // without a parent.
    EXPECT_EQ(ctx.parentFid == nullptr, visited.size() == 1);
    return 0;
  };
  EXPECT_EQ(Walk("/t/"), 0);
  // "/t/a/up" leads back to "/t" and is visited but not entered, while "/t/link" leads elsewhere
  // and is. The start keeps its slash as given, and the names below it get no second one.
  EXPECT_EQ(visited, (Names{"/t/", "/t/a", "/t/a/1", "/t/a/up", "/t/b", "/t/link", "/t/link/2"}));
  EXPECT_EQ(Walk("/t", false), 0);
  EXPECT_EQ(visited, Names{"/t"});
  EXPECT_EQ(Walk("/missing"), ENOENT);
  EXPECT_EQ(Walk(std::string(4096, '/')), EINVAL);
  EXPECT_EQ(visited, Names{});
}

TEST_F(ReaddirIterTest, KeepsTheFirstFailureUnlessAborted) {
  bool abort = false;
  visit = [&](DirEntryCtx& ctx) {
    if (visited.size() == 3) ctx.iter->setShouldAbort(abort);
    // The second visit fails with EPERM and the third with EINTR. Without an abort the walk goes
    // on to its fourth entry and reports the first error; with one it stops at the third and
    // reports that error.
    return visited.size() == 2 ? EPERM : visited.size() == 3 ? EINTR : 0;
  };
  EXPECT_EQ(Walk("/t"), EPERM);
  EXPECT_EQ(visited.size(), 4u);
  abort = true;
  EXPECT_EQ(Walk("/t"), EINTR);
  EXPECT_EQ(visited.size(), 3u);
}

TEST_F(ReaddirIterTest, PagesThroughALargeDirectory) {
  Populate(FidOf("/elsewhere"), 5001);
  EXPECT_EQ(Walk("/elsewhere"), 0);
  // The 5001 new files, the file "2" and the directory itself.
  EXPECT_EQ(visited.size(), 5003u);
}

TEST_F(ReaddirIterTest, CrossesIntoOtherClusters) {
  MiniCluster far({.name = "far", .servers = 1});
  TestClient farClient(far);
  // Has the path that the link has in the near cluster. The walk must go by the link's target and
  // not meet this file.
  far.Put("/t/far/decoy", "");
  const Fid target = far.Put("/target", "");
  far.MakeDir("/there");
  far.Symlink("/there/link", "/target");
  far.Symlink("/loop", "/vekt/mini/loop");
  cluster.Symlink("/loop", "/vekt/far/loop");
  cluster.Symlink("/t/far", "/vekt/far/there");
  // No connector is set yet, so the other cluster cannot be reached.
  EXPECT_EQ(Walk("/t"), EHOSTUNREACH);

  // Static, because the connector below captures nothing and could not use plain locals.
  static Listing *nearListing, *farListing;
  nearListing = client.get();
  farListing = farClient.get();
  ReaddirIter::SetConnector(
      [](const char* uri) { return strstr(uri, "/vekt/far") ? farListing : nearListing; });
  visit = [&](DirEntryCtx& ctx) {
    // The client changes for entries at and below the link and changes back afterwards.
    EXPECT_EQ(ctx.vekClnt == farListing, visited.back().starts_with("/t/far"));
    EXPECT_TRUE(visited.back() != "/t/far/link" || ctx.fid == target);
    return 0;
  };
  EXPECT_EQ(Walk("/t"), 0);
  EXPECT_EQ(visited, (Names{"/t", "/t/a", "/t/a/1", "/t/b", "/t/far", "/t/far/link"}));
  // The two loop links point at each other across the clusters, so the count of followed links has
  // to span both.
  EXPECT_EQ(Walk("/loop"), ELOOP);
}

}  // namespace
}  // namespace vekt::fs
