/*
 * Tests the calls that work on many levels at once: making a whole path of directories, and
 * removing a whole tree. The first group passes a parent and a child path and checks the fid that
 * comes back, the requests it took and the paths left in the cache. The second runs each test with
 * the plain and the batched removal, and spells out in its expectations where the two differ. In
 * both, rules or direct changes to the cluster alter directories behind the client's back or in
 * the middle of a call.
 */
#include <string>
#include <thread>

#include "file/path/path_text.h"
#include "tests/file/namespace/namespace_test.h"

namespace vekt::fs {
namespace {

class MakeDirsTest : public NamespaceTest {
 protected:
  int MakeDirs(std::string_view parent, std::string_view child) {
    return client->TraverseAndCreateDirs(parent, child, {.mode = 0444}, &made);
  }

  Fid made;
};

TEST_F(MakeDirsTest, MakesEachMissingLevelWithOneRequest) {
  ASSERT_EQ(MakeDirs("/", "a"), 0);
  // The false forbids making missing parents.
  EXPECT_EQ(client->TraverseAndCreateDirs("/a/b/c", "d", {}, &made, false), ENOENT);
  cluster.ClearCalls();
  ASSERT_EQ(MakeDirs("/a/b/c", "d"), 0);
  EXPECT_EQ(made, FidOf("/a/b/c/d"));
  // "/a" is there already, which leaves b, c and d.
  EXPECT_EQ(cluster.Count(MkdirSUProc), 3u);
  // Parents made on the way get write and search permission for their owner, 0444 | 0300 = 0744,
  // because the next level has to be made inside them. The last directory keeps the mode asked
  // for.
  EXPECT_EQ(cluster.Stat("/a/b/c").attr.mode() & 0777, 0744u);
  EXPECT_EQ(cluster.Stat("/a/b/c/d").attr.mode() & 0777, 0444u);
  EXPECT_EQ(Cached("/a/b"), FidOf("/a/b"));
  // A piece of the path must not be cached as if it began at the root.
  EXPECT_EQ(Lookup("/b"), Fid());

  cluster.ClearCalls();
  EXPECT_EQ(MakeDirs("/a/b/c", {}), 0);
  EXPECT_EQ(made, FidOf("/a/b/c"));
  EXPECT_EQ(MakeDirs("/a/b/c", "d"), 0);
  EXPECT_EQ(made, FidOf("/a/b/c/d"));
  // One request for both calls together, so what the earlier calls cached is used.
  EXPECT_EQ(cluster.Calls().size(), 1u);

  // Joined, the path has 1 + 4093 + 1 + 1 = 4096 characters, which is too long.
  EXPECT_EQ(MakeDirs("/" + std::string(4093, 'x'), "y"), EINVAL);
}

TEST_F(MakeDirsTest, NeverTakesAFileForADirectory) {
  cluster.Put("/file", "");
  cluster.Symlink("/link", "/file");
  // A file as the child, a link to a file as the child, a file as the parent, and a file or such a
  // link in the middle of the parent.
  const std::pair<const char*, const char*> kCases[] = {
      {"/", "file"}, {"/", "link"}, {"/file", "x"}, {"/file/x", "y"}, {"/link/x", "y"}};
  for (const bool fuse : {false, true}) {
    client->SetFuseClient(fuse);
    for (const auto& [parent, child] : kCases) {
      EXPECT_EQ(MakeDirs(parent, child), ENOTDIR) << parent << " " << child;
      EXPECT_NE(Cached("/file"), root);
    }
  }
  EXPECT_EQ(cluster.List("/"), (Names{"file", "link"}));

  // Nor one that appears between the walk and the request.
  cluster.On(MkdirSUProc).Once().Before([&](auto&) { cluster.Put("/late", ""); });
  EXPECT_EQ(MakeDirs("/late/x", "y"), ENOTDIR);
  EXPECT_EQ(Cached("/late"), Fid());
}

TEST_F(MakeDirsTest, CachesOnlyTruePaths) {
  const Fid a = cluster.MakeDir("/a");
  const Fid x = cluster.MakeDir("/x");
  // The target is missing at first. The next call has to follow the link and make "/x/a", "/x/a/c"
  // and "d" there.
  const Fid link = cluster.Symlink("/a/c", "/x/a/c");
  ASSERT_EQ(MakeDirs("/a/c", "d"), 0);
  EXPECT_EQ(made, FidOf("/x/a/c/d"));
  ASSERT_EQ(MakeDirs("/a", "c"), 0);
  EXPECT_EQ(made, FidOf("/x/a/c"));
  // The traversal passed through "/x/a" as well, and its fid must not end up under "/a". The
  // link's own path likewise keeps the link's fid.
  EXPECT_EQ(Lookup("/a"), a);
  EXPECT_EQ(Lookup("/a/c"), link);

  // The last argument starts the traversal at "/x" instead of the root, so "/a/e" here means
  // "/x/a/e" and must not be cached as an absolute path.
  ASSERT_EQ(client->TraverseAndCreateDirs("/a", "e", {}, &made, true, &x), 0);
  EXPECT_EQ(made, FidOf("/x/a/e"));
  EXPECT_EQ(Lookup("/a"), a);
  EXPECT_EQ(Lookup("/a/e"), Fid());
}

// What a traversal finds on its way is answered before the directory there is replaced and its
// path forgotten: the traversal ends in the old directory, but leaves no path to it in the cache.
TEST_F(MakeDirsTest, AnAnswerOlderThanAForgetLeavesNoPath) {
  const struct {
    const char* parent;
    const char* child;
    MiniCluster::Proc answered;  // The request whose answer the forget overtakes.
  } kCases[] = {
      {"/walked/to", "", PathWalkPlusProc},  // The parent, found by a walk.
      {"/found", "there", MkdirSUProc},      // The child, found where it was to be made.
  };
  for (const auto& [parent, child, answered] : kCases) {
    SCOPED_TRACE(parent);
    const std::string path = child[0] == '\0' ? parent : JoinPath(parent, child);
    const Fid old = cluster.MakeDir(path);
    // Runs after the server has answered with the old directory's fid and before the client reads
    // that answer.
    cluster.On(answered).Once().EditBytes([&](std::string&, std::string&) {
      cluster.Remove(path);
      cluster.MakeDir(path);
      client->DeletePathFromCache(path);
    });
    ASSERT_EQ(MakeDirs(parent, child), 0);
    EXPECT_EQ(made, old);
    EXPECT_EQ(Cached(path), Fid());
    EXPECT_EQ(Lookup(path), FidOf(path));
  }
}

TEST_F(MakeDirsTest, RecoversFromAStaleParent) {
  ASSERT_EQ(MakeDirs("/a/b", "c"), 0);
  // The client still has the removed directory in its cache. It must notice that the fid is dead,
  // walk the path again and make "b" anew.
  cluster.Remove("/a/b");
  ASSERT_EQ(MakeDirs("/a/b", "d"), 0);
  EXPECT_EQ(made, FidOf("/a/b/d"));
}

TEST_F(MakeDirsTest, RacingThreadsAllSucceed) {
  // Sized in advance, so that the threads' references to their own elements stay valid.
  std::vector<Fid> fids(8);
  std::vector<std::jthread> threads;
  for (Fid& fid : fids) {
    threads.emplace_back(
        [&] { EXPECT_EQ(client->TraverseAndCreateDirs("/a/b/c", "d", {}, &fid), 0); });
  }
  // Destroying the threads joins them, which has to happen before the fids are read.
  threads.clear();
  // Losing the race for a level must lead to the winner's directory and not to an error.
  EXPECT_EQ(fids, std::vector<Fid>(8, FidOf("/a/b/c/d")));
}

class RemovalTest : public NamespaceTest, public testing::WithParamInterface<bool> {
 protected:
  RemovalTest() {
    for (const char* path : {"/t/1", "/t/sub/2", "/t/sub/deep/3", "/t/4", "/outside/kept"}) {
      cluster.Put(path, "");
    }
    // The removal must take away the link and leave what it leads to.
    cluster.Symlink("/t/link", "/outside");
  }

  bool batched() const { return GetParam(); }

  // Given a fid alone, both calls empty that directory and keep it; given a parent and a name,
  // they remove the directory too.
  template <typename... Args>
  int Remove(Args... args) {
    return batched() ? client->RmdirsBatched(args...) : client->Rmdirs(args...);
  }
};

TEST_P(RemovalTest, RemovesTheTreeAndNothingElse) {
  // Names that are empty, are dots or contain a slash could lead to another directory than an
  // entry of the parent, and are refused before anything is removed.
  for (const char* name : {"", ".", "..", "../outside", "sub/deep"}) {
    EXPECT_EQ(Remove(FidOf("/t"), name), EINVAL);
  }
  EXPECT_TRUE(cluster.Exists("/outside/kept"));
  EXPECT_TRUE(cluster.Exists("/t/sub/deep/3"));
  Populate(FidOf("/t/sub"), 1000);  // More than a page.
  EXPECT_EQ(Remove(FidOf("/t/sub")), 0);
  EXPECT_EQ(cluster.List("/t/sub"), Names{});
  EXPECT_EQ(Remove(root, "t"), 0);
  EXPECT_EQ(Remove(root, "t"), ENOENT);
  EXPECT_EQ(cluster.List("/"), Names{"outside"});
  EXPECT_TRUE(cluster.Exists("/outside/kept"));
}

TEST_P(RemovalTest, ReportsWhatItCouldNotRemove) {
  cluster.On(UnlinkProc).If<UnlinkRequest>([](auto& r) { return r.name() == "2"; }).Fail(EPERM);
  EXPECT_EQ(Remove(FidOf("/t")), EPERM);
  // The plain removal stops at its first failure, after "1" and inside "sub". The batched one goes
  // on with the rest and leaves just the directory it could not empty.
  EXPECT_EQ(cluster.List("/t"), batched() ? Names{"sub"} : (Names{"4", "link", "sub"}));
  // The batched removal then tries to remove the directory itself and reports that it is not
  // empty; the plain one reports the cause.
  EXPECT_EQ(Remove(root, "t"), batched() ? ENOTEMPTY : EPERM);
}

TEST_P(RemovalTest, SparesTheTargetOfADirectorySwappedForALink) {
  // The tree has been listed by now, so "sub" is known as a directory when it turns into a link.
  cluster.On(UnlinkProc).Once().Before([&](auto&) {
    cluster.Remove("/t/sub");
    cluster.Symlink("/t/sub", "/outside");
  });
  EXPECT_NE(Remove(root, "t"), 0);
  EXPECT_TRUE(cluster.Exists("/outside/kept"));
}

TEST_P(RemovalTest, SparesADirectoryThatAnotherClientMovedAway) {
  // Puts "/t" into the client's cache. The rename below goes straight to the cluster, so the
  // cached fid then belongs to "/saved", and a removal that relied on it would empty the wrong
  // directory.
  ASSERT_EQ(Lookup("/t"), FidOf("/t"));
  RenameRequest move;
  root.CopyTo(move.mutable_srcparent());
  root.CopyTo(move.mutable_dstparent());
  move.set_srcname("t");
  move.set_dstname("saved");
  ASSERT_EQ(cluster.Execute<RenameResponse>(RenameProc, move).status(), 0);
  cluster.Put("/t/new", "");
  EXPECT_EQ(Remove(root, "t"), 0);
  // The moved directory still has its entries; what was removed is the new "/t".
  EXPECT_EQ(cluster.List("/saved"), (Names{"1", "4", "link", "sub"}));
}

TEST_P(RemovalTest, StartsOverWhenTheDirectoryIsReplaced) {
  // The directory's fid is already looked up when the listing is served, so the listing meets a
  // directory that no longer exists. Once lets the second attempt through.
  cluster.On(ReaddirProc).Once().Before([&](auto&) {
    cluster.Remove("/t");
    cluster.Put("/t/new", "");
  });
  EXPECT_EQ(Remove(root, "t"), 0);
  EXPECT_FALSE(cluster.Exists("/t"));
}

TEST_P(RemovalTest, OnlyThePlainRemovalEntersVolumes) {
  cluster.CreateVolume("v", "/t/mount");
  cluster.Put("/t/mount/file", "");
  // Neither call can remove the mount's entry, hence EBUSY from both. By then the plain one has
  // emptied the volume, while the batched one has not gone in.
  EXPECT_EQ(Remove(FidOf("/t")), EBUSY);
  EXPECT_EQ(cluster.Exists("/t/mount/file"), batched());
}

TEST_P(RemovalTest, AVolumeLinkBackIntoTheTreeEndsTheDescent) {
  const Fid mount = cluster.CreateVolume("v", "/t/mount");
  cluster.Put("/t/mount/file", "");
  const Fid sub = cluster.MakeDir("/t/mount/sub");
  // From below the volume's root, the link leads up and out of the tree.
  ASSERT_EQ(client->createVolLink("v", sub, "up", /*writeable=*/true, /*hidden=*/false), 0);
  // The plain removal would go from "sub" through "up" to the volume's root and so back to "sub".
  // It stops with ELOOP before it touches "file".
  EXPECT_EQ(Remove(sub), batched() ? EBUSY : ELOOP);  // The batched one unlinks the link.
  EXPECT_EQ(cluster.List("/t/mount"), (Names{"file", "sub"}));

  ASSERT_EQ(client->createVolLink("v", mount, "back", true, false), 0);
  EXPECT_EQ(Remove(mount), batched() ? EBUSY : ELOOP);
  // "file" is removed before either kind of removal comes to a link. The plain one then ends at
  // "up", which leads to the directory it started from.
  EXPECT_EQ(cluster.List("/t/mount"), (Names{"back", "sub"}));
}

INSTANTIATE_TEST_SUITE_P(Batched, RemovalTest, testing::Bool());

}  // namespace
}  // namespace vekt::fs
