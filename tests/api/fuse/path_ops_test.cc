/*
 * Checks the path calls and open streams of a daemon's handle against a MiniCluster. The fixture
 * connects one handle and names one user as its caller. The tests act through the handle, then ask
 * the cluster itself for bytes and attributes, which tells what was stored from what only the
 * handle's caches or buffers hold. One test repeats a random run of operations on a local
 * directory and compares both trees. The others use fixed cases for permissions, open streams,
 * error returns and changes made without the handle.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vekt/fuse_paths.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/api/fuse/fuse_fixture.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs {
namespace {

// Neither root nor 1, the owner given to the foreign file below, so the three cannot be mistaken
// for each other.
constexpr uid_t kCaller = 1234;

// A daemon's handle, acting for one caller.
class FusePaths : public testing::Test {
 protected:
  // The order matters: connecting fills `fs`, and only then can the caller be named on it.
  void SetUp() override {
    init_params_t params = {};
    params.ra_sessions = 4;
    ASSERT_EQ(fuseInit(nullptr, &params), 0);
    ASSERT_EQ(fuseConnectCluster(cluster.name().c_str(), &fs, nullptr), 0);
    ASSERT_EQ(fusePopulateUserInfo(fs, kCaller, kCaller, 0), 0);
  }
  // The body runs before the members are destroyed, so the handle disconnects while `cluster`
  // still exists.
  ~FusePaths() override { EXPECT_EQ(hdfsDisconnect(fs), 0); }

  // The group gets the owner's number, so Attrs(0644, 1) makes a file to which kCaller is neither
  // owner nor group, and which it may only read.
  static SetattrMsg Attrs(uint32_t mode, uint32_t uid = kCaller) {
    SetattrMsg attrs;
    attrs.set_mode(mode);
    attrs.set_uid(uid);
    attrs.set_gid(uid);
    return attrs;
  }

  // Reads at the offset reached so far until a read gives nothing. With full reads, 120000 bytes
  // take reads at 0, 50000 and 100000, and one at 120000 ends the loop. A failed read ends it too,
  // and shows as short data once the caller compares.
  std::string ReadAll(const std::string& path, int dora = 1) {
    hdfsFile file = fuseOpenFile(fs, path.c_str(), O_RDONLY, 0, 0);
    EXPECT_NE(file, nullptr) << path << " " << errno;
    if (file == nullptr) return {};
    std::string data;
    char buffer[50000];
    for (tSize n; (n = fuseRead(fs, file, buffer, sizeof(buffer), data.size(), dora, 0)) > 0;) {
      data.append(buffer, n);
    }
    EXPECT_EQ(fuseCloseFile(fs, file), 0);
    return data;
  }

  // Writes `data` at `offset` of the file, which it creates if need be.
  int Write(const std::string& path, uint64_t offset, const std::string& data) {
    // Without O_TRUNC an existing file keeps its bytes outside the range written, as with the
    // plain open and pwrite on the local side.
    hdfsFile file = fuseCreateFile(fs, path.c_str(), O_WRONLY, 022, 0644);
    if (file == nullptr) return errno;
    const tSize n = fuseWrite(fs, file, data.data(), data.size(), offset);
    EXPECT_EQ(n, static_cast<tSize>(data.size()));
    // Data may still be buffered after fuseWrite, so the result of the close decides whether the
    // write succeeded.
    return fuseCloseFile(fs, file) == 0 ? 0 : errno;
  }

  MiniCluster cluster;
  hdfsFS fs = nullptr;
};

// Draws one number from the shared generator per byte, so another size also changes all later
// choices of the run.
std::string Bytes(std::mt19937& random, size_t size) {
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(random());
  return data;
}

// The same seeded run of operations on the cluster and on a local directory leaves the same tree.
TEST_F(FusePaths, ARandomRunMatchesALocalDirectory) {
  // Local modes must come out exactly as passed, because they are compared with what the cluster
  // stores.
  umask(0);
  SetattrMsg small = Attrs(0777);
  small.set_chunksize(64 << 10);  // So that data crosses chunks.
  cluster.MakeDir("/m", small);
  const std::string local = std::string(getenv("VEKT_HOME")) + "/local";
  ASSERT_EQ(mkdir(local.c_str(), 0777), 0);

  // The trace names the seed, so that a failing run can be repeated.
  const uint64_t seed = testing::UnitTest::GetInstance()->random_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(static_cast<uint32_t>(seed));
  // Names are relative to both roots. `files` holds regular files only, since cutting and renaming
  // pick from it; links, fifos and devices never enter it.
  std::vector<std::string> files, dirs = {""};
  std::map<std::string, dev_t> devices;  // Local devices cannot be made here.
  int made = 0;
  const auto pick = [&](const std::vector<std::string>& from) {
    return from[random() % from.size()];
  };
  // The counter never repeats, so a new name cannot collide with an old one and each creation is
  // expected to succeed.
  const auto fresh = [&] { return pick(dirs) + "/n" + std::to_string(made++); };

  for (int step = 0; step < 80; ++step) {
    const unsigned op = random() % 8;
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op));
    // Three of the eight values write. While there are no files any value does, so the branches
    // that pick a file always find one.
    if (op <= 2 || files.empty()) {  // Write somewhere in a new or existing file.
      const bool existing = !files.empty() && random() % 2 == 0;
      const std::string name = existing ? pick(files) : fresh();
      const std::string data = Bytes(random, random() % 150000);
      // An offset past the end leaves a hole, which must read back alike on both sides. The
      // furthest end is 99999 + 149999 = 249998, in the fourth chunk of 64 KiB.
      const uint64_t offset = random() % 100000;
      ASSERT_EQ(Write("/m" + name, offset, data), 0) << name;
      const int fd = open((local + name).c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_EQ(pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)),
                static_cast<ssize_t>(data.size()));
      close(fd);
      if (!existing) files.push_back(name);
    } else if (op == 3) {  // Cut a file shorter.
      const std::string name = pick(files);
      struct stat st = {};
      ASSERT_EQ(lstat((local + name).c_str(), &st), 0);
      // The remainder is always below the old size, so the file does shrink; an empty one stays at
      // 0, which also avoids a division by zero.
      const off_t size = st.st_size == 0 ? 0 : static_cast<off_t>(random() % st.st_size);
      ASSERT_EQ(fuseTruncate(fs, ("/m" + name).c_str(), size), 0) << name;
      ASSERT_EQ(truncate((local + name).c_str(), size), 0);
    } else if (op == 4) {
      const std::string name = fresh();
      // The handle is given mode and umask apart, the local call their result: 0777 without 027 is
      // 0750. The fifo below does the same with 0666, 022 and 0644.
      ASSERT_EQ(fuseCreateDirectory(fs, ("/m" + name).c_str(), 027, 0777), 0) << name;
      ASSERT_EQ(mkdir((local + name).c_str(), 0750), 0);
      dirs.push_back(name);
    } else if (op == 5) {
      const std::string name = fresh(), target = "t" + std::to_string(random() % 1000);
      ASSERT_EQ(fuseCreateSymlink(fs, target.c_str(), ("/m" + name).c_str(), 022), 0) << name;
      ASSERT_EQ(symlink(target.c_str(), (local + name).c_str()), 0);
    } else if (op == 6) {
      const std::string name = fresh();
      if (random() % 2 == 0) {
        ASSERT_EQ(fuseCreateDevice(fs, ("/m" + name).c_str(), 022, S_IFIFO | 0666, 0), 0);
        ASSERT_EQ(mkfifo((local + name).c_str(), 0644), 0);
      } else {
        // Only the cluster gets the device, so the walk of the local tree will not meet it; the
        // map keeps what to expect.
        const dev_t dev = makedev(random() % 300, random() % 300);
        ASSERT_EQ(fuseCreateDevice(fs, ("/m" + name).c_str(), 0, S_IFCHR | 0600, dev), 0);
        devices[name] = dev;
      }
    } else {  // Rename a file to a new name, maybe in another directory.
      const size_t index = random() % files.size();
      const std::string to = fresh();
      ASSERT_EQ(fuseRename(fs, ("/m" + files[index]).c_str(), ("/m" + to).c_str()), 0);
      ASSERT_EQ(rename((local + files[index]).c_str(), (local + to).c_str()), 0);
      // Later steps must use the new name, as the old one is gone from both trees.
      files[index] = to;
    }
  }

  // Counts the entries checked, first those of the local tree and then the devices, to be held
  // against a full listing of the cluster.
  size_t compared = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(local)) {
    const std::string name = entry.path().string().substr(local.size());
    SCOPED_TRACE(name);
    struct stat st = {};
    ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
    FuseFileAttr attr = {};
    ASSERT_EQ(fuseGetAttr(fs, ("/m" + name).c_str(), &attr), 0);
    EXPECT_EQ(attr.stbuf.st_mode, st.st_mode);
    // Sizes are compared for regular files only, and owners for all but directories. The plain
    // EXPECT_TRUE keeps a mismatch from printing the whole contents.
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(attr.stbuf.st_size, st.st_size);
      EXPECT_TRUE(ReadAll("/m" + name) == test::GetFile(entry.path()));
    } else if (S_ISLNK(st.st_mode)) {
      char text[64] = {};
      ASSERT_EQ(fuseReadLink(fs, ("/m" + name).c_str(), text, sizeof(text)), 0);
      EXPECT_EQ(std::string(text), std::filesystem::read_symlink(entry.path()).string());
    }
    if (!S_ISDIR(st.st_mode)) {
      EXPECT_EQ(cluster.Stat("/m" + name).attr.uid(), kCaller);
    }
    ++compared;
  }
  for (const auto& [name, dev] : devices) {
    FuseFileAttr attr = {};
    ASSERT_EQ(fuseGetAttr(fs, ("/m" + name).c_str(), &attr), 0);
    EXPECT_EQ(attr.stbuf.st_mode, S_IFCHR | 0600);
    EXPECT_EQ(attr.stbuf.st_rdev, dev);
    ++compared;
  }
  // Nothing more on the cluster than there.
  size_t listed = 0;
  // Walks the cluster's tree with a stack of directories, counting each child once. As every
  // expected name was found above, equal counts mean that there are no others.
  std::vector<std::string> pending = {"/m"};
  while (!pending.empty()) {
    const std::string dir = pending.back();
    pending.pop_back();
    for (const std::string& child : cluster.List(dir)) {
      ++listed;
      if (cluster.Stat(dir + "/" + child).attr.type() == FTDirectory) {
        pending.push_back(dir + "/" + child);
      }
    }
  }
  EXPECT_EQ(listed, compared);
  // Keeps a run that made next to nothing from passing.
  EXPECT_GT(compared, 20u);
}

TEST_F(FusePaths, AnOpenChecksTheCallerBeforeItCutsAFile) {
  cluster.Put("/theirs", "keep me", Attrs(0644, 1));
  cluster.Put("/mine", "cut me", Attrs(0644));
  cluster.Put("/readonly", "stays", Attrs(0644));
  // `err` is 0 where the open must succeed, and `after` is the content expected either way. The
  // rows share files, so each row on /theirs also relies on those before it having left the file
  // whole.
  const struct {
    const char* path;
    int flags;
    uint8_t create;
    int err;
    const char* after;
  } cases[] = {
      {"/theirs", O_WRONLY | O_TRUNC, 0, EACCES, "keep me"},
      {"/theirs", O_RDWR | O_TRUNC, 1, EACCES, "keep me"},  // Created earlier by another.
      {"/theirs", O_WRONLY, 1, EACCES, "keep me"},
      {"/theirs", O_RDONLY, 1, 0, "keep me"},
      {"/theirs", O_RDWR | O_EXCL, 1, EEXIST, "keep me"},
      {"/theirs", 3, 0, EINVAL, "keep me"},
      {"/readonly", O_RDONLY | O_TRUNC, 0, 0, "stays"},
      {"/mine", O_WRONLY | O_TRUNC, 1, 0, ""},
  };
  // The content is checked after failed opens too: a file cut before its permissions were checked
  // would give the right error and still be empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.flags));
    errno = 0;
    hdfsFile file = fuseOpenFile(fs, c.path, c.flags, 0644, c.create);
    EXPECT_EQ(file == nullptr ? errno : 0, c.err);
    if (file != nullptr) {
      EXPECT_EQ(fuseCloseFile(fs, file), 0);
    }
    EXPECT_EQ(cluster.Get(c.path), c.after);
  }
  // A truncation that the server refuses fails the open.
  cluster.Put("/refused", "whole", Attrs(0644));
  // Both procedures fail once, so the truncation meets EPERM whichever of them it uses. ClearRules
  // then drops a rule that was not used up.
  cluster.On(SetattrProc).Once().Fail(EPERM);
  cluster.On(SetattrSUProc).Once().Fail(EPERM);
  errno = 0;
  EXPECT_EQ(fuseOpenFile(fs, "/refused", O_WRONLY | O_TRUNC, 0644, 0), nullptr);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(cluster.Get("/refused"), "whole");
  cluster.ClearRules();
  EXPECT_EQ(fuseOpenFile(nullptr, "/mine", O_RDONLY, 0, 0), nullptr);
  EXPECT_EQ(fuseOpenFile(fs, "", O_RDONLY, 0, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(fuseOpenFile(fs, "/missing", O_RDONLY, 0, 0), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

// Takes one file through a direct, an appending and a read-only stream in turn; each part relies
// on the content the previous one left.
TEST_F(FusePaths, OpenFilesReadWriteAndKnowTheirSize) {
  cluster.Put("/f", "0123456789");
  hdfsFile direct = fuseOpenFile(fs, "/f", O_RDWR | O_DIRECT, 0, 0);
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ(fuseWrite(fs, direct, "AB", 2, 3), 2);
  EXPECT_EQ(cluster.Get("/f"), "012AB56789") << "written at once";
  char buffer[16] = {};
  // Neither asked to bypass the cache, yet the stream has none.
  EXPECT_EQ(fuseRead(fs, direct, buffer, sizeof(buffer), 2, 0, 0), 8);
  EXPECT_EQ(std::string(buffer, 8), "2AB56789");
  EXPECT_EQ(fuseCloseFile(fs, direct), 0);

  // The file has 10 bytes here, so the three written at 10 make 13, though they may not have
  // reached the cluster yet.
  hdfsFile file = fuseOpenFile(fs, "/f", O_RDWR | O_APPEND, 0, 0);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(fuseWrite(fs, file, "xyz", 3, 10), 3);
  EXPECT_EQ(fuseGetFileSize(fs, file), 13u) << "with what is buffered";
  uint64_t size = 0;
  EXPECT_EQ(fuseSetFileSize(fs, file, 5, &size), 0);
  EXPECT_EQ(size, 13u) << "never lowered";
  // Raises only the size the stream knows: after the flush the cluster still has 13 bytes, not 20.
  EXPECT_EQ(fuseSetFileSize(fs, file, 20, &size), 0);
  EXPECT_EQ(size, 20u);
  EXPECT_EQ(fuseFlushBuffers(fs, file), 0);
  EXPECT_EQ(cluster.Get("/f"), "012AB56789xyz");
  // The bytes must be the same with either of the last two arguments set: first 0 and 1, then 1
  // and 0.
  for (const int dora : {0, 1}) {
    EXPECT_EQ(fuseRead(fs, file, buffer, 3, 10, dora, 1 - dora), 3);
    EXPECT_EQ(std::string(buffer, 3), "xyz");
  }
  EXPECT_EQ(fuseRead(fs, file, buffer, 0, 0, 0, 0), 0);
  // 2^31 is one more than the signed 32-bit tSize can return. The buffer has 16 bytes, so the call
  // must refuse before it touches it.
  EXPECT_EQ(fuseRead(fs, file, buffer, size_t{1} << 31, 0, 0, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(fuseWrite(fs, file, buffer, size_t{1} << 31, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(fuseRead(fs, file, nullptr, 3, 0, 0, 0), -1);
  EXPECT_EQ(fuseSetPrimary(fs, file, 0), 0);
  EXPECT_EQ(fuseSetPrimary(fs, nullptr, 0), -1);

  // A stream whose inode was taken away can only be closed.
  FuseFid fid = ToFuse(cluster.Stat("/f").fid);
  ASSERT_EQ(invalidate_inode(fs, &fid, true), 0);
  errno = 0;
  // The flush returns the error number itself as well as setting errno, where the reads and writes
  // above return -1.
  EXPECT_EQ(fuseFlushBuffers(fs, file), EBADF);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(fuseCloseFile(fs, file), 0);
  EXPECT_EQ(fuseCloseFile(fs, nullptr), -1);

  hdfsFile reader = fuseOpenFile(fs, "/f", O_RDONLY, 0, 0);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(fuseWrite(fs, reader, "no", 2, 0), -1);
  EXPECT_EQ(fuseFlushBuffers(fs, reader), 0) << "nothing to send";
  EXPECT_EQ(fuseGetFileSize(nullptr, reader), UINT64_MAX);
  EXPECT_EQ(fuseCloseFile(fs, reader), 0);
}

// Two styles of failure are pinned here: some calls return the error number, as fuseRename does
// with ENOENT, while fuseGetAttr returns -1 and leaves the reason in errno. Bad arguments give -1
// in both.
TEST_F(FusePaths, NamesLinksAndTimes) {
  cluster.Put("/f", "data", Attrs(0644));
  ASSERT_EQ(fuseCreateSymlink(fs, "abcdef", "/links/l", 022), 0) << "with its parent";
  // Filled with question marks so that the terminator must come from the call: four bytes hold
  // "abc" and the zero.
  char text[4] = {'?', '?', '?', '?'};
  EXPECT_EQ(fuseReadLink(fs, "/links/l", text, sizeof(text)), 0);
  EXPECT_STREQ(text, "abc");
  EXPECT_EQ(fuseReadLink(fs, "/f", text, sizeof(text)), EINVAL) << "not a link";
  EXPECT_EQ(fuseReadLink(fs, "/links/l", text, 0), -1);
  EXPECT_EQ(fuseCreateSymlink(fs, "", "/links/m", 022), -1);

  FuseFileAttr attr = {};
  ASSERT_EQ(fuseGetAttr(fs, "/links/l", &attr), 0);
  EXPECT_TRUE(S_ISLNK(attr.stbuf.st_mode));
  EXPECT_EQ(fuseGetAttr(fs, "/missing", &attr), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(fuseGetAttr(fs, "/f", nullptr), -1);
  EXPECT_EQ(errno, EINVAL);

  // The times passed are 1 and 2 seconds, so only the cluster's clock, moved on by 100, can
  // satisfy the check.
  const uint64_t before = cluster.Stat("/f").attr.mtime().sec();
  cluster.AdvanceTime(100);
  const struct timespec ignored[2] = {{1, 0}, {2, 0}};
  ASSERT_EQ(fuseUtimens(fs, "/f", ignored), 0);
  EXPECT_GE(cluster.Stat("/f").attr.mtime().sec(), before + 100);

  EXPECT_EQ(fuseChown(fs, "/f", -1, static_cast<int>(kCaller)), 0);
  EXPECT_EQ(fuseRename(fs, "/missing", "/other"), ENOENT);
  EXPECT_EQ(fuseTruncate(fs, "/f", -1), -1);
  EXPECT_EQ(fuseCreateDevice(fs, "/f", 0, S_IFCHR | 0600, makedev(1, 3)), EEXIST);
  EXPECT_EQ(errno, EEXIST);
}

// Changes made by another road: the caches forget what they knew.
TEST_F(FusePaths, SecondaryCallsMakeTheCachesForget) {
  const FidMsg dir = cluster.MakeDir("/d", Attrs(0777));
  cluster.Put("/d/a", "moved");
  FuseFileAttr attr = {};
  // Brings the old name into the handle's caches; without this there would be nothing to forget.
  ASSERT_EQ(fuseGetAttr(fs, "/d/a", &attr), 0);
  RenameRequest move;
  *move.mutable_srcparent() = dir;
  *move.mutable_dstparent() = dir;
  move.set_srcname("a");
  move.set_dstname("b");
  // Goes straight to the cluster, so the handle learns of the rename only from the secondary call
  // that follows.
  ASSERT_EQ(cluster.Execute<RenameResponse>(RenameProc, move).status(), 0);
  ASSERT_EQ(fuseRenameSecondary(fs, "/d/a", "/d/b"), 0);
  EXPECT_EQ(fuseGetAttr(fs, "/d/a", &attr), -1) << "the old name is forgotten";
  EXPECT_EQ(fuseGetAttr(fs, "/d/b", &attr), 0);
  EXPECT_EQ(fuseRenameSecondary(fs, "/nowhere/a", "/d/b"), -1);

  // The same fid serves the refused call and then the one that succeeds, after which the test no
  // longer touches it.
  void* fid = fuseGetFid(fs, "/d/b");
  ASSERT_NE(fid, nullptr);
  hdfsFile open = fuseOpenFile(fs, "/d/b", O_RDONLY, 0, 0);
  ASSERT_NE(open, nullptr);
  cluster.Remove("/d/b");
  EXPECT_EQ(fuseUnlinkSecondary(fs, "/nowhere/b", fid, 1), -1) << "the fid stays the caller's";
  ASSERT_EQ(fuseUnlinkSecondary(fs, "/d/b", fid, 1), 0);
  EXPECT_EQ(fuseGetAttr(fs, "/d/b", &attr), -1);
  // The stream was open when its file was removed, and must still close without an error.
  EXPECT_EQ(fuseCloseFile(fs, open), 0);
  EXPECT_EQ(fuseGetFid(fs, "/d/b"), nullptr);
  EXPECT_EQ(errno, ENOENT);

  cluster.Put("/d/t", "0123456789");
  void* cut = fuseGetFid(fs, "/d/t");
  ASSERT_NE(cut, nullptr);
  hdfsFile file = fuseOpenFile(fs, "/d/t", O_RDWR, 0, 0);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(fuseWrite(fs, file, "buffered", 8, 10), 8);
  // The call cuts only what the handle knows. The stream's size becomes 4, while the cluster keeps
  // all 18 bytes, 10 stored before and 8 from the buffer, because nobody truncated the file there.
  EXPECT_EQ(fuseTruncateSecondary(fs, "/d/t", cut, 4, 1), 0);
  EXPECT_EQ(fuseGetFileSize(fs, file), 4u);
  EXPECT_EQ(cluster.Get("/d/t"), "0123456789buffered") << "what was buffered went out first";
  EXPECT_EQ(fuseCloseFile(fs, file), 0);
  EXPECT_EQ(fuseTruncateSecondary(fs, "/d/t", nullptr, 4, 1), -1);
}

}  // namespace
}  // namespace vekt::fs
