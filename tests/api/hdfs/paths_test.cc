#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vekt/hdfs.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "minicluster/fixture/mini_cluster.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs {
namespace {

// Every object below `dir`, with what the path functions may change of it.
void Describe(MiniCluster& cluster, const std::string& dir,
              std::map<std::string, std::string>& out) {
  for (const std::string& name : cluster.List(dir)) {
    const std::string path = (dir == "/" ? "" : dir) + "/" + name;
    const AttrMsg attr = cluster.Stat(path).attr;
    std::string& text = out[path];
    text = std::to_string(attr.mode() & 07777);
    // A directory's times change with its entries.
    if (attr.type() == FTDirectory) {
      Describe(cluster, path, out);
    } else {
      text += " " + std::to_string(attr.mtime().sec()) + " " + cluster.Get(path);
    }
  }
}

std::map<std::string, std::string> Tree(MiniCluster& cluster) {
  std::map<std::string, std::string> tree;
  Describe(cluster, "/", tree);
  return tree;
}

// The paths that differ.
std::vector<std::string> Changed(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
  std::vector<std::string> changed;
  for (const auto& [path, text] : before) {
    if (!after.contains(path) || after.at(path) != text) changed.push_back(path);
  }
  for (const auto& [path, text] : after) {
    if (!before.contains(path)) changed.push_back(path);
  }
  return changed;
}

class Paths : public testing::Test {
 protected:
  Paths() {
    EXPECT_NE(fs, nullptr);
    EXPECT_EQ(hdfsSetWorkingDirectory(fs, "/w"), 0);
  }
  ~Paths() override { EXPECT_EQ(hdfsDisconnect(fs), 0); }

  // Decoys of the same name in the working directory and at the root.
  void Plant() {
    for (const char* path : {"/w", "/x", "/d"}) {
      if (cluster.Exists(path)) cluster.Remove(path);
    }
    cluster.Put("/w/x", "wx");
    cluster.Put("/x", "xx");
    cluster.MakeDir("/w/d");
    cluster.MakeDir("/d");
  }

  MiniCluster cluster;
  hdfsFS fs = hdfsConnect("default", 0);
};

TEST_F(Paths, EachFormNamesOneObjectOrNone) {
  const std::string tooLong = "/" + std::string(4100, 'a');
  const std::string tooLongOnceJoined(4093, 'a');  // "/w/" makes it 4096 bytes.
  const struct {
    std::string path;
    const char* named;  // Null: refused with `err`, and nothing changes.
    int err;
  } kForms[] = {
      {"x", "/w/x"},
      {"/x", "/x"},
      {"reduza://c1:7222/x", "/x"},
      {"REDUZA:/x", "/x"},
      {"reduza:x", "/w/x"},
      {"hdfs://nn/x", nullptr, EINVAL},
      {"reduza://[::1]:7222/x", "/x"},
      {"reduza://c1", nullptr, EINVAL},
      {"reduza://[::1/x", nullptr, EINVAL},
      // Read whole, these have no path: what follows '?' or '#' is a query or a fragment.
      {"reduza://c1?q/x", nullptr, EINVAL},
      {"reduza://c1#f/x", nullptr, EINVAL},
      {"reduza://c1?/x", nullptr, EINVAL},
      {"", nullptr, EINVAL},
      {tooLong, nullptr, ENAMETOOLONG},
      {tooLongOnceJoined, nullptr, ENAMETOOLONG},
  };
  // Each changes the file that it names, and returns whether it succeeded.
  const struct {
    const char* name;
    std::function<bool(const char*)> call;
  } kOperations[] = {
      {"chmod", [&](const char* p) { return hdfsChmod(fs, p, 0600) == 0; }},
      {"utime", [&](const char* p) { return hdfsUtime(fs, p, 1000000, 0) == 0; }},
      {"truncate", [&](const char* p) { return hdfsTruncateFile(fs, p, 1) == 1; }},
      {"delete", [&](const char* p) { return hdfsDelete(fs, p, 0) == 0; }},
      {"overwrite",
       [&](const char* p) {
         hdfsFile file = hdfsOpenFile(fs, p, O_WRONLY, 0, 0, 0);
         return file != nullptr && hdfsWrite(fs, file, "new", 3) == 3 &&
                hdfsCloseFile(fs, file) == 0;
       }},
      {"set xattr and read it back",
       [&](const char* p) {
         char value[] = "v", got[4];
         return hdfsSetXattr(fs, p, "user.k", 6, value, 1) == 0 &&
                hdfsGetXattr(fs, p, "user.k", got, sizeof got) == 1 && hdfsExists(fs, p) == 0;
       }},
  };
  for (const auto& operation : kOperations) {
    for (const auto& form : kForms) {
      SCOPED_TRACE(std::string(operation.name) + " " + form.path.substr(0, 30));
      Plant();
      const auto before = Tree(cluster);
      errno = 0;
      const bool done = operation.call(form.path.c_str());
      const int err = errno;
      const auto after = Tree(cluster);
      if (form.named == nullptr) {
        EXPECT_FALSE(done);
        EXPECT_EQ(err, form.err);
        EXPECT_THAT(Changed(before, after), testing::IsEmpty());
      } else if (operation.name[0] == 's') {
        EXPECT_TRUE(done) << err;
        EXPECT_THAT(Changed(before, after), testing::IsEmpty());
      } else {
        EXPECT_TRUE(done) << err;
        EXPECT_THAT(Changed(before, after), testing::ElementsAre(form.named));
      }
    }
  }
}

TEST_F(Paths, ADirectoryMayBeNamedWithATrailingSlash) {
  for (const char* path : {"d/", "/w/d/", "/w/d//", "reduza:///w/d/"}) {
    SCOPED_TRACE(path);
    Plant();
    const auto before = Tree(cluster);
    EXPECT_EQ(hdfsChmod(fs, path, 0700), 0);
    EXPECT_THAT(Changed(before, Tree(cluster)), testing::ElementsAre("/w/d"));
    hdfsFileInfo* info = hdfsGetPathInfo(fs, path);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->mKind, kObjectKindDirectory);
    EXPECT_EQ(info->mPermissions, 0700);
    hdfsFreeFileInfo(info, 1);
    EXPECT_EQ(hdfsDelete(fs, path, 0), 0);
    EXPECT_FALSE(cluster.Exists("/w/d"));
    EXPECT_TRUE(cluster.Exists("/d"));
  }
  errno = 0;
  EXPECT_EQ(hdfsDelete(fs, "/", 1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(cluster.Exists("/w/x"));
}

// A trailing slash says that the path names a directory: after a file, every entry fails as the
// local file system's calls do on a file of its own, and changes nothing; after a directory it
// changes nothing.
TEST_F(Paths, ATrailingSlashAfterAFileIsNotADirectory) {
  const std::string local = test::MakeTempDir();
  const auto open = [&](const char* p, int flags) {
    hdfsFile file = hdfsOpenFile(fs, p, flags, 0, 0, 0);
    return file != nullptr && hdfsCloseFile(fs, file) == 0;
  };
  const struct {
    const char* name;
    bool onDirectory;  // Works on a directory named with a slash as without it.
    std::function<bool(const char*)> call;
    std::function<bool(const std::string&)> oracle;  // The same on a local path.
  } kEntries[] = {
      {"exists", true, [&](const char* p) { return hdfsExists(fs, p) == 0; },
       [](const std::string& p) { return access(p.c_str(), F_OK) == 0; }},
      {"path info", true,
       [&](const char* p) {
         hdfsFileInfo* info = hdfsGetPathInfo(fs, p);
         if (info != nullptr) hdfsFreeFileInfo(info, 1);
         return info != nullptr;
       },
       [](const std::string& p) {
         struct stat status;
         return stat(p.c_str(), &status) == 0;
       }},
      {"read", false, [&](const char* p) { return open(p, O_RDONLY); },
       [](const std::string& p) {
         const int fd = ::open(p.c_str(), O_RDONLY);
         return fd >= 0 && close(fd) == 0;
       }},
      {"append", false, [&](const char* p) { return open(p, O_WRONLY | O_APPEND); },
       [](const std::string& p) {
         const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
         return fd >= 0 && close(fd) == 0;
       }},
      {"overwrite", false, [&](const char* p) { return open(p, O_WRONLY); },
       [](const std::string& p) {
         const int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC);
         return fd >= 0 && close(fd) == 0;
       }},
      {"chmod", true, [&](const char* p) { return hdfsChmod(fs, p, 0600) == 0; },
       [](const std::string& p) { return chmod(p.c_str(), 0600) == 0; }},
      {"utime", true, [&](const char* p) { return hdfsUtime(fs, p, 1000000, 0) == 0; },
       [](const std::string& p) {
         const timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
         return utimensat(AT_FDCWD, p.c_str(), times, 0) == 0;
       }},
      {"truncate", false, [&](const char* p) { return hdfsTruncateFile(fs, p, 1) >= 0; },
       [](const std::string& p) { return truncate(p.c_str(), 1) == 0; }},
      {"rename", false, [&](const char* p) { return hdfsRename(fs, p, "/w/moved") == 0; },
       [&](const std::string& p) { return rename(p.c_str(), (local + "/moved").c_str()) == 0; }},
      {"delete", true, [&](const char* p) { return hdfsDelete(fs, p, 0) == 0; },
       [](const std::string& p) { return remove(p.c_str()) == 0; }},
  };
  for (const auto& entry : kEntries) {
    for (const char* name : {"x", "d"}) {
      const std::string path = std::string("/w/") + name + "/";
      if (name[0] == 'd' && !entry.onDirectory) continue;
      SCOPED_TRACE(std::string(entry.name) + " " + path);
      Plant();
      std::filesystem::remove_all(local + "/moved");
      test::PutFile(local + "/x", "wx");
      std::filesystem::create_directories(local + "/d");
      errno = 0;
      const bool expected = entry.oracle(local + "/" + name + "/");
      const int expectedErr = expected ? 0 : errno;
      const auto before = Tree(cluster);
      errno = 0;
      const bool done = entry.call(path.c_str());
      if (name[0] == 'x') {
        ASSERT_FALSE(expected);
        EXPECT_FALSE(done);
        EXPECT_EQ(errno, expectedErr);
        EXPECT_THAT(Changed(before, Tree(cluster)), testing::IsEmpty());
      } else {
        const int err = errno;
        Plant();
        EXPECT_EQ(done, entry.call("/w/d")) << err;
      }
    }
  }

  // A slash after the directory that a file moves into, or after a file to be made.
  Plant();
  EXPECT_EQ(hdfsRename(fs, "/w/x", "/w/d/"), 0);
  EXPECT_TRUE(cluster.Exists("/w/d/x"));
  EXPECT_EQ(hdfsOpenFile(fs, "/w/new/", O_WRONLY, 0, 0, 0), nullptr);
  EXPECT_FALSE(cluster.Exists("/w/new"));
}

TEST_F(Paths, TheWorkingDirectoryIsOneTextForAllHandles) {
  char buffer[8];
  errno = 0;
  EXPECT_EQ(hdfsGetWorkingDirectory(fs, buffer, 2), nullptr);
  EXPECT_EQ(errno, ERANGE);
  ASSERT_EQ(hdfsGetWorkingDirectory(fs, buffer, sizeof buffer), buffer);
  EXPECT_STREQ(buffer, "/w");

  hdfsFS other = hdfsConnect("default", 0);
  ASSERT_EQ(hdfsSetWorkingDirectory(other, "/w/d"), 0);
  EXPECT_EQ(hdfsCreateDirectory(fs, "e"), 0);
  EXPECT_TRUE(cluster.Exists("/w/d/e"));
  // Readers never see the text half replaced.
  std::thread setter([&] {
    for (int i = 0; i < 2000; ++i) {
      ASSERT_EQ(hdfsSetWorkingDirectory(other, i % 2 == 0 ? "/long/directory/name" : "/s"), 0);
    }
  });
  char seen[64];
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(hdfsGetWorkingDirectory(fs, seen, sizeof seen), seen);
    ASSERT_TRUE(std::string(seen) == "/s" || std::string(seen) == "/long/directory/name" ||
                std::string(seen) == "/w/d")
        << seen;
  }
  setter.join();
  EXPECT_EQ(hdfsDisconnect(other), 0);
}

TEST_F(Paths, ListingAndInfoAgreeWithTheCluster) {
  cluster.Put("/l/a", "12345");
  cluster.MakeDir("/w");
  cluster.MakeDir("/l/b");
  cluster.Symlink("/l/c", "a");
  int count = -1;
  hdfsFileInfo* entries = hdfsListDirectory(fs, "/l", &count);
  ASSERT_EQ(count, 3);
  std::map<std::string, std::pair<char, tOffset>> listed;
  for (int i = 0; i < count; ++i) {
    listed[entries[i].mName] = {static_cast<char>(entries[i].mKind), entries[i].mSize};
  }
  hdfsFreeFileInfo(entries, count);
  const std::map<std::string, std::pair<char, tOffset>> expected = {
      {"/l/a", {'F', 5}}, {"/l/b", {'D', 0}}, {"/l/c", {'F', 1}}};
  EXPECT_EQ(listed["/l/a"], expected.at("/l/a"));
  EXPECT_EQ(listed["/l/b"].first, 'D');
  EXPECT_EQ(listed["/l/c"], expected.at("/l/c"));

  cluster.MakeDir("/empty");
  entries = hdfsListDirectory(fs, "/empty", &count);
  EXPECT_NE(entries, nullptr);
  EXPECT_EQ(count, 0);

  // Each record is named by the path as it was given, less a URI's prefix.
  for (const auto& [path, name] :
       std::map<std::string, std::string>{{"reduza:///l/a", "/l/a"}, {"../l/a", "/w/../l/a"}}) {
    hdfsFileInfo* info = hdfsGetPathInfo(fs, path.c_str());
    ASSERT_NE(info, nullptr) << path;
    EXPECT_EQ(info->mName, name);
    EXPECT_EQ(info->mSize, 5);
    EXPECT_EQ(info->mBlockSize, cluster.Stat("/l/a").attr.chunksize());
    hdfsFreeFileInfo(info, 1);
  }
}

TEST_F(Paths, TheBlockSizeOfAPathIsThatOfItsNearestAncestor) {
  SetattrMsg layout;
  layout.set_chunksize(64 << 20);
  cluster.MakeDir("/big", layout);
  cluster.Put("/big/f", "data");
  const struct {
    const char* path;
    tOffset size;
  } kCases[] = {
      {"/big/f", 64 << 20},    {"/big/missing/deeper", 64 << 20}, {"reduza:///big", 64 << 20},
      {"/missing", 256 << 20}, {"relative/missing", 256 << 20},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(hdfsGetDefaultBlockSizeAtPath(fs, c.path), c.size) << c.path;
  EXPECT_EQ(hdfsGetDefaultBlockSize(fs), 256 << 20);
}

}  // namespace
}  // namespace vekt::fs
