// A store on a file system that fills up: the update that finds no room is refused with ENOSPC,
// and the store and its nodes go on. The store is written through a map, where a page that the
// file system cannot supply would end the process instead.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/scope_exit.h"
#include "minicluster/store/store.h"
#include "tests/minicluster/plain_client.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs {
namespace {

using minicluster::Access;
using minicluster::Refusal;
using minicluster::Store;
using minicluster::Txn;

// A file system of `size` of its own, gone with the test's; only a test with a mount namespace of
// its own may make one.
std::string SmallFileSystem(const std::string& size) {
  const std::string path = test::MakeTempDir() + "/small";
  std::filesystem::create_directories(path);
  if (getenv("VEKT_TEST_ISOLATED") == nullptr ||
      mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
    return {};
  }
  return path;
}

std::string FillKey(int i) { return "k" + std::to_string(i); }

struct FillCase {
  const char* name;
  size_t valueSize;
  int putsPerUpdate;
};

TEST(FullStore, AnUpdateWithoutRoomIsRefusedAndWhatWasCommittedStaysWhole) {
  for (const FillCase& c : {FillCase{"large values, one an update", 256 << 10, 1},
                            FillCase{"small values, many an update", 300, 4000}}) {
    SCOPED_TRACE(c.name);
    const std::string place = SmallFileSystem("48m");
    if (place.empty()) GTEST_SKIP() << "no mount namespace of the test's own";
    const ScopeExit unmount([&] { umount2(place.c_str(), MNT_DETACH); });
    // Taken up by other files, and given back at the end.
    const std::string ballast = place + "/ballast";
    std::ofstream(ballast) << std::string(8 << 20, 'b');

    Store store(place);
    const std::string value(c.valueSize, 'v');
    int committed = 0, status = 0;
    while (status == 0 && committed < 1'000'000) {
      try {
        Txn txn(store, Access::kUpdate);
        for (int i = 0; i < c.putsPerUpdate; ++i) txn.Put(FillKey(committed + i), value);
        txn.Commit();
        committed += c.putsPerUpdate;
      } catch (const Refusal& refusal) {
        status = refusal.status;
      }
    }
    EXPECT_EQ(status, ENOSPC);
    EXPECT_GT(committed * c.valueSize, size_t{8} << 20);
    {
      const Txn txn(store, Access::kRead);
      for (int i = 0; i < committed; ++i) ASSERT_EQ(txn.Get(FillKey(i)), value) << i;
      EXPECT_FALSE(txn.Get(FillKey(committed)));
    }

    std::filesystem::remove(ballast);
    Txn txn(store, Access::kUpdate);
    EXPECT_GT(txn.EraseAll("k1"), 0);
    txn.Put("after", value);
    txn.Commit();
  }
}

// The node's files of blocks fill first, and then its records; the write is refused, and what it
// acknowledged before can be read back from it.
TEST(FullStore, AWriteToAFullNodeIsRefusedAndTheNodeGoesOn) {
  const std::string place = SmallFileSystem("96m");
  if (place.empty()) GTEST_SKIP() << "no mount namespace of the test's own";
  const ScopeExit unmount([&] { umount2(place.c_str(), MNT_DETACH); });
  setenv("TMPDIR", place.c_str(), 1);
  const ScopeExit forget([] { unsetenv("TMPDIR"); });

  MiniCluster cluster({.observe = false});
  PlainClient client(cluster);
  SetattrMsg layout;
  layout.set_chunksize(0);
  const FidMsg fid = cluster.Put("/file", "", layout);
  const std::string piece(512 << 10, 'w');
  uint64_t acknowledged = 0;
  int err = 0;
  while (err == 0 && acknowledged < (uint64_t{512} << 20)) {
    err = client.Write(client.Prepare(fid, acknowledged, piece), "fsrv1");
    if (err == 0) acknowledged += piece.size();
  }
  EXPECT_EQ(err, ENOSPC);
  EXPECT_GT(acknowledged, uint64_t{16} << 20);

  std::string read;
  const uint64_t last = acknowledged - piece.size();
  ASSERT_EQ(client.Read("fsrv1", client.ReadRequest(fid, last, piece.size()), &read), 0);
  EXPECT_TRUE(read == piece);
}

// Room for the readers' table is allocated through a descriptor of the lock file of its own, and a
// process that closes any descriptor of that file loses all its record locks on it: the next
// process to open the store would take itself for the only one and set up the readers' table and
// the writers' lock again beneath the others.
TEST(FullStore, AnOpenStoreKeepsItsLocksOnTheLockFile) {
  const std::string place = test::MakeTempDir();
  const Store store(place);
  const pid_t self = getpid();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Locks held by this process are not reported to it, so its child asks.
    const int fd = open((place + "/lock.mdb").c_str(), O_RDWR | O_CLOEXEC);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 1;  // where an open store holds a shared lock for as long as it is open
    const bool held =
        fd >= 0 && fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK && lock.l_pid == self;
    _exit(held ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the store's locks were lost";
}

}  // namespace
}  // namespace vekt::fs
