// Offloaded files written into, appended to and cut, then read back through every face, before and
// after a second offload: each read gives the bytes of the change, never the tier's old ones.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vekt/fuse.h>
#include <vekt/hdfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "minicluster/control/control.pb.h"
#include "minicluster/fixture/mini_cluster.h"
#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {
namespace {

constexpr uint64_t kCluster = 65536;
constexpr uint64_t kChunk = 4 * kCluster;

// Runs in its own mount namespace: $1 the daemon, $2 a scratch directory into which it copies the
// files named after it from the mount's /cold.
constexpr const char* kCopyFromMount = R"sh(
set -e
mnt=$2/mnt
mkdir -p "$mnt"
"$1" "$mnt" 2>"$2/daemon.err" &
daemon=$!
for i in $(seq 200); do grep -q " $mnt fuse" /proc/self/mounts && break; sleep 0.05; done
if ! grep -q " $mnt fuse" /proc/self/mounts; then cat "$2/daemon.err"; exit 10; fi
trap 'umount "$mnt"; wait $daemon || { status=$?; cat "$2/daemon.err"; exit $status; }' EXIT
dir=$2
shift 2
for name; do cat "$mnt/cold/$name" >"$dir/$name"; done
)sh";

// Noise, which does not compress, between runs of text, which does.
std::string SeededBytes(std::mt19937_64& random, size_t size) {
  std::string bytes(size, '\0');
  for (size_t at = 0; at < size;) {
    const size_t run = std::min<size_t>(size - at, 1 + random() % 20000);
    const bool noise = random() % 2 == 0;
    for (size_t i = 0; i < run; ++i) {
      bytes[at + i] = noise ? static_cast<char>(random()) : static_cast<char>('a' + i % 7);
    }
    at += run;
  }
  return bytes;
}

class TieredChanges : public testing::Test {
 protected:
  TieredChanges() {
    cluster.CreateVolume("cold", "/cold");
    const MiniCluster::Node gateway = cluster.StartGateway("gateway");
    minicluster::VolumeTierRecord tier;
    GatewayInfo& info = *tier.mutable_gateway();
    info.set_gatewayid(static_cast<int64_t>(gateway.id));
    IPAddress& ip = *info.add_serveraddresses();
    ip.set_host(static_cast<int32_t>(gateway.ip));
    ip.set_port(gateway.port);
    info.set_port(gateway.port);
    tier.set_ectier(true);
    tier.set_stripedepthmb(1);
    cluster.SetVolumeTier("cold", tier);
    SetattrMsg small;
    small.set_chunksize(kChunk);
    cluster.SetAttr("/cold", small);
  }
  ~TieredChanges() override { EXPECT_EQ(hdfsDisconnect(fs), 0); }

  void OffloadAll(const std::string& path) {
    minicluster::OffloadCommand offload;
    offload.set_ctype(FCT_LZ4);
    auto& all = *offload.add_purge();
    all.set_offset(0);
    all.set_length(UINT64_MAX);
    cluster.Offload(path, offload);
  }

  std::string ReadSequentially(const std::string& path) {
    hdfsFile in = hdfsOpenFile(fs, path.c_str(), O_RDONLY, 0, 0, 0);
    if (in == nullptr) return "open failed";
    std::string got;
    for (char buffer[100000];;) {
      const tSize n = hdfsRead(fs, in, buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0) got += "read failed";
        break;
      }
      got.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(hdfsCloseFile(fs, in), 0);
    return got;
  }

  std::string ReadAtOnce(const std::string& path, size_t size) {
    hdfsFile in = hdfsOpenFile(fs, path.c_str(), O_RDONLY, 0, 0, 0);
    if (in == nullptr) return "open failed";
    std::string got(size, '\0');
    const tSize n = hdfsPread(fs, in, 0, got.data(), static_cast<tSize>(size));
    got.resize(n < 0 ? 0 : static_cast<size_t>(n));
    EXPECT_EQ(hdfsCloseFile(fs, in), 0);
    return got;
  }

  // In pieces of an odd length, up to the size that the caller knows.
  std::string ReadAsTheDaemon(const std::string& path, size_t size, bool direct) {
    const FidMsg primary = cluster.Stat(path).fid;
    FuseFid fid{primary.cid(), primary.cinum(), primary.uniq()};
    hdfsFile ll = open_ll(fs, &fid, O_RDONLY, 0, nullptr, nullptr, nullptr, nullptr, 0, false);
    if (ll == nullptr) return "open failed";
    std::string got;
    constexpr uint32_t kPiece = 100000;
    while (got.size() < size) {
      const auto length = static_cast<uint32_t>(std::min<size_t>(kPiece, size - got.size()));
      std::vector<iovec> iov(length / 8192 + 2, iovec{nullptr, 0});
      std::vector<void*> pages(iov.size(), nullptr);
      int count = 0, pread = 0;
      bool eof = false;
      const int n = read_ll(fs, ll, iov.data(), &count, got.size(), length, &eof, pages.data(),
                            &pread, 0, direct ? 1 : 0);
      for (int i = 0; i < std::max(count, 0); ++i) {
        got.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
      }
      if (count > 0) release_pages(ll, pages.data(), count, pread);
      if (n <= 0) break;
    }
    EXPECT_EQ(closefile_ll(fs, ll, false), 0);
    return got;
  }

  // Makes the files of the cases, offloads them whole, reads them once so that the reader has
  // their tokens, then changes each through the client: into `files`, the bytes it should have.
  void ChangeOffloadedFiles() {
    enum class Change { kWrite, kAppend, kCutThenAppend };
    const struct {
      const char* name;
      uint64_t size;
      Change change;
      uint64_t at;  // Of the write, or of the cut.
      uint64_t length;
    } kCases[] = {
        {"write", 300000, Change::kWrite, 100, 1000},
        {"write-across", 300000, Change::kWrite, 200000, 70000},  // Clusters and a chunk's end.
        {"append", 300000, Change::kAppend, 0, 1000},
        {"append-past-clusters", 524289, Change::kAppend, 0, 70000},
        {"cut-then-append", 300000, Change::kCutThenAppend, 150000, 1000},
        {"cut-at-cluster-then-append", 300000, Change::kCutThenAppend, 2 * kCluster, 70000},
    };
    std::mt19937_64 random(104);
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.name);
      const std::string path = std::string("/cold/") + c.name;
      std::string bytes = SeededBytes(random, c.size);
      cluster.Put(path, bytes);
      OffloadAll(path);
      ASSERT_TRUE(ReadAtOnce(path, bytes.size()) == bytes) << "offloaded";

      const std::string change = SeededBytes(random, c.length);
      const auto length = static_cast<tSize>(c.length);
      if (c.change == Change::kCutThenAppend) {
        ASSERT_EQ(hdfsTruncateFile(fs, path.c_str(), static_cast<tOffset>(c.at)), 1)
            << std::strerror(errno);
        bytes.resize(c.at);
      }
      // Without O_APPEND an open for writing would empty the file.
      hdfsFile out = hdfsOpenFile(fs, path.c_str(), O_WRONLY | O_APPEND, 0, 0, 0);
      ASSERT_NE(out, nullptr);
      if (c.change != Change::kWrite) {
        ASSERT_EQ(hdfsWrite(fs, out, change.data(), length), length);
        bytes += change;
      } else {
        ASSERT_EQ(hdfsPwrite(fs, out, static_cast<tOffset>(c.at), change.data(), length), length);
        bytes.replace(c.at, c.length, change);
      }
      ASSERT_EQ(hdfsCloseFile(fs, out), 0);
      files.emplace_back(c.name, std::move(bytes));
    }
  }

  // Offloads every file again: what changed leaves the file servers too.
  void OffloadAgain() {
    for (const auto& [name, bytes] : files) {
      OffloadAll("/cold/" + name);
      EXPECT_EQ(cluster.Stat("/cold/" + name).attr.nblocks(), 0u) << name << ": blocks left behind";
    }
  }

  MiniCluster cluster;
  hdfsFS fs = hdfsConnect("default", 0);
  std::vector<std::pair<std::string, std::string>> files;  // Name and bytes.
};

TEST_F(TieredChanges, ReadBackAsChangedThroughTheClient) {
  ASSERT_NO_FATAL_FAILURE(ChangeOffloadedFiles());
  for (const bool again : {false, true}) {
    SCOPED_TRACE(again ? "after a second offload" : "after the change");
    if (again) OffloadAgain();
    for (const auto& [name, bytes] : files) {
      SCOPED_TRACE(name);
      const std::string path = "/cold/" + name;
      EXPECT_EQ(cluster.Stat(path).attr.size(), bytes.size());
      // Compared whole: gtest would print 300 KB of bytes.
      EXPECT_TRUE(ReadSequentially(path) == bytes) << "hdfsRead";
      EXPECT_TRUE(ReadAtOnce(path, bytes.size() + 1000) == bytes) << "hdfsPread";
      EXPECT_TRUE(ReadAsTheDaemon(path, bytes.size(), false) == bytes) << "read_ll";
      EXPECT_TRUE(ReadAsTheDaemon(path, bytes.size(), true) == bytes) << "read_ll, direct";
    }
  }
}

// A cut keeps nothing of the clusters past it, so it goes through where those are lost, both their
// stripelets and the gateway's copy damaged; the cluster that it cuts into comes back whole.
TEST_F(TieredChanges, ACutNeedsNoClusterThatItRemoves) {
  const struct {
    const char* name;
    uint64_t cut;
    uint64_t lost;  // The cluster.
  } kCases[] = {
      {"at-cluster", 2 * kCluster, 3},
      {"into-cluster", 150000, 3},
      {"to-nothing", 0, 0},
  };
  std::mt19937_64 random(1040);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/cold/lost-") + c.name;
    std::string bytes = SeededBytes(random, 300000);
    cluster.Put(path, bytes);
    OffloadAll(path);
    minicluster::OffloadCommand lose;
    lose.set_corruptcopy(true);
    auto& range = *lose.add_corrupt();
    range.set_offset(c.lost * kCluster);
    range.set_length(1);
    cluster.Offload(path, lose);
    const int cut = hdfsTruncateFile(fs, path.c_str(), static_cast<tOffset>(c.cut));
    EXPECT_EQ(cut, 1) << std::strerror(errno);
    if (cut != 1) continue;
    bytes.resize(c.cut);
    EXPECT_EQ(cluster.Stat(path).attr.size(), c.cut);
    EXPECT_TRUE(ReadAtOnce(path, 300000) == bytes);
  }
}

// Another client, the daemon's, with the kernel's cache in front of it.
TEST_F(TieredChanges, ReadBackAsChangedThroughTheMount) {
  SKIP_UNLESS_ISOLATED();  // The daemon registers, which needs an address that is not loopback.
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "/dev/fuse cannot be opened: " << std::strerror(errno);
  }
  std::ofstream(test::HomeDir() + "/hostname") << "node1\n";
  std::ofstream(test::HomeDir() + "/hostid") << "1a2b\n";
  ASSERT_NO_FATAL_FAILURE(ChangeOffloadedFiles());
  for (const bool again : {false, true}) {
    SCOPED_TRACE(again ? "after a second offload" : "after the change");
    if (again) OffloadAgain();
    const std::string scratch = test::MakeTempDir();
    std::vector<std::string> argv = {"unshare",      "-m", "--propagation",
                                     "private",      "sh", "-c",
                                     kCopyFromMount, "sh", test::BuildDir() + "/bin/vekt-mount",
                                     scratch};
    for (const auto& file : files) argv.push_back(file.first);
    const test::ProgramResult result = test::RunProgram(argv);
    ASSERT_EQ(result.status, 0) << result.output;
    for (const auto& [name, bytes] : files) {
      EXPECT_TRUE(test::GetFile(scratch + "/" + name) == bytes) << name;
    }
  }
}

}  // namespace
}  // namespace vekt::fs
