/*
 * Checks a statistics block kept in System V shared memory: its layout as another process reads
 * it, and how keyed segments are made, replaced, attached and given new permissions. It also
 * covers the choice of key from a configuration file and the counting of instances within one
 * process. Tests that touch keyed segments run only when isolated, because such keys are shared
 * across the IPC namespace.
 */
#include "base/stats.h"

#include <gtest/gtest.h>
#include <sys/shm.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/sandbox/sandbox.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {
namespace {

constexpr int kKey = 5660;

// A bad id, such as the -1 of a failed shmget, fails the expectation and yields a zeroed
// description.
shmid_ds Describe(int shmid) {
  shmid_ds description{};
  EXPECT_EQ(shmctl(shmid, IPC_STAT, &description), 0);
  return description;
}

TEST(Stats, AnotherProcessReadsThePrivateSegmentAtRawOffsets) {
  int shmid;
  Stats* stats = Stats::CreateAnonymousShm(sizeof(Stats), &shmid, StatsProcessIdClient);
  ASSERT_NE(stats, nullptr);
  stats->client.totalrpcscompleted += 42;
  // The segment is already marked for removal, yet lives while this process stays attached, so the
  // child can still attach by id.
  EXPECT_EQ(Describe(shmid).shm_perm.mode, SHM_DEST | 0666);

  // Offsets are literal so that a layout change fails here. Entries take 24 bytes, so 4 * 24 = 96
  // is the fifth; its start time must equal field 22 of /proc/<pid>/stat, index 19 once the pid
  // and name are cut off.
  const auto viewer = test::RunProgram({"python3", "-c", R"(
import ctypes, os, struct, sys
shmat = ctypes.CDLL(None).shmat
shmat.restype = ctypes.c_void_p
block = ctypes.string_at(shmat(int(sys.argv[1]), None, 0o10000), 6528)
name, pid, start = struct.unpack_from('<8si4xQ', block, 4 * 24)
real = int(open(f'/proc/{os.getppid()}/stat').read().rsplit(')')[-1].split()[19])
print(name.rstrip(b'\0').decode(), pid == os.getppid() == struct.unpack_from('<i', block, 240)[0],
      start == real, *struct.unpack_from('<Q', block, 488))
)",
                                        std::to_string(shmid)});
  EXPECT_EQ(viewer.output, "CLNT True True 42\n");
}

TEST(Stats, ReplacesATooSmallSegmentAndKeepsAFittingOne) {
  SKIP_UNLESS_ISOLATED();
  EXPECT_EQ(Stats::AttachShm(kKey, sizeof(Stats), StatsProcessIdFuse), nullptr);
  const int small = shmget(kKey, 100, IPC_CREAT | 0600);
  EXPECT_EQ(Stats::AttachShm(small, StatsProcessIdFuse), nullptr);

  Stats* first = Stats::CreateShm(kKey, 212872, StatsProcessIdFERRYGateway, 0600);
  ASSERT_NE(first, nullptr);
  first->rpc.pokes = 7;
  // A smaller request must keep the larger segment: the 7 written above is still read below.
  ASSERT_NE(Stats::CreateShm(kKey, sizeof(Stats), StatsProcessIdFuse, 0600), nullptr);

  const Stats* viewed = Stats::AttachShm(kKey, sizeof(Stats), StatsProcessIdQuib);
  ASSERT_NE(viewed, nullptr);
  EXPECT_EQ(viewed->rpc.pokes, 7);
  EXPECT_STREQ(viewed->attachedProcesses[StatsProcessIdFERRYGateway].procName, "FERRYGW");
  EXPECT_EQ(viewed->attachedProcesses[StatsProcessIdFuse].pid, getpid());
  // Attaching records no process, unlike creating, so the viewer's own entry stays empty.
  EXPECT_EQ(viewed->attachedProcesses[StatsProcessIdQuib].pid, 0);
}

TEST(Stats, AnUnknownOwnerIsAnErrorAndChangesNothing) {
  SKIP_UNLESS_ISOLATED();
  const int key = kKey + 1;
  EXPECT_EQ(Stats::ShmChangePerms(key, 100, 0640, "root", "root"), 0);
  EXPECT_EQ(Stats::ShmChangePerms(key, 100, 0600, "no-such-user", nullptr), ENOENT);
  EXPECT_EQ(Stats::ShmChangePerms(key, 100, 0600, nullptr, "no-such-group"), ENOENT);
  EXPECT_EQ(Stats::ShmChangePerms(key, 100, 0, nullptr, nullptr), 0);
  // Still 0640: neither the failed calls' 0600 nor the mode 0 was applied.
  EXPECT_EQ(Describe(shmget(key, 0, 0)).shm_perm.mode, 0640);
}

// Each choice is said on a line of its own of standard error, so that what a program prints next
// starts afresh, and the host's standard output, which may be its data, holds none of it. A host
// without the file, the usual case, hears nothing.
TEST(Stats, TheKeyIsTheFirstConfiguredPort) {
  const std::string conf = test::HomeDir() + "/conf/fsrv.conf";
  const auto port = [](std::string* said) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int port = Stats::GetFsrvPort();
    *said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    return port;
  };
  std::string said;
  EXPECT_EQ(port(&said), 5660);
  EXPECT_EQ(said, "");
  // A directory at the file's path exists but cannot be read as a file.
  std::filesystem::create_directories(conf);
  EXPECT_EQ(port(&said), 5660);
  EXPECT_EQ(said, "cant open " + conf + ". shm key uses default port 5660\n");
  std::filesystem::remove(conf);
  test::PutFile(conf, "fsrv.other=1\n");
  EXPECT_EQ(port(&said), 5660);
  EXPECT_EQ(said, "no fsrv.server.port found. shm key uses default port 5660\n");
  // Space before the name or the equals sign spoils a match, space after it does not, so the third
  // line wins and the fourth is ignored.
  test::PutFile(
      conf,
      " fsrv.server.port=1\nfsrv.server.port =2\nfsrv.server.port= 5661\nfsrv.server.port=4\n");
  EXPECT_EQ(port(&said), 5661);
  EXPECT_EQ(said, "shm key uses port 5661\n");
}

TEST(Stats, AnInstanceWithoutAPublishedBlockCountsPrivately) {
  // Static, because the blocks stay published after the test returns.
  static Stats blocks[2];
  EXPECT_EQ(serverStats(), nullptr);
  SetServerStats(std::span(blocks).first(1));
  ++ServerStats(0)->rpc.callsMade;
  ++ServerStats(1)->rpc.callsMade;
  EXPECT_EQ(blocks[0].rpc.callsMade, 1);
  EXPECT_EQ(blocks[1].rpc.callsMade, 0);
}

}  // namespace
}  // namespace vekt::fs
