// Links, owners, fids and handles: the entries that change the namespace or name what it holds.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <unistd.h>
#include <vekt/hdfs.h>
#include <vekt/hdfs_extensions.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "minicluster/fixture/mini_cluster.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/threads.h"

namespace vekt::fs {
namespace {

bool SameFid(const FidMsg& a, const FidMsg& b) {
  return a.cid() == b.cid() && a.cinum() == b.cinum() && a.uniq() == b.uniq();
}

class Names : public testing::Test {
 protected:
  Names() {
    EXPECT_NE(fs, nullptr);
    cluster.MakeDir("/w");
    EXPECT_EQ(hdfsSetWorkingDirectory(fs, "/w"), 0);
  }
  ~Names() override { EXPECT_EQ(hdfsDisconnect(fs), 0); }

  MiniCluster cluster;
  hdfsFS fs = hdfsConnect("default", 0);
};

TEST_F(Names, AHardLinkIsASecondNameOfTheSameFile) {
  const FidMsg file = cluster.Put("/f", "data");
  cluster.MakeDir("/d");
  cluster.Put("/plain", "p");
  const struct {
    const char *from, *to;
    int err;
    const char* made;  // Where the new name appears.
  } kCases[] = {
      {"/f", "/g", 0, "/g"},
      {"/f", "/g", EEXIST, nullptr},
      {"/f", "h", 0, "/w/h"},  // Relative to the working directory.
      {"/d", "/dl", EISDIR, nullptr},
      {"/missing", "/m", ENOENT, nullptr},
      {"/f", "/plain/x", ENOTDIR, nullptr},
      {"/f", "/nowhere/x", ENOENT, nullptr},
      {nullptr, "/n", EINVAL, nullptr},
      {"/f", nullptr, EINVAL, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.from != nullptr ? c.from : "(null)") + " -> " +
                 (c.to != nullptr ? c.to : "(null)"));
    errno = 0;
    EXPECT_EQ(hdfsCreateHardlink(fs, c.from, c.to), c.err == 0 ? 0 : -1);
    EXPECT_EQ(errno, c.err);
    if (c.made != nullptr) {
      EXPECT_TRUE(SameFid(cluster.Stat(c.made).fid, file));
      EXPECT_EQ(cluster.Get(c.made), "data");
    }
  }
  EXPECT_FALSE(cluster.Exists("/dl"));
  EXPECT_EQ(cluster.Get("/plain"), "p");

  // Either name reaches the same bytes, and the file outlives the removal of one of them.
  hdfsFile out = hdfsOpenFile(fs, "/g", O_WRONLY, 0, 0, 0);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(hdfsWrite(fs, out, "linked", 6), 6);
  ASSERT_EQ(hdfsCloseFile(fs, out), 0);
  EXPECT_EQ(cluster.Get("/f"), "linked");
  ASSERT_EQ(hdfsDelete(fs, "/f", 0), 0);
  EXPECT_FALSE(cluster.Exists("/f"));
  EXPECT_EQ(cluster.Get("/g"), "linked");
}

// The cached answer may be old; the uncached one asks the server for the name.
TEST_F(Names, AnUncachedExistsSeesARemovalBehindTheClient) {
  cluster.Put("/gone", "x");
  ASSERT_EQ(hdfsExists(fs, "/gone"), 0);
  const auto nameLookups = [&] {
    int lookups = 0;
    for (const auto& call : cluster.Calls()) lookups += call.Is(PathWalkPlusProc) ? 1 : 0;
    return lookups;
  };
  cluster.ClearCalls();
  ASSERT_EQ(hdfsExists(fs, "/gone"), 0);
  EXPECT_EQ(nameLookups(), 0) << "a warm exists answers from its cache";
  cluster.ClearCalls();
  ASSERT_EQ(hdfsExists2(fs, "/gone"), 0);
  EXPECT_GE(nameLookups(), 1) << "an uncached exists looks the name up";
  cluster.Remove("/gone");
  errno = 0;
  EXPECT_EQ(hdfsExists2(fs, "/gone"), -1);
  EXPECT_EQ(errno, ENOENT);
  cluster.Put("/back", "y");
  EXPECT_EQ(hdfsExists2(fs, "/back"), 0);
  EXPECT_EQ(hdfsExists2(fs, "back"), -1) << "relative to the working directory /w";
}

TEST_F(Names, MakingADirectoryMakesItsParentsAndReportsTheNameSize) {
  tSize nameSize = -7;
  ASSERT_EQ(hdfsCreateDirectory2(fs, "/a/b/c", &nameSize), 0);
  EXPECT_GE(nameSize, 0);
  for (const char* path : {"/a", "/a/b", "/a/b/c"}) {
    EXPECT_EQ(cluster.Stat(path).attr.type(), FTDirectory) << path;
  }
  EXPECT_EQ(hdfsCreateDirectory2(fs, "rel/x", nullptr), 0);
  EXPECT_EQ(cluster.Stat("/w/rel/x").attr.type(), FTDirectory);
  cluster.Put("/file", "f");
  errno = 0;
  EXPECT_EQ(hdfsCreateDirectory2(fs, "/file/sub", nullptr), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(cluster.Get("/file"), "f");
}

TEST_F(Names, OwnersChangeByNameOrByNumber) {
  cluster.Put("/o", "x");
  const auto owner = [&] {
    const AttrMsg attr = cluster.Stat("/o").attr;
    return std::pair<uint32_t, uint32_t>(attr.uid(), attr.gid());
  };
  const std::pair<uint32_t, uint32_t> start = owner();
  const struct {
    const char* what;
    std::function<int()> call;
    int err;
    std::pair<uint32_t, uint32_t> after;
  } kCases[] = {
      {"uid only", [&] { return hdfsChown2(fs, "/o", 1000, -1); }, 0, {1000, start.second}},
      {"both", [&] { return hdfsChown2(fs, "/o", 1001, 1002); }, 0, {1001, 1002}},
      {"neither", [&] { return hdfsChown2(fs, "/o", -1, -1); }, EINVAL, {1001, 1002}},
      {"user by name", [&] { return hdfsChown(fs, "/o", "daemon", nullptr); }, 0, {1, 1002}},
      {"group by name", [&] { return hdfsChown(fs, "/o", nullptr, "root"); }, 0, {1, 0}},
      {"no names", [&] { return hdfsChown(fs, "/o", nullptr, nullptr); }, EINVAL, {1, 0}},
      {"unknown user",
       [&] { return hdfsChown(fs, "/o", "no-such-user-here", nullptr); },
       EINVAL,
       {1, 0}},
      {"missing file", [&] { return hdfsChown2(fs, "/none", 5, 5); }, ENOENT, {1, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(c.call(), c.err == 0 ? 0 : -1);
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(owner(), c.after);
  }
}

TEST_F(Names, TimesChangeOnlyWhereGiven) {
  cluster.Put("/t", "x");
  const AttrMsg before = cluster.Stat("/t").attr;
  ASSERT_EQ(hdfsUtimeMillis(fs, "/t", 0, 5'000'000), 0);
  AttrMsg after = cluster.Stat("/t").attr;
  EXPECT_EQ(after.atime().sec(), 5000u);
  EXPECT_EQ(after.mtime().sec(), before.mtime().sec());
  ASSERT_EQ(hdfsUtime(fs, "/t", 7000, 0), 0);
  after = cluster.Stat("/t").attr;
  EXPECT_EQ(after.mtime().sec(), 7000u);
  EXPECT_EQ(after.atime().sec(), 5000u);
  errno = 0;
  EXPECT_EQ(hdfsUtime(fs, "/t", 0, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

// Seconds travel in 32 unsigned bits: a time outside them is refused, never stored as another.
TEST_F(Names, TimesTheWireCannotHoldAreRefused) {
  cluster.Put("/t", "x");
  const AttrMsg before = cluster.Stat("/t").attr;
  const struct {
    const char* name;
    std::function<int()> call;
  } kCases[] = {
      {"2^32 s", [&] { return hdfsUtime(fs, "/t", tTime{1} << 32, tTime{1} << 32); }},
      {"before the epoch", [&] { return hdfsUtime(fs, "/t", -1, 0); }},
      {"an atime in 9999", [&] { return hdfsUtime(fs, "/t", 0, 253402300799); }},
      {"2^32 s in ms", [&] { return hdfsUtimeMillis(fs, "/t", (uint64_t{1} << 32) * 1000, 0); }},
      {"a wrapping product", [&] { return hdfsUtime(fs, "/t", INT64_MIN / 1000 * 1000, 0); }},
  };
  for (const auto& c : kCases) {
    errno = 0;
    EXPECT_EQ(c.call(), -1) << c.name;
    EXPECT_EQ(errno, EINVAL) << c.name;
    const AttrMsg after = cluster.Stat("/t").attr;
    EXPECT_EQ(after.mtime().sec(), before.mtime().sec()) << c.name;
    EXPECT_EQ(after.atime().sec(), before.atime().sec()) << c.name;
  }
  ASSERT_EQ(hdfsUtime(fs, "/t", UINT32_MAX, 0), 0);
  EXPECT_EQ(cluster.Stat("/t").attr.mtime().sec(), UINT32_MAX);
}

// A fid names its file; a text that is not three numbers is refused before the handle is
// looked at, and a lookup's failure is the result, with errno left alone.
TEST_F(Names, AFidInTextNamesItsFile) {
  const FidMsg fid = cluster.Put("/w/by-fid", "x");
  char path[4097] = {};
  const std::string text = std::to_string(fid.cid()) + "." + std::to_string(fid.cinum()) + "." +
                           std::to_string(fid.uniq());
  ASSERT_EQ(hdfsGetPathFromFidStr(fs, const_cast<char*>(text.c_str()), path), 0);
  EXPECT_THAT(path, testing::EndsWith("/w/by-fid"));

  for (const char* bad : {"1.2", "", "a.b.c", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(bad != nullptr ? bad : "(null)");
    errno = 0;
    EXPECT_EQ(hdfsGetPathFromFidStr(nullptr, const_cast<char*>(bad), path), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  const std::string missing = std::to_string(fid.cid()) + "." + std::to_string(fid.cinum() + 1000) +
                              "." + std::to_string(7);
  errno = 42;
  const int err = hdfsGetPathFromFidStr(fs, const_cast<char*>(missing.c_str()), path);
  EXPECT_GT(err, 0);
  EXPECT_EQ(errno, 42);
}

TEST_F(Names, CopiesMovesAndReplicationAreRefused) {
  cluster.Put("/c", "x");
  errno = 0;
  EXPECT_EQ(hdfsCopy(fs, "/c", fs, "/c2"), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  errno = 0;
  EXPECT_EQ(hdfsMove(fs, "/c", fs, "/c3"), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  errno = 0;
  EXPECT_EQ(hdfsSetReplication(fs, "/c", 3), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(cluster.List("/"), (std::vector<std::string>{"c", "w"}));
}

TEST_F(Names, TheClusterReportsItsCapacityAndUse) {
  const tOffset capacity = hdfsGetCapacity(fs);
  const tOffset used = hdfsGetUsed(fs);
  EXPECT_GT(capacity, 0);
  EXPECT_GE(used, 0);
  EXPECT_LE(used, capacity);
  EXPECT_EQ(hdfsGetCapacity(nullptr), -1);

  // The size of the container that holds a path's metadata; none for a path that is not there.
  cluster.Put("/sized", "x");
  EXPECT_GT(hdfsGetNameContainerSizeBytes(fs, "/sized"), 0);
  EXPECT_EQ(hdfsGetNameContainerSizeBytes(fs, "/absent"), 0);
  errno = 0;
  EXPECT_EQ(hdfsGetNameContainerSizeBytes(fs, ""), -1);
  EXPECT_EQ(errno, EINVAL);
}

// Handles of one cluster share a client unless asked not to; each stays usable until its own
// disconnect, whichever others have gone.
TEST(Connecting, EachHandleLastsUntilItsOwnDisconnect) {
  MiniCluster cluster;
  hdfsFS shared[2] = {hdfsConnect("default", 0), hdfsConnect("default", 0)};
  hdfsFS own[2] = {hdfsConnectNewInstance("default", 0), hdfsConnectNewInstance("default", 0)};
  hdfsBuilder* builder = hdfsNewBuilder();
  ASSERT_NE(builder, nullptr);
  hdfsBuilderSetNameNode(builder, "default");
  hdfsBuilderSetForceNewInstance(builder);
  hdfsFS built = hdfsBuilderConnect(builder);
  hdfsFreeBuilder(builder);
  for (hdfsFS fs : {shared[0], shared[1], own[0], own[1], built}) ASSERT_NE(fs, nullptr);

  EXPECT_EQ(hdfsDisconnect(shared[0]), 0);
  EXPECT_EQ(hdfsDisconnect(own[0]), 0);
  int n = 0;
  for (hdfsFS fs : {shared[1], own[1], built}) {
    const std::string path = "/left" + std::to_string(n++);
    EXPECT_EQ(hdfsCreateDirectory(fs, path.c_str()), 0) << path;
    EXPECT_TRUE(cluster.Exists(path));
  }
  for (hdfsFS fs : {shared[1], own[1], built}) EXPECT_EQ(hdfsDisconnect(fs), 0);
  errno = 0;
  EXPECT_EQ(hdfsBuilderConnect(nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(hdfsSetThreads(0), -1);
  EXPECT_EQ(errno, EINVAL);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedMemory = true;
#else
constexpr bool kSanitizedMemory = false;
#endif

// What the process holds: its threads, its descriptors and its resident memory.
struct Held {
  size_t threads = 0, descriptors = 0, residentKiB = 0;
};

Held HeldNow() {
  Held held;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++held.threads;
  }
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++held.descriptors;
  }
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  held.residentKiB = resident * (sysconf(_SC_PAGESIZE) / 1024);
  return held;
}

// Nobody can be handed a new instance's client again: its disconnect ends it, with its threads,
// descriptors and memory, however many a program makes. A handle's file closed before it.
TEST(Connecting, ANewInstanceGivesBackWhatItHeldAtItsDisconnect) {
  MiniCluster cluster;
  cluster.Put("/kept", "data");
  const auto round = [] {
    hdfsFS fs = hdfsConnectNewInstance("default", 0);
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(hdfsExists(fs, "/"), 0);
    hdfsFile file = hdfsOpenFile(fs, "/kept", O_RDONLY, 0, 0, 0);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(hdfsCloseFile(fs, file), 0);
    EXPECT_EQ(hdfsDisconnect(fs), 0);
  };
  for (int i = 0; i < 50; ++i) ASSERT_NO_FATAL_FAILURE(round());
  const Held before = HeldNow();
  constexpr int kRounds = 2000;
  for (int i = 0; i < kRounds; ++i) ASSERT_NO_FATAL_FAILURE(round());
  // A client held a thread of its own and about 2 MiB a round when it was never ended. The last
  // one's threads may still be ending, and the process's own pools may have grown a little under
  // load, by a few threads whatever the rounds.
  Held after;
  EXPECT_TRUE(test::Eventually([&] {
    after = HeldNow();
    return after.threads <= before.threads + 16 && after.descriptors <= before.descriptors + 16;
  })) << after.threads
      << " threads and " << after.descriptors << " descriptors, " << before.threads << " and "
      << before.descriptors << " before";
  // A sanitizer keeps freed memory aside for a while, so only a plain build's memory tells.
  if (!kSanitizedMemory) {
    EXPECT_LE(after.residentKiB, before.residentKiB + 16 * 1024);
  }
  // Shared clients last: a handle of the entry's client after all of that still works.
  hdfsFS shared = hdfsConnect("default", 0);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(hdfsExists(shared, "/kept"), 0);
  EXPECT_EQ(hdfsDisconnect(shared), 0);
}

}  // namespace
}  // namespace vekt::fs
