/*
 * Checks a mini cluster's directory operations, permissions, path walks, paged listings,
 * snapshots, volume mounts and extended attributes against the results and errno values expected
 * of them. Every test builds a cluster of its own, so nothing carries over between tests. Walk,
 * AtPlace and Rename fill a request from fids and names and run it, which lets a test compare bare
 * status codes. The random test repeats its steps in a local directory and takes the kernel's
 * answers as the expected ones; ExpectSameTree then compares the two trees.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>

#include "tests/minicluster/plain_client.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs {
namespace {

using testing::ElementsAre;

// Resolves `names` from `start` in a single call and hands back the whole reply, since the reason
// for stopping and the number of results matter besides the status.
PathWalkPlusResponse Walk(MiniCluster& cluster, const FidMsg& start,
                          const std::vector<std::string>& names,
                          const CredentialsMsg& user = User(0)) {
  PathWalkPlusRequest request;
  *request.mutable_parent() = start;
  request.mutable_pathcomponents()->Assign(names.begin(), names.end());
  *request.mutable_creds() = user;
  return cluster.Execute<PathWalkPlusResponse>(PathWalkPlusProc, request);
}

// An entry by its directory and name, and the same in a directory of this machine.
struct Place {
  FidMsg parent;
  std::string name;
  // The full path, name included. It stays empty where a test has no local twin, as in {dir,
  // "new"}; AtPlace does not read it.
  std::string local;
};

// Serves any request type with a parent, a name and credentials, so one body covers mkdir, create,
// unlink and rmdir.
template <typename Request, typename Reply>
int AtPlace(MiniCluster& cluster, FSProg proc, const Place& place, const CredentialsMsg& user) {
  Request request;
  *request.mutable_parent() = place.parent;
  request.set_name(place.name);
  *request.mutable_creds() = user;
  return cluster.Execute<Reply>(proc, request).status();
}

int Rename(MiniCluster& cluster, const Place& from, const Place& to) {
  RenameRequest request;
  *request.mutable_srcparent() = from.parent;
  request.set_srcname(from.name);
  *request.mutable_dstparent() = to.parent;
  request.set_dstname(to.name);
  return cluster.Execute<RenameResponse>(RenameProc, request).status();
}

void ExpectSameTree(MiniCluster& cluster, const std::string& path, const std::string& local) {
  struct stat status;
  ASSERT_EQ(lstat((local + path).c_str(), &status), 0);
  const AttrMsg attr = cluster.Stat(path).attr;
  ASSERT_EQ(attr.type() == FTDirectory, S_ISDIR(status.st_mode)) << path;
  if (!S_ISDIR(status.st_mode)) {
    // A differing link count shows a hard link, unlink or rename that took effect on one side
    // only. Link counts of directories are not compared.
    ASSERT_EQ(attr.nlink(), status.st_nlink) << path;
    return;
  }
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(local + path)) {
    names.push_back(entry.path().filename());
  }
  // The order is left free, as the two sides need not list alike. A mismatch returns here, before
  // the recursion asks the cluster for names that it may lack.
  ASSERT_THAT(cluster.List(path), testing::UnorderedElementsAreArray(names)) << path;
  for (const std::string& name : names) ExpectSameTree(cluster, path + "/" + name, local);
}

TEST(Namespace, AgreesWithTheKernelUnderRandomOperations) {
  MiniCluster cluster({.servers = 1});
  const std::string local = test::MakeTempDir();
  // The fixed seed makes each run draw the same steps, so a failing step number can be reproduced.
  std::mt19937 random(1);
  // Walks down from the root by random names out of a, b and c. It stops at a name that is no
  // directory, or by chance one time in three. With only /a present, drawing a and then b gives
  // the fid of "/a/", the name "b" and the local path ending in "/a/b". The parent therefore
  // exists, while the entry itself may not.
  const auto pick = [&] {
    std::string directory = "/";
    for (std::string name;; directory += name + "/") {
      name = {static_cast<char>('a' + random() % 3)};
      if (random() % 3 == 0 || !std::filesystem::is_directory(local + directory + name)) {
        return Place{cluster.Stat(directory).fid, name, local + directory + name};
      }
    }
  };
  // The system call is evaluated as the argument, so errno is read right after it, before another
  // call can change it.
  const auto result = [](int returned) { return returned < 0 ? errno : 0; };

  const CredentialsMsg root = User(0);
  for (int step = 0; step < 2000; ++step) {
    // Both are picked before anything changes. They may be the same place, or one may lie inside
    // the other, which brings in renames onto itself and into its own subtree.
    const Place a = pick(), b = pick();
    const char *pathA = a.local.c_str(), *pathB = b.local.c_str();
    int ours = 0, kernel = 0;
    switch (random() % 7) {
      case 0:
        ours = AtPlace<MkdirRequest, MkdirResponse>(cluster, MkdirProc, a, root);
        kernel = result(mkdir(pathA, 0777));
        break;
      case 1:
        ours = AtPlace<CreateRequest, CreateResponse>(cluster, CreateProc, a, root);
        kernel = result(mknod(pathA, S_IFREG | 0666, 0));
        break;
      case 2:
        ours = AtPlace<UnlinkRequest, UnlinkResponse>(cluster, UnlinkProc, a, root);
        kernel = result(unlink(pathA));
        break;
      case 3:
        ours = AtPlace<RmdirRequest, RmdirResponse>(cluster, RmdirProc, a, root);
        kernel = result(rmdir(pathA));
        break;
      case 4: {
        // The request names its source by fid, which only an existing entry has. The step is
        // dropped otherwise, along with its comparisons.
        if (access(pathA, F_OK) != 0) continue;
        HardLinkRequest request;
        *request.mutable_sourcefid() = cluster.Stat(a.local.substr(local.size())).fid;
        *request.mutable_targetdirfid() = b.parent;
        request.set_linkname(b.name);
        ours = cluster.Execute<HardLinkResponse>(HardLinkProc, request).status();
        kernel = result(link(pathA, pathB));
        break;
      }
      // Draws 5 and 6 both come here, so renames get two of the seven chances.
      default:
        ours = Rename(cluster, a, b);
        kernel = result(rename(pathA, pathB));
    }
    // Failures count as agreement if the error is the same one. The test ends at the first
    // difference, because pick reads the local tree and needs the cluster's to match it.
    ASSERT_EQ(ours, kernel) << "step " << step << ": " << pathA << " " << pathB;
    // Comparing whole trees is left to steps 49, 99, 149 and so on. It catches changes that went
    // wrong although the status agreed.
    if (step % 50 != 49) continue;
    ASSERT_NO_FATAL_FAILURE(ExpectSameTree(cluster, "/", local));
  }
}

TEST(Namespace, ModesAndOwnersAreEnforced) {
  MiniCluster cluster({.servers = 1});
  // Makes the directory and a file in it, both of user 1 and group 10 with the same mode.
  const auto directory = [&](const char* path, uint32_t mode) {
    SetattrMsg attrs;
    attrs.set_uid(1);
    attrs.set_gid(10);
    attrs.set_mode(mode);
    const FidMsg fid = cluster.MakeDir(path, attrs);
    cluster.Put(std::string(path) + "/file", "", attrs);
    return fid;
  };
  // Only one class of bits applies: under 0077 the owner is refused although group and others have
  // all rights. Under 0770 the second group of {5, 10} matches. Under 0776 others may write but
  // not search, which is not enough. The sticky bit of 01777 lets user 2 create but not unlink
  // user 1's file. User 0 passes even 0000.
  const struct {
    uint32_t mode;
    CredentialsMsg user;
    int create, unlink;
  } kCases[] = {
      {0700, User(1), 0, 0},           {0077, User(1, {10}), EACCES, EACCES},
      {0770, User(2, {5, 10}), 0, 0},  {0775, User(2), EACCES, EACCES},
      {0776, User(2), EACCES, EACCES}, {01777, User(2), 0, EPERM},
      {0000, User(0), 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    const FidMsg dir = directory("/dir", c.mode);
    // The extra parentheses keep the macro from splitting its argument at the comma between the
    // template arguments.
    EXPECT_EQ((AtPlace<CreateRequest, CreateResponse>(cluster, CreateProc, {dir, "new"}, c.user)),
              c.create);
    EXPECT_EQ((AtPlace<UnlinkRequest, UnlinkResponse>(cluster, UnlinkProc, {dir, "file"}, c.user)),
              c.unlink);
    EXPECT_TRUE(c.create != 0 || cluster.Stat("/dir/new").attr.uid() == c.user.uid());
    // The next case needs "/dir" made anew with its own mode.
    cluster.Remove("/dir");
  }

  SetattrRequest change;
  *change.mutable_node() = directory("/dir", 0777);
  // One request serves all the calls, so the attributes set below pile up: the last two calls ask
  // for the time, group 100 and owner 2 together.
  const auto changeAs = [&](const CredentialsMsg& user) {
    *change.mutable_creds() = user;
    return cluster.Execute<SetattrResponse>(SetattrProc, change).status();
  };
  change.mutable_sattr()->set_setservermtime(true);
  // Write permission, which 0777 gives to user 2, is enough to set the time to the server's.
  EXPECT_EQ(changeAs(User(2)), 0);
  change.mutable_sattr()->set_gid(100);
  EXPECT_EQ(changeAs(User(2)), EPERM);
  // The owner may give the node only to a group of their own: {10} lacks 100, while the default
  // groups of User(1) on the next line hold it.
  EXPECT_EQ(changeAs(User(1, {10})), EPERM);
  EXPECT_EQ(changeAs(User(1)), 0);
  change.mutable_sattr()->set_uid(2);
  // Not even the owner may give a node away; only user 0 gets through.
  EXPECT_EQ(changeAs(User(1)), EPERM);
  EXPECT_EQ(changeAs(User(0)), 0);
}

TEST(Namespace, AWalkStopsWhereTheClientMustTakeOver) {
  MiniCluster cluster;
  const FidMsg root = cluster.Stat("/").fid, volume = cluster.CreateVolume("vol", "/dir/mount");
  cluster.Put("/dir/file", "");
  cluster.Symlink("/dir/link", "file");
  cluster.Snapshot("vol", "monday");
  const struct {
    FidMsg start;
    std::vector<std::string> names;
    int status;
    PathWalkStatus reason;
    // Counts the entry at which the walk stopped, if it was found: "dir" and "link" make 2, while
    // "dir" and a missing name make 1.
    int results;
  } kCases[] = {
      {root, {".", "dir", "..", "dir", "file"}, 0, WalkDone, 5},
      {root, {"dir", "link", "x"}, 0, WalkAbortedAtSymlink, 2},
      {root, {"dir", "mount", "x"}, 0, WalkAbortedAtVolLink, 2},
      {root, {"dir", "missing", "x"}, ENOENT, WalkAbortedOnError, 1},
      {root, {"dir", "file", "x"}, ENOTDIR, WalkAbortedOnError, 2},
      {volume, {"..", "file"}, 0, WalkAbortedAtContainer, 1},
      {volume, {".snapshot", "monday", "x"}, 0, WalkAbortedAtContainer, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.names));
    const PathWalkPlusResponse reply = Walk(cluster, c.start, c.names);
    EXPECT_EQ(reply.status(), c.status);
    EXPECT_EQ(reply.pstatus(), c.reason);
    EXPECT_EQ(reply.presult_size(), c.results);
  }
}

TEST(Namespace, AListingSurvivesDeletionsBetweenItsPages) {
  MiniCluster cluster({.servers = 1});
  for (const char* name : {"e", "d", "c", "b", "a"}) cluster.Put(std::string("/dir/") + name, "");
  ReaddirRequest request;
  *request.mutable_parent() = cluster.Stat("/dir").fid;
  // The first page is thus ".", ".." and "e", with the end not yet reached.
  request.set_dircount(3);
  std::vector<std::string> names;
  const auto page = [&] {
    const auto reply = cluster.Execute<ReaddirResponse>(ReaddirProc, request);
    for (const ReaddirEnt& entry : reply.ent()) {
      EXPECT_FALSE(entry.has_attr());
      names.push_back(entry.name());
      // The last entry's cookie stays in the request, so the next page goes on behind it.
      request.set_cookie(entry.cookie());
    }
    return reply.eod();
  };
  EXPECT_FALSE(page());
  // "e" is the entry that the cookie came from, and "c" has not been listed yet. The listing must
  // neither lose its place nor show "c".
  cluster.Remove("/dir/e");
  cluster.Remove("/dir/c");
  // A page cut short by its byte limit must not claim to be the last.
  request.set_bytecount(1);
  EXPECT_FALSE(page());
  // At most "d", "b" and "a" remain, which fit the count of 3 that is still set.
  request.set_bytecount(4096);
  EXPECT_TRUE(page());
  EXPECT_THAT(names, ElementsAre(".", "..", "e", "d", "b", "a"));
}

TEST(Namespace, ASnapshotKeepsChunksThatTheVolumeLosesAndTakesNoUpdates) {
  MiniCluster cluster;
  cluster.CreateVolume("vol", "/vol");
  const std::string old(200000, 'o');
  cluster.Put("/vol/dir/file", old);
  const FidMsg snapshot = cluster.Snapshot("vol", "monday");
  cluster.Put("/vol/dir/file", "new");

  const std::string path = "/vol/.snapshot/monday/dir/file";
  EXPECT_TRUE(cluster.Get(path) == old);
  // The ".snapshot" directory can be walked into but is not listed.
  EXPECT_THAT(cluster.List("/vol"), ElementsAre("dir"));
  EXPECT_EQ((AtPlace<MkdirRequest, MkdirResponse>(cluster, MkdirProc, {snapshot, "x"}, User(0))),
            EROFS);
  EXPECT_EQ(Walk(cluster, snapshot, {"dir"}).presult(0).snapmap().rwcid(),
            cluster.Stat("/vol").fid.cid());
  // The path comes back relative to the volume's root, hence the "/vol" put before it.
  GetPathForFidRequest request;
  *request.mutable_node() = cluster.Stat(path).fid;
  EXPECT_EQ("/vol" + cluster.Execute<GetPathForFidResponse>(GetPathForFidProc, request).pathname(),
            path);

  // Removal takes a snapshot id, which is looked up from the container of the snapshot's root.
  zivu::ContainerLookupRequest lookup;
  lookup.add_containerid(snapshot.cid());
  const auto found =
      cluster.Execute<zivu::ContainerLookupResponse>(zivu::ContainerLookupProc, lookup);
  zivu::SnapshotRemoveRequest removal;
  removal.set_snapshotid(found.containers(0).snapshotid());
  EXPECT_EQ(
      cluster.Execute<zivu::SnapshotRemoveResponse>(zivu::SnapshotRemoveProc, removal).status(), 0);
  EXPECT_FALSE(cluster.Exists(path));
  EXPECT_EQ(cluster.Get("/vol/dir/file"), "new");
}

// A removal unmounts the volume, so a later one of its name is found only where it is mounted.
TEST(Namespace, AVolumesRemovalTakesItsMountPoint) {
  MiniCluster cluster;
  cluster.CreateVolume("vol", "/one/vol");
  cluster.Put("/one/vol/old", "");
  cluster.RemoveVolume("vol");
  EXPECT_THAT(cluster.List("/one"), ElementsAre());

  cluster.CreateVolume("vol", "/two/vol");
  cluster.Put("/two/vol/new", "");
  EXPECT_FALSE(cluster.Exists("/one/vol"));
  // "old" is absent: the new volume shares the name, not the contents, of the removed one.
  EXPECT_THAT(cluster.List("/two/vol"), ElementsAre("new"));
}

// A name outside the namespaces is refused, whatever its caller may do, and "ace" is stored only
// while the cluster's feature for it is on; the other names do not depend on the feature.
TEST(Namespace, ExtendedAttributeNamesAndTheAceFeature) {
  MiniCluster cluster;
  const FidMsg file = cluster.Put("/f", "f");
  const auto set = [&](const std::string& name) {
    SetXAttrRequest request;
    *request.mutable_node() = file;
    request.set_name(name);
    request.set_value("v");
    *request.mutable_creds() = User(0);
    return cluster.Execute<SetXAttrResponse>(SetXAttrProc, request).status();
  };
  const auto get = [&](const std::string& name) {
    GetXAttrRequest request;
    *request.mutable_node() = file;
    request.set_name(name);
    *request.mutable_creds() = User(0);
    return cluster.Execute<GetXAttrResponse>(GetXAttrProc, request).status();
  };
  // A prefix needs its dot and something behind it, and case matters. Reading a refused name gives
  // the same EINVAL as writing it.
  const struct {
    const char* name;
    int err;
  } kNames[] = {{"user.a", 0},   {"trusted.a", 0},   {"system.a", 0},     {"security.a", 0},
                {"raw.a", 0},    {"ace", 0},         {"nothing", EINVAL}, {"user.", EINVAL},
                {"ACE", EINVAL}, {"users.a", EINVAL}};
  for (const auto& c : kNames) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(set(c.name), c.err);
    EXPECT_EQ(get(c.name), c.err);
  }
  cluster.SetFeature("fsrv.feature.fileace.support", false);
  EXPECT_EQ(set("ace"), ENOSYS);
  EXPECT_EQ(set("user.b"), 0);
  EXPECT_EQ(get("ace"), 0);  // What was stored stays readable.
  cluster.SetFeature("fsrv.feature.fileace.support", true);
  EXPECT_EQ(set("ace"), 0);
}

}  // namespace
}  // namespace vekt::fs
