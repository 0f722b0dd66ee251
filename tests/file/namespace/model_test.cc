// The kernel's own file system is the oracle for random sequences of changes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>

#include "base/files.h"
#include "base/strings.h"
#include "tests/file/namespace/namespace_test.h"

namespace vekt::fs {
namespace {

using Tree = std::map<std::string, std::string>;  // Path to a description of what is there.

// The client returns error numbers while system calls set errno, so this brings both to one form.
// After a success errno may hold an old value and is not read.
int ErrnoOf(int result) { return result < 0 ? errno : 0; }

// Both trees describe files through this, so comparing strings compares sizes and link counts.
std::string DescribeFile(uint64_t size, uint32_t links) {
  return "file of " + std::to_string(size) + " with links " + std::to_string(links);
}

// A step makes one random change through the client and the same one in a local directory, and
// expects equal error numbers. After the last step both trees are read back and compared whole.
class NamespaceModel : public NamespaceTest, public testing::WithParamInterface<int> {
 protected:
  // A name in a directory that exists on both sides.
  struct Place {
    // The path as the client sees it, such as "/a/b"; the local one is the same with localRoot_ in
    // front.
    std::string path;
    std::string local;
    Fid parent;
    std::string name;
  };

  NamespaceModel() { std::filesystem::create_directory(localRoot_); }

  Tree LocalTree() const {
    Tree tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(localRoot_)) {
      // Cuts off the local root, so that keys such as "/a/b" match those of the cluster's tree.
      std::string& what = tree[entry.path().string().substr(localRoot_.size())];
      // Links are tested first, because is_directory would look through a link at its target.
      if (entry.is_symlink()) {
        what = "link to " + std::filesystem::read_symlink(entry).string();
      } else {
        what = entry.is_directory() ? "directory"
                                    : DescribeFile(entry.file_size(), entry.hard_link_count());
      }
    }
    return tree;
  }

  // The root is passed as "", so that its entries become "/a" and not "//a". Links are described
  // but not entered, as in the local walk.
  void AddClusterTree(const std::string& directory, Fid fid, Tree& tree) {
    DirRecords records;
    // Nothing is cached from the listing, so the lookups below check the paths on their own.
    ASSERT_EQ(client->Readdir(fid, directory, &records, {.dontCacheFids = true}), 0);
    for (const auto& record : records) {
      const std::string path = directory + "/" + record->name;
      EXPECT_EQ(Lookup(path), record->fid) << path;
      if (record->fileType == FTDirectory) {
        tree[path] = "directory";
        AddClusterTree(path, record->fid, tree);
      } else if (record->fileType == FTSymlink) {
        std::string target;
        EXPECT_EQ(client->Readlink(record->fid, &target), 0);
        tree[path] = "link to " + target;
      } else {
        tree[path] = DescribeFile(record->fileSize, record->nlink);
      }
    }
  }

  // Three possible names in directories that exist make clashes frequent, and clashes are where
  // the error cases lie.
  Place PickPlace() {
    std::vector<std::string> directories = {""};
    // The map is sorted, so a seed picks the same places whatever order the local file system
    // lists them in.
    for (const auto& [path, what] : LocalTree()) {
      if (what == "directory") directories.push_back(path);
    }
    const std::string directory = directories[random_() % directories.size()];
    const std::string name(1, static_cast<char>('a' + random_() % 3));
    const std::string path = directory + "/" + name;
    return {path, localRoot_ + path, directory.empty() ? root : Lookup(directory), name};
  }

  void Step() {
    const Place at = PickPlace(), to = PickPlace();
    const char* local = at.local.c_str();
    // Looks at the name itself and not through a link. A missing name has a type of its own and is
    // no error.
    const auto type = std::filesystem::symlink_status(at.local).type();
    const bool isFile = type == std::filesystem::file_type::regular;
    const unsigned choice = random_() % 10;
    SCOPED_TRACE(StringPrintf("choice %u: %s, %s", choice, at.path.c_str(), to.path.c_str()));
    Fid fid;
    switch (choice) {
      case 0:
      case 1: {
        // Like the client's create, mknod refuses a name that is taken, even by a link. The one
        // difference is a directory, for which the client says EISDIR instead of EEXIST.
        const int expected = ErrnoOf(mknod(local, S_IFREG | 0644, 0));
        const bool isDirectory = type == std::filesystem::file_type::directory;
        ASSERT_EQ(Create(at.parent, at.name), isDirectory ? EISDIR : expected);
        break;
      }
      case 2:
        if (type == std::filesystem::file_type::symlink) break;  // Mkdir would follow it.
        ASSERT_EQ(client->Mkdir(at.parent, at.name, {}, &fid), ErrnoOf(mkdir(local, 0755)));
        break;
      case 3:
        // The client links by fid, so there has to be a file to look up.
        if (!isFile) break;
        ASSERT_EQ(client->Link(Lookup(at.path), to.parent, to.name),
                  ErrnoOf(link(local, to.local.c_str())));
        break;
      case 4:
        // The other place's path becomes the link's text, whether or not anything is there.
        ASSERT_EQ(client->createSymlink(at.parent, to.path, at.name),
                  ErrnoOf(symlink(to.path.c_str(), local)));
        break;
      case 5:
      case 6:
        // The two places may be the same, one inside the other, or already taken; the kernel's
        // answer settles what is right.
        ASSERT_EQ(client->Rename(at.parent, to.parent, at.name, to.name),
                  ErrnoOf(rename(local, to.local.c_str())));
        break;
      case 7: {
        if (!isFile) break;
        const uint64_t size = random_() % 100'000;
        ASSERT_EQ(Truncate(Lookup(at.path), size), ErrnoOf(truncate(local, size)));
        break;
      }
      case 8:
        ASSERT_EQ(client->Unlink(at.parent, at.name), ErrnoOf(unlink(local)));
        break;
      default:
        ASSERT_EQ(client->Rmdir(at.parent, at.name), ErrnoOf(rmdir(local)));
    }
    client->PurgeFidCacheEntries({at.path, to.path});  // As whoever knows the paths must.
    for (const Place* place : {&at, &to}) {
      struct stat status;
      // Uses lstat because a link with a missing target still counts as present.
      ASSERT_EQ(Lookup(place->path) != Fid(), lstat(place->local.c_str(), &status) == 0);
    }
  }

  // Initialized before the constructor's body, which creates this directory.
  const std::string localRoot_ = VektHomePath("oracle");
  std::mt19937 random_{static_cast<uint32_t>(GetParam())};
};

TEST_P(NamespaceModel, AgreesWithALocalDirectory) {
  // An ASSERT in Step leaves Step alone, so the loop itself has to stop at the first difference.
  for (int step = 0; step < 400 && !HasFailure(); ++step) Step();
  Tree tree;
  AddClusterTree("", root, tree);
  EXPECT_EQ(tree, LocalTree());
  // Two trees that are both almost empty would agree without proving much.
  EXPECT_GT(tree.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, NamespaceModel, testing::Values(1, 2, 3));

}  // namespace
}  // namespace vekt::fs
