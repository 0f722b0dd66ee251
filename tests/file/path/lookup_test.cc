/*
 * Checks how a client turns paths into fids, by running lookups, opens and attribute reads against
 * a small cluster whose contents the tests change directly. The tests often ask twice, once to
 * fill the client's caches and once to see what these answer, and count the calls that reached the
 * cluster to tell the two apart. Rules set on the cluster replace, edit or delay single replies,
 * which places a change between a request and its answer. One test compares random trees with the
 * local file system, so that the kernel says what each path means. Time is set by hand, so entries
 * age only as far as a test advances the clock.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "base/clock.h"
#include "base/files.h"
#include "base/unique_fd.h"
#include "cluster/settings/settings.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;

class Lookup : public testing::Test {
 protected:
  Lookup() { client_.SoftMount(); }

  // A failed lookup is reported but does not stop the test, and the fid is returned as the lookup
  // left it, so a comparison by the caller may fail as well.
  Fid Find(std::string_view path, const LookupOptions& options = {}) {
    Fid fid;
    EXPECT_EQ(client_->LookupFid(path, &fid, options), 0) << path;
    return fid;
  }

  // For lookups whose outcome is the code alone: the fid is dropped, and 0 means that the path was
  // found.
  int Error(std::string_view path, const LookupOptions& options = {}) {
    Fid fid;
    return client_->LookupFid(path, &fid, options);
  }

  // Members are built in this order and destroyed in reverse: the clock is in place before the
  // cluster and the client start and outlasts both, and the client goes before the cluster it was
  // given.
  ManualClock clock_;  // So that nothing expires unless a test says so.
  MiniCluster cluster_;
  TestClient client_{cluster_};
  // Reused by the lookups of a test, so what one of them leaves here is still present when the
  // next one begins.
  VekClntFileAttr fattr_;
};

// The same random tree in the cluster and, at the same path, in the local file system.
class TwinTree {
 public:
  // The root is made canonical, so no link of the local machine lies on the way to it. Its
  // ancestors are paired too, because a random path with enough ".." steps climbs above the root
  // and must still end at a known fid. The loop stops short of "/", which is therefore paired on
  // its own.
  TwinTree(MiniCluster& cluster, unsigned seed) : cluster_(cluster), random_(seed) {
    std::filesystem::create_directories(VektHomePath("twin"));
    root_ = std::filesystem::canonical(VektHomePath("twin")) / std::to_string(seed) / "p/q/r";
    std::filesystem::create_directories(root_);
    cluster.MakeDir(root_);
    for (std::filesystem::path up = root_; up != "/"; up = up.parent_path()) Pair(up);
    Pair("/");
    Fill(root_, 3);
  }

  const std::string& root() const { return root_; }
  // Needs at least one recorded directory. Fill records a directory before it draws anything
  // inside it, so even the first link has one to choose from.
  const std::string& AnyDirectory() { return directories_[random_() % directories_.size()]; }

  // Gives between one step and `longest` steps, which must not be 0: with 3, the remainder is 0, 1
  // or 2 and adds that many to the first step. Names fill eight of the ten places, so one step in
  // five on average is "." or "..".
  std::string RandomPath(size_t longest) {
    static const char* const kSteps[] = {"a", "b", "c", "d", "a", "b", "c", "d", "..", "."};
    std::string path = kSteps[random_() % 10];
    for (size_t n = random_() % longest; n > 0; --n)
      path.append("/").append(kSteps[random_() % 10]);
    return path;
  }

  // What the kernel makes of a lookup.
  std::pair<int, Fid> Expected(const std::string& start, const std::string& path, bool follow) {
    // Only a relative path starts at this directory; fstatat ignores the descriptor for an
    // absolute one.
    const UniqueFd directory(open(start.c_str(), O_RDONLY | O_DIRECTORY));
    struct stat st {};
    // The flag concerns the last step alone. Links earlier in the path are followed either way.
    if (fstatat(directory.get(), path.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
      // The empty fid is part of the expectation: a lookup that fails has to leave the caller's
      // fid untouched.
      return {errno, {}};
    }
    // Throws if the kernel reached a file that was not paired, so everything a path can reach has
    // to go through Pair first.
    return {0, fids_.at({st.st_dev, st.st_ino})};
  }

 private:
  // Ties the local file to its fid in the cluster, so it must exist on both sides by now. Uses
  // lstat so that a link is recorded as itself and not as what it leads to, which may not exist.
  void Pair(const std::string& path) {
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    fids_[{st.st_dev, st.st_ino}] = cluster_.Stat(path).fid;
  }

  // Fills a directory with four entries and descends while depth is above 0. There "a" is always a
  // directory, so a chain of them reaches the bottom whatever the seed; the other names become one
  // in three cases out of eight. Kind 3 is otherwise an empty file, and the rest are links.
  void Fill(const std::string& directory, int depth) {
    directories_.push_back(directory);
    for (const char* name : {"/a", "/b", "/c", "/d"}) {
      const std::string path = directory + name;
      const unsigned kind = random_() % 8;
      if (depth > 0 && (kind < 3 || name[1] == 'a')) {
        std::filesystem::create_directory(path);
        cluster_.MakeDir(path);
        Fill(path, depth - 1);
      } else if (kind == 3) {
        std::ofstream{path};
        cluster_.Put(path, "");
      } else {
        // Kind 4 gives an absolute target, 6 and 7 one that begins by climbing, and the others a
        // plain relative one; kinds 0 to 2 come here only at depth 0. Targets are not checked, so
        // links may dangle or form loops, and those errors are compared too. The text is drawn
        // once and used for both links, or the trees would differ.
        const std::string target = (kind == 4  ? AnyDirectory() + "/"
                                    : kind > 5 ? "../"
                                               : "") +
                                   RandomPath(2);
        std::filesystem::create_symlink(target, path);
        cluster_.Symlink(path, target);
      }
      Pair(path);
    }
  }

  MiniCluster& cluster_;
  std::mt19937 random_;
  std::string root_;
  std::vector<std::string> directories_;
  // Keyed by device and inode, since the ancestors of the root may lie on another file system,
  // where inode numbers repeat.
  std::map<std::pair<dev_t, ino_t>, Fid> fids_;
};

TEST_F(Lookup, AgreesWithTheKernelOnRandomTrees) {
  int foundThroughLinks = 0;
  for (unsigned seed = 1; seed <= 4; ++seed) {
    TwinTree tree(cluster_, seed);
    for (int i = 0; i < 120; ++i) {
      // The options vary with periods 2, 3, 4 and 5, which together repeat after 60 rounds, so 120
      // rounds go through each combination that occurs twice per seed, with new paths.
      const bool relative = i % 2 != 0;
      const std::string start = relative ? tree.AnyDirectory() : "/";
      const std::string path = (relative ? "" : tree.AnyDirectory() + "/") + tree.RandomPath(3);
      SCOPED_TRACE(testing::Message() << "seed " << seed << ": " << path << " from " << start);
      bool followed = false;
      LookupOptions options{.fattr = i % 3 == 0 ? &fattr_ : nullptr,
                            .followedSymlink = &followed,
                            .skipCache = i % 5 == 0,
                            .tryParentFid = i % 4 == 0};
      if (relative) options.startFid = cluster_.Stat(start).fid;
      // The third lookup repeats the first after the other two had their chance to fill the
      // caches, so a wrong entry stored for the link itself or for its target would show.
      for (const bool follow : {true, false, true}) {
        options.resolveLast = follow;
        Fid fid;
        const int err = client_->LookupFid(path, &fid, options);
        ASSERT_EQ(std::pair(err, fid), tree.Expected(start, path, follow)) << follow;
        foundThroughLinks += err == 0 && followed;
      }
    }
  }
  // Guards against trees that hardly test links: of 4 * 120 * 3 = 1440 lookups, more than 100 must
  // have succeeded by way of one.
  EXPECT_GT(foundThroughLinks, 100);
}

TEST_F(Lookup, CrossesVolumesAndThenAsksNoMore) {
  cluster_.CreateVolume("outer", "/outer");
  cluster_.MakeDir("/outer/dir");
  const Fid inner = cluster_.CreateVolume("inner", "/outer/dir/inner");
  const Fid file = cluster_.Put("/outer/dir/inner/file", "12345");
  const Fid sibling = cluster_.Put("/outer/dir/sibling", "");
  // Stands in the root directory of the inner volume, so its ".." has to leave that volume for
  // /outer/dir.
  cluster_.Symlink("/outer/dir/inner/up", "../sibling");

  EXPECT_EQ(Find("/outer/dir/inner", {.fattr = &fattr_}), inner);
  ASSERT_NE(fattr_.volAttr, nullptr);
  EXPECT_EQ(fattr_.volAttr->volName, "inner");
  EXPECT_EQ(Find("/outer/dir/inner/file", {.fattr = &fattr_}), file);
  EXPECT_EQ(fattr_.fileSize, 5u);
  // The attributes of the volume, left in fattr_ by the lookup before, must not survive for a
  // plain file.
  EXPECT_EQ(fattr_.volAttr, nullptr);
  EXPECT_EQ(Find("/outer/dir/inner/up"), sibling);

  // From here the names are known: the two lookups together send no walk, and the wish for
  // attributes costs one getattr.
  cluster_.ClearCalls();
  bool fromCache = false;
  EXPECT_EQ(Find("/outer/dir/inner/"), inner);
  EXPECT_EQ(Find("/outer/dir/inner/file", {.fattr = &fattr_, .attrFromCache = &fromCache}), file);
  EXPECT_TRUE(fromCache);
  EXPECT_EQ(cluster_.Count(PathWalkPlusProc), 0u);
  EXPECT_EQ(cluster_.Count(GetattrProc), 1u);
}

// Whomever the thread acts for.
TEST_F(Lookup, LooksVolumesUpAsTheUserOfItsRequests) {
  cluster_.CreateVolume("outer", "/outer");
  cluster_.MakeDir("/outer/dir");
  cluster_.CreateVolume("inner", "/outer/dir/inner");
  const Fid file = cluster_.Put("/outer/dir/inner/file", "");
  CredentialsMsg someone;
  someone.set_uid(4321);
  someone.add_gids(4321);
  cluster_.ClearCalls();
  EXPECT_EQ(Find("/outer/dir/inner/file", {.userCreds = &someone}), file);
  size_t volumes = 0;
  for (const auto& call : cluster_.Calls()) {
    const bool volume = call.Is(zivu::ContainerRootLookupProc);
    // Other programs are left out, since the claim covers only requests to the file server and
    // lookups of a volume's root.
    if (call.program != FileServerProgramId && !volume) continue;
    volumes += volume ? 1 : 0;
    EXPECT_EQ(call.creds.uid(), 4321u) << call.program << "." << call.procedure;
  }
  // One for "outer" and one for "inner". Without this count the test would pass even if no volume
  // had been looked up at all.
  EXPECT_EQ(volumes, 2u);
}

TEST_F(Lookup, GoesOnInTheContainerThatTheServerNames) {
  const Fid far = cluster_.CreateVolume("far", "/far");
  const Fid file = cluster_.Put("/far/file", "");
  // The name "elsewhere" is never created. The first walk is told that its first step ended at the
  // root of "far", so only "file" is left to be found there.
  cluster_.On(PathWalkPlusProc)
      .Once()
      .Answer<PathWalkPlusRequest, PathWalkPlusResponse>([&](auto&, auto& reply) {
        reply.set_pstatus(WalkAbortedAtContainer);
        far.CopyTo(reply.add_presult()->mutable_node());
      });
  EXPECT_EQ(Find("/elsewhere/file"), file);
}

TEST_F(Lookup, FollowsAtMost31LinksOfEitherKind) {
  const Fid file = cluster_.Put("/link0", "");
  for (int i = 1; i <= 32; ++i) {
    cluster_.Symlink("/link" + std::to_string(i), "link" + std::to_string(i - 1));
  }
  // link31 passes 31 links to reach link0, which is a file; link32 passes one more.
  EXPECT_EQ(Find("/link31"), file);
  EXPECT_EQ(Error("/link32"), ELOOP);

  std::string path;
  // Each volume is mounted inside the one before, so the path grows to 32 times "/v", and each
  // step crosses into another volume.
  for (int i = 1; i <= 32; ++i) cluster_.CreateVolume("v" + std::to_string(i), path += "/v");
  EXPECT_EQ(Error(path), ELOOP);
  // Asked again because the crossings may now come from the cache, where they have to count as
  // well.
  EXPECT_EQ(Error(path), ELOOP);
  // Without its first "/v" the path has 31 crossings, which is just allowed.
  EXPECT_EQ(Error(path.substr(2)), 0);
}

TEST_F(Lookup, AbsoluteLinksInAKeyValueStoreLeadFromItsRoot) {
  const Fid store = cluster_.CreateVolume("store", "/store");
  cluster_.MakeDir("/store/dir");
  const Fid dir = cluster_.Stat("/store/dir").fid;
  const Fid inside = cluster_.Put("/store/target", "");
  const Fid outside = cluster_.Put("/target", "");
  cluster_.Symlink("/store/dir/link", "/target");

  // Before a store root is set, the absolute target starts at the cluster's root, even for a walk
  // that began inside the volume.
  EXPECT_EQ(Find("link", {.startFid = dir}), outside);
  client_->SetKvStoreRoot(store);
  // The first round may use names kept from the lookup above, which led outside; they must not
  // decide where the link leads now.
  for (const bool skipCache : {false, true}) {
    EXPECT_EQ(Find("link", {.startFid = dir, .skipCache = skipCache}), inside);
  }
  EXPECT_EQ(Find("/store/dir/link"), outside) << "a path from the cluster's root";
  EXPECT_EQ(Find("store/dir/link", {.startFid = client_->GetRootFid()}), outside);
}

TEST_F(Lookup, RecoversWhenADirectoryIsReplaced) {
  cluster_.Symlink("/link", "dir/sub/file");
  InodeRef inode;
  const std::function<Fid()> kWays[] = {
      [&] { return Find("/dir/sub/file", {.fattr = &fattr_}); },
      [&] { return Find("/dir/sub/./file"); },
      [&] { return Find("/link", {.fattr = &fattr_}); },
      [&] { return Find("dir/sub/file", {.startFid = client_->GetRootFid(), .fattr = &fattr_}); },
      [&] {
        // Drops the entry for the whole path but not those for its directories, so Open has to
        // cope with the stale ones.
        client_->fidCache().DeleteFidCacheEntry("/dir/sub/file");
        return client_->Open("/dir/sub/file", &inode) == 0 ? inode->primaryFid() : Fid();
      },
  };
  cluster_.Put("/dir/sub/file", "");
  for (const auto& way : kWays) {
    SCOPED_TRACE(&way - kWays);
    // Fetches the present fids anew, so that the removal that follows turns freshly learnt names
    // into stale ones.
    Find("/dir/sub", {.skipCache = true});
    Find("/dir/sub/file", {.skipCache = true});
    cluster_.Remove("/dir");
    const Fid fresh = cluster_.Put("/dir/sub/file", "");
    EXPECT_EQ(way(), fresh);
  }
}

// The reply to a walk is on its way when the file is replaced and its path forgotten, as a client
// does that finds a table gone from its path: the walk takes the old file, which was there when it
// asked, but leaves no trace of it in the caches.
TEST_F(Lookup, AnAnswerOlderThanAForgetIsUsedButNotStored) {
  const Fid dir = cluster_.MakeDir("/dir");
  const LookupOptions kWays[] = {
      {},
      {.fattr = &fattr_},
      {.startFid = client_->GetRootFid()},
      {.tryParentFid = true},  // From the cached directory.
  };
  for (const LookupOptions& way : kWays) {
    SCOPED_TRACE(&way - kWays);
    const Fid old = cluster_.Put("/dir/file", "");
    client_->CreateFidCacheEntry("/dir", dir);
    Fid fresh;
    // Runs once, when the reply with the old fid already exists but has not reached the client:
    // the file is replaced and the path forgotten in between.
    cluster_.On(PathWalkPlusProc).Once().EditReply<PathWalkPlusResponse>([&](auto&) {
      cluster_.Remove("/dir/file");
      fresh = cluster_.Put("/dir/file", "");
      client_->DeletePathFromCache("/dir/file");
    });
    EXPECT_EQ(Find(way.startFid ? "dir/file" : "/dir/file", way), old);
    EXPECT_EQ(Find("/dir/file"), fresh);
    // A walk begun after the forget stores its answer as before.
    cluster_.ClearCalls();
    EXPECT_EQ(Find("/dir/file"), fresh);
    EXPECT_EQ(Find("dir/file", {.startFid = client_->GetRootFid()}), fresh);
    EXPECT_EQ(cluster_.Count(PathWalkPlusProc), 0u);

    // Leaves neither file nor cached path behind, so the next way starts with a walk of its own.
    cluster_.ClearRules();
    cluster_.Remove("/dir/file");
    client_->DeletePathFromCache("/dir/file");
  }
}

// An unlink or a rename forgets the one name it took away. A walk answered before it uses what it
// was told, but keeps no whole path either, or the path would still lead to the file gone from it.
TEST_F(Lookup, AnAnswerOlderThanAnUnlinkOrRenameLeavesNoPath) {
  const struct {
    const char* dir;
    std::function<int(Fid dir)> forget;
  } kForgets[] = {
      {"/unlinked", [&](Fid dir) { return client_->Unlink(dir, "file"); }},
      {"/renamed", [&](Fid dir) { return client_->Rename(dir, dir, "file", "moved"); }},
      {"/moved-over", [&](Fid dir) { return client_->Rename(dir, dir, "other", "file"); }},
  };
  for (const auto& [dirName, forget] : kForgets) {
    SCOPED_TRACE(dirName);
    const Fid dir = cluster_.MakeDir(dirName);
    const std::string path = std::string(dirName) + "/file";
    const Fid old = cluster_.Put(path, "");
    cluster_.Put(std::string(dirName) + "/other", "");
    cluster_.On(PathWalkPlusProc).Once().EditReply<PathWalkPlusResponse>([&](auto&) {
      EXPECT_EQ(forget(dir), 0);
      // After an unlink or a rename away the name is free and gets a new file. In the third case
      // "other" has already taken it, so nothing is put there.
      if (!cluster_.Exists(path)) cluster_.Put(path, "");
    });
    EXPECT_EQ(Find(path), old);
    const Fid now = cluster_.Stat(path).fid;
    // Shows that the name really changed hands; otherwise the last lookup would prove nothing.
    EXPECT_NE(now, old);
    EXPECT_EQ(Find(path), now);
    cluster_.ClearRules();
  }
}

TEST_F(Lookup, RecoversWhenAVolumeIsMadeAnew) {
  clock_.SkipSleeps();
  cluster_.CreateVolume("data", "/data");
  for (const bool hardMount : {false, true}) {
    client_->GetCidCache().setHardMount(hardMount);
    // The old root is remembered with the link's name, or else only with the volume's.
    for (const bool skipCache : {false, true}) {
      SCOPED_TRACE(testing::Message() << hardMount << skipCache);
      Find("/data", {.skipCache = true});
      cluster_.RemoveVolume("data");
      const Fid root = cluster_.CreateVolume("data", "/data");
      // Named after the new root's fid, so each round asks for a path that no earlier round can
      // have cached.
      const std::string path = "/data/" + FidToString(root);
      const Fid file = cluster_.Put(path, "");
      EXPECT_EQ(Find(path, {.skipCache = skipCache}), file);
      // What the walk was told after its retry is kept.
      cluster_.ClearCalls();
      EXPECT_EQ(Find(path), file);
      EXPECT_EQ(cluster_.Count(PathWalkPlusProc), 0u);
    }
  }
  cluster_.ClearCalls();
  EXPECT_EQ(Error("/data/missing", {.skipCache = true}), ENOENT);
  // Two tries of two walks: one that ends at the volume's link, and one for "missing" inside the
  // volume.
  EXPECT_EQ(cluster_.Count(PathWalkPlusProc), 4u);  // One more try, in case the root was stale.
}

TEST_F(Lookup, NeverServesOneUserFromAnothersEntries) {
  // The result lies in storage that a later getpwnam may overwrite, so the ids are copied out
  // before the lookups by user name begin.
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user named nobody";
  CredentialsMsg stranger;
  stranger.set_uid(nobody->pw_uid);
  stranger.add_gids(nobody->pw_gid);
  SetattrMsg closed;
  closed.set_mode(0700);
  // Owned by the client's own user, with mode 0700: that user gets through, and the stranger must
  // be refused.
  closed.set_uid(client_->defaultUser().clientUid);
  cluster_.MakeDir("/private", closed);
  cluster_.Put("/private/file", "");

  for (const LookupOptions& other :
       {LookupOptions{.username = "nobody"}, {.userCreds = &stranger}}) {
    // Fills the caches as the owner first, so that an entry served across users would show up as a
    // success.
    Find("/private/file", {.skipCache = true});
    EXPECT_EQ(Error("/private/file", other), EACCES);
  }
  EXPECT_EQ(Error("/private", {.username = "no such user"}), EINVAL);
}

TEST_F(Lookup, HandsOutTheExactTrailPathColdOrWarm) {
  MkdirRequest make;
  *make.mutable_parent() = cluster_.MakeDir("/a/b");
  make.set_name("bucket");
  make.mutable_sattr()->set_mode(0777);
  // Made by a request of its own kind, since the walk has to recognise the directory as a bucket
  // and stop there.
  const Fid bucket = cluster_.Execute<MkdirResponse>(S3CreateBucketDirProc, make).child();
  cluster_.Put("/a/b/bucket/x/y", "");
  cluster_.Symlink("/a/b/away", "/vekt/mini2/there");

  for (const bool cold : {true, false}) {
    std::string trail;
    const LookupOptions options{.trailpath = &trail, .skipCache = cold, .abortAtS3Bucket = true};
    EXPECT_EQ(Error("/a/b/away/x//y", options), kErrOtherCluster);
    // The link's target followed by the unwalked rest, with the double slash reduced to one.
    EXPECT_EQ(trail, "/vekt/mini2/there/x/y");
    Fid fid;
    EXPECT_EQ(client_->LookupFid("/a/b/bucket/x/y", &fid, options), ES3Bucket);
    // The code is returned like an error, yet the fid is set, and the trail holds only what
    // follows the bucket.
    EXPECT_EQ(fid, bucket);
    EXPECT_EQ(trail, "/x/y");
    // Walks through the bucket without stopping, which leaves its names known for the warm round.
    Find("/a/b/bucket/x/y", {.skipCache = true});
  }
}

TEST_F(Lookup, RefusesMalformedReplies) {
  // The path asked for has two steps, so a finished walk must bring exactly two results, and one
  // that stopped on an error fewer than two. The last row is well formed, but its rule answers
  // each walk alike, so the client is sent on again and again until it gives up with ELOOP.
  const struct {
    char pstatus;
    int results, err;
  } kCases[] = {
      {WalkDone, 0, EINVAL},
      {WalkDone, 1, EINVAL},
      {WalkDone, 3, EINVAL},
      {WalkAbortedAtSymlink, 0, EINVAL},
      {WalkAbortedAtVolLink, 3, EINVAL},
      {WalkAbortedAtS3Bucket, 0, EINVAL},
      {WalkAbortedOnError, 2, EINVAL},
      {0, 2, EINVAL},
      {7, 2, EINVAL},
      {WalkAbortedAtContainer, 1, ELOOP},
  };
  const Fid root = client_->GetRootFid();
  for (const auto& c : kCases) {
    SCOPED_TRACE(&c - kCases);
    cluster_.On(PathWalkPlusProc).AnswerBytes([&](const auto&) {
      PathWalkPlusResponse reply;
      for (int i = 0; i < c.results; ++i) root.CopyTo(reply.add_presult()->mutable_node());
      // The status is appended in wire form, because 0 and 7 are to reach the client as they are:
      // 0x10 is 2 * 8 + 0, field 2 as a varint, and a value below 128 takes a single byte.
      return reply.SerializeAsString() + '\x10' + c.pstatus;
    });
    EXPECT_EQ(Error("/a/b", {.fattr = &fattr_, .skipCache = true}), c.err);
    cluster_.ClearRules();
  }
}

TEST_F(Lookup, TakesLongTargetsWithLongRemainders) {
  const Fid file = cluster_.Put("/file", "");
  // Grows by two characters up to 4094, so the first target has 1 + 4094 = 4095 and the second 9 +
  // 4086 = 4095.
  std::string dots;
  while (dots.size() < 4094) dots += "/.";
  cluster_.Symlink("/long", "." + dots);
  cluster_.Symlink("/far", "reduza://" + std::string(4086, 'x'));
  EXPECT_EQ(Find("/long" + dots + dots + "/file"), file);
  std::string trail;
  EXPECT_EQ(Error("/far" + dots, {.trailpath = &trail}), kErrOtherCluster);
  // The steps of "." are kept in the trail: 4095 + 4094 = 8189 characters.
  EXPECT_EQ(trail.size(), 4095 + dots.size());
}

TEST_F(Lookup, AFailedWalkShowsHowFarItGot) {
  const Fid existing = cluster_.MakeDir("/a/b");
  PathWalkPlusRequest request;
  PathWalkPlusResponse reply;
  Fid fid;
  EXPECT_EQ(client_->PathWalk("/a/b/c/d", &fid, {}, &request, &reply), ENOENT);
  EXPECT_EQ(request.pathcomponents_size(), 4);
  // Results exist for "a" and "b" only, so the last one names the deepest directory that was
  // found, while the request still holds all four steps.
  ASSERT_EQ(reply.presult_size(), 2);
  EXPECT_EQ(Fid(reply.presult(1).node()), existing);
}

TEST_F(Lookup, WithoutCachingTheRootOutlivesAFailedRefresh) {
  ClientOptions options = OptionsFor(cluster_, nullptr);
  options.dontCache = true;
  VekClient* uncached = VekClient::GetClient(options);
  ASSERT_NE(uncached, nullptr);
  const Fid file = cluster_.Put("/file", "");
  // Has no limit of once, so each refresh of the root fails from here on. Both lookups try one, as
  // the count of two shows, and go on with the root known before.
  cluster_.On(zivu::ContainerRootLookupProc).Fail(ENOENT);
  cluster_.ClearCalls();
  for (int i = 0; i < 2; ++i) {
    Fid fid;
    EXPECT_EQ(uncached->LookupFid("/file", &fid), 0);
    EXPECT_EQ(fid, file);
  }
  EXPECT_EQ(cluster_.Count(zivu::ContainerRootLookupProc), 2u);
  EXPECT_EQ(cluster_.Count(PathWalkPlusProc), 2u);
  VekClient::PutClient(uncached);
}

// The root volume's container is looked up again once its lifetime has passed on the monotonic
// clock, whatever the wall clock does meanwhile.
TEST_F(Lookup, TheRootVolumeLivesItsLifetimeWhateverTheWallClockDoes) {
  using std::chrono::seconds;
  const seconds lifetime(g_settings.expireCidCacheInSecs);
  const struct {
    seconds wallStep, advance;
    // Calls since the first lookup, added up over the steps. The third step ends one second short
    // of the lifetime after the last refresh, and the fourth passes it by one: lifetime - 1 + 2.
    size_t lookups;
  } kSteps[] = {
      {seconds(-3600), lifetime + seconds(1), 1},
      {seconds(72 * 3600), seconds(0), 1},
      {seconds(3600), lifetime - seconds(1), 1},
      {seconds(0), seconds(2), 2},
  };
  Find("/");
  cluster_.ClearCalls();
  int number = 0;
  for (const auto& step : kSteps) {
    SCOPED_TRACE(number);
    // A new name each time, since a path already cached could be answered without needing the
    // root.
    const std::string path = "/f" + std::to_string(number++);
    const Fid file = cluster_.Put(path, "");
    clock_.SetWallTime(std::chrono::microseconds(CurrentTimeMicros()) + step.wallStep);
    clock_.Advance(step.advance);
    EXPECT_EQ(Find(path), file);
    EXPECT_EQ(cluster_.Count(zivu::ContainerRootLookupProc), step.lookups);
  }
}

TEST_F(Lookup, GetattrIsCachedOnlyWhileTheFileIsOpen) {
  const Fid file = cluster_.Put("/file", "abc");
  // The last part of the fid is given as 0, and the answer brings the full one.
  ASSERT_EQ(client_->GetAttr({file.cid, file.cinum, 0}, &fattr_), 0);
  EXPECT_EQ(fattr_.fid, file);
  // Returns 1, not 0: with no open inode, the attributes just fetched were not kept.
  EXPECT_EQ(client_->GetAttrFromCache(file, &fattr_), 1);

  InodeRef inode;
  ASSERT_EQ(client_->Open(file, &inode), 0);
  EXPECT_EQ(inode->name(), FidToString(file));
  cluster_.Put("/file", "longer");
  clock_.Advance(3s);
  // The order matters. The file now has 6 bytes in the cluster, but the first round still sees the
  // 3 that were cached; the second fetches 6 and stores it in the inode, so the reverse order
  // would find 6 both times.
  for (const bool fuse : {false, true}) {
    client_->SetFuseClient(fuse);
    ASSERT_EQ(client_->GetAttr(file, &fattr_), 0);
    EXPECT_EQ(fattr_.fileSize, fuse ? 6u : 3u);
    EXPECT_EQ(inode->fileSize(), fattr_.fileSize);
  }
}

TEST_F(Lookup, AReplyThatAWriteOvertookDoesNotShortenTheFile) {
  const Fid file = cluster_.Put("/file", "abc");
  InodeRef writer, second;
  ASSERT_EQ(client_->Open(file, &writer), 0);
  // Lets the open file grow by one byte while a request is under way, once for the getattr and
  // once for the walk: 3, 4, 5. Both replies still say 3.
  const auto write = [&](const auto&) { writer->set_filesize(writer->fileSize() + 1); };
  cluster_.On(GetattrProc).Once().Before(write);
  cluster_.On(PathWalkPlusProc).Once().Before(write);
  ASSERT_EQ(client_->Open(file, &second), 0);
  ASSERT_EQ(client_->Open("/file", &second), 0);
  EXPECT_EQ(writer->fileSize(), 5u);

  // No write overtakes this reply, so the size it brings is accepted even though it is smaller.
  ASSERT_EQ(client_->GetAttr(file, &fattr_, {.skipCacheRead = true}), 0);
  EXPECT_EQ(writer->fileSize(), 3u);
}

TEST_F(Lookup, OpensShareAnInodeAndCheckItsKind) {
  const Fid file = cluster_.Put("/dir/file", "abc");
  const Fid link = cluster_.Symlink("/dir/link", "file");
  const Fid dir = Find("/dir");
  InodeRef trusted, byPath, byLink, byName, other;
  // The size passed in, 99, is taken as given, although the file has 3 bytes; the later opens
  // correct it through the shared inode.
  ASSERT_EQ(client_->OpenFidWithParams(file, {}, 1 << 20, 99, &trusted), 0);
  EXPECT_EQ(trusted->fileSize(), 99u);
  client_->CreateFidCacheEntry("/dir/file", file);
  ASSERT_EQ(client_->Open("/dir/file", &byPath), 0);
  ASSERT_EQ(client_->Open("/dir/link", &byLink), 0);
  ASSERT_EQ(client_->OpenFid(dir, "file", {}, &byName), 0);
  // One reference for each of trusted, byPath, byLink and byName.
  EXPECT_EQ(trusted->refCount(), 4u);
  EXPECT_EQ(trusted->fileSize(), 3u);
  EXPECT_EQ(trusted->client(), client_.get());
  EXPECT_EQ(Find("/dir/link", {.resolveLast = false}), link);

  EXPECT_EQ(client_->Open("/dir/missing", &other), ENOENT);
  EXPECT_EQ(client_->Open("/dir", &other), EINVAL);
  EXPECT_EQ(client_->Open(dir, &other), EINVAL);
  EXPECT_EQ(client_->OpenFid(dir, "link", {}, &other), EINVAL);
  EXPECT_FALSE(other);
  // Opening a link by its own fid succeeds, whereas naming it within its directory was refused
  // just above.
  EXPECT_EQ(client_->Open(link, &other), 0);
  EXPECT_EQ(client_->Open("/dir", &other, {.failIfNotRegular = false}), 0);
}

TEST_F(Lookup, OpenClimbsFromWhereACachedDirectoryReallyIs) {
  const Fid real = cluster_.MakeDir("/deep/down/dir");
  const Fid file = cluster_.Put("/deep/file", "");
  cluster_.Symlink("/short", "deep/down");
  cluster_.Symlink("/deep/down/dir/up", "../../file");
  client_->CreateFidCacheEntry("/short/dir", real);
  InodeRef inode;
  // The link's "../../file" has to climb from /deep/down/dir to /deep. Worked out on the text of
  // the path, /short/dir would lead to /file, which does not exist.
  ASSERT_EQ(client_->Open("/short/dir/up", &inode), 0);
  EXPECT_EQ(inode->primaryFid(), file);
}

}  // namespace
}  // namespace vekt::fs
