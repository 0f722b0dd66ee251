// Reads of an offloaded file through hdfsPread while the tier's gateway or the stripelets' servers
// misbehave, on the injected clock: each read gives the bytes that were written, or EIO; never
// other bytes. The gateway seals what it sends when the volume's tier asks for wire security, and
// what it sealed is opened a second time, by python3-cryptography.
#include <gmock/gmock.h>
#include <unistd.h>
#include <vekt/hdfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "minicluster/control/control.pb.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/ferrygateway.pb.h"
#include "proto/fileserver.pb.h"
#include "tests/support/manual_clock.h"
#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint64_t kCluster = 65536;
constexpr uint64_t kChunk = 4 * kCluster;
constexpr uint64_t kFileSize = 6 * kCluster;
const MiniCluster::Proc kGatewayRead(FERRYGatewayServerProgramId, ferrygateway::VcdDataReadProc);
const MiniCluster::Proc kLocations(FERRYGatewayServerProgramId, ferrygateway::GetVcdLocationsProc);

// What the gateway sent after its replies to data reads, as the reply message and its data.
class SentData {
 public:
  void Watch(MiniCluster& cluster) {
    cluster.On(kGatewayRead).EditBytes([this](std::string& message, std::string& data) {
      ferrygateway::VcdDataReadResponse reply;
      reply.ParsePartialFromString(message);
      std::lock_guard lock(mutex_);
      sent_.push_back({reply, data});
    });
  }
  std::vector<std::pair<ferrygateway::VcdDataReadResponse, std::string>> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(sent_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<ferrygateway::VcdDataReadResponse, std::string>> sent_;
};

class GatewayFaults : public testing::TestWithParam<bool> {
 protected:
  GatewayFaults() {
    clock.SkipSleeps();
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
    tier.set_wiresecurity(GetParam());
    cluster.SetVolumeTier("cold", tier);
    SetattrMsg small;
    small.set_chunksize(kChunk);
    cluster.SetAttr("/cold", small);
    // A soft mount, whose retries end.
    test::PutFile(test::HomeDir() + "/hadoop/hadoop-3.3.4/etc/hadoop/core-site.xml",
                  "<configuration><property><name>fs.vekt.hardmount</name><value>false</value>"
                  "</property></configuration>");
    fs = hdfsConnect("default", 0);

    // Noise, so that a run of plain bytes is found in the file at one place only.
    std::mt19937_64 random(71);
    bytes.resize(kFileSize);
    for (char& byte : bytes) byte = static_cast<char>(random());
    cluster.Put("/cold/f", bytes);
    minicluster::OffloadCommand offload;
    auto& all = *offload.add_purge();
    all.set_offset(0);
    all.set_length(bytes.size());
    cluster.Offload("/cold/f", offload);
    for (const std::string& name : cluster.List("/.tier")) {
      stripelets.push_back(cluster.Stat("/.tier/" + name).fid);
    }
    in = hdfsOpenFile(fs, "/cold/f", O_RDONLY, 0, 0, 0);
  }
  ~GatewayFaults() override {
    if (in != nullptr) {
      EXPECT_EQ(hdfsCloseFile(fs, in), 0);
    }
    if (fs != nullptr) {
      EXPECT_EQ(hdfsDisconnect(fs), 0);
    }
  }

  bool IsStripelet(const FidMsg& fid) const {
    return std::any_of(stripelets.begin(), stripelets.end(), [&](const FidMsg& each) {
      return each.cid() == fid.cid() && each.cinum() == fid.cinum();
    });
  }
  // Backend reads of the stripelets fail, so that only the gateway has the bytes.
  void StripeletsUnreadable() {
    cluster.On(FileReadMCProc)
        .If(std::function<bool(const ReadFileRequest&)>(
            [this](const ReadFileRequest& request) { return IsStripelet(request.fid()); }))
        .Fail(EIO);
  }

  // Reads `length` bytes at `offset`: the bytes read, or -errno.
  long Read(uint64_t offset, uint32_t length, std::string* got) {
    got->assign(length, '\x5A');
    errno = 0;
    const long n =
        hdfsPread(fs, in, static_cast<tOffset>(offset), got->data(), static_cast<tSize>(length));
    return n < 0 ? -errno : n;
  }
  void ExpectBytes(uint64_t offset, uint32_t length) {
    std::string got;
    ASSERT_EQ(Read(offset, length, &got), length);
    EXPECT_TRUE(got == bytes.substr(offset, length)) << "other bytes than were written";
  }
  size_t SleepsOf(seconds length) const {
    const auto sleeps = clock.SkippedSleeps();
    return static_cast<size_t>(std::count(sleeps.begin(), sleeps.end(), length));
  }

  ManualClock clock;
  MiniCluster cluster;
  hdfsFS fs = nullptr;
  hdfsFile in = nullptr;
  std::string bytes;
  std::vector<FidMsg> stripelets;
};

// What the gateway's replies say and carry follows the tier's wire security, and the client reads
// the same bytes either way: from the stripelets, from the gateway by object and, once the tier's
// copy is damaged, from the gateway's checked copy by VCD. Python opens what was sealed.
TEST_P(GatewayFaults, WireSecurityDecidesWhatTheGatewaySeals) {
  const bool secure = GetParam();
  std::vector<ferrygateway::GetVcdLocationsResponse> locations;
  std::mutex locationsMutex;
  cluster.On(kLocations)
      .EditReply<ferrygateway::GetVcdLocationsResponse>(
          [&](ferrygateway::GetVcdLocationsResponse& reply) {
            std::lock_guard lock(locationsMutex);
            locations.push_back(reply);
          });
  SentData sent;
  sent.Watch(cluster);
  ASSERT_NO_FATAL_FAILURE(ExpectBytes(200000, 100000));
  EXPECT_TRUE(sent.Take().empty()) << "read from the stripelets alone";
  StripeletsUnreadable();
  ASSERT_NO_FATAL_FAILURE(ExpectBytes(70000, 150000));
  minicluster::OffloadCommand damage;
  auto& range = *damage.add_corrupt();
  range.set_offset(3 * kCluster);
  range.set_length(1);
  // What the gateway sent before the damage; after it, the damaged bytes come first.
  const auto replies = sent.Take();
  cluster.Offload("/cold/f", damage);
  ASSERT_NO_FATAL_FAILURE(ExpectBytes(3 * kCluster, 20000));
  EXPECT_GE(sent.Take().size(), 2u) << "by object, then the checked copy by VCD";

  {
    std::lock_guard lock(locationsMutex);
    ASSERT_FALSE(locations.empty());
    for (const auto& reply : locations) EXPECT_EQ(reply.wiresecurityenabled(), secure);
  }
  ASSERT_FALSE(replies.empty());
  const std::string scratch = test::MakeTempDir();
  std::vector<std::string> pairs;
  for (const auto& [reply, data] : replies) {
    EXPECT_EQ(reply.isdataencrypted(), secure);
    EXPECT_EQ(reply.totaldatalen(), data.size());
    ASSERT_FALSE(data.empty());
    if (!secure) {
      EXPECT_NE(bytes.find(data), std::string::npos) << "plain bytes that are not the file's";
      continue;
    }
    EXPECT_EQ(bytes.find(data.substr(16, 64)), std::string::npos) << "sealed bytes in the clear";
    const std::string name = scratch + "/sealed" + std::to_string(pairs.size() / 2);
    std::ofstream(name + ".key") << reply.encryptionkey().key();
    std::ofstream(name + ".data") << data;
    pairs.push_back(name + ".key");
    pairs.push_back(name + ".data");
  }
  if (!secure) return;
  const std::string plain = scratch + "/plain";
  std::ofstream(plain) << bytes;
  std::vector<std::string> argv = {
      access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3",
      test::SourceDir() + "/tests/tier/faults/sealed_check.py", "--plain", plain};
  argv.insert(argv.end(), pairs.begin(), pairs.end());
  const test::ProgramResult checked = test::RunProgram(argv);
  EXPECT_EQ(checked.status, 0) << checked.output;
}

// Data that does not open (a changed byte in transit) is never taken for the file's bytes. Data
// that comes sealed where the tokens said it would not is opened by the key its reply carries, and
// checked as any sealed data is.
TEST_P(GatewayFaults, DataThatDoesNotOpenIsNeverData) {
  StripeletsUnreadable();
  cluster.On(kGatewayRead).Once().DamageData();
  ASSERT_NO_FATAL_FAILURE(ExpectBytes(1000, 60000));  // The checked copy, after the damaged one.
  cluster.ClearRules();
  if (!GetParam()) return;
  // Tokens fetched anew, saying the gateway sends in the clear.
  StripeletsUnreadable();
  cluster.On(kLocations)
      .EditReply<ferrygateway::GetVcdLocationsResponse>(
          [](ferrygateway::GetVcdLocationsResponse& reply) {
            reply.set_wiresecurityenabled(false);
          });
  ASSERT_NO_FATAL_FAILURE(ExpectBytes(kChunk + 5000, 30000));
  StripeletsUnreadable();
  cluster.On(kGatewayRead).DamageData();
  std::string got;
  EXPECT_EQ(Read(kChunk + 5000, 30000, &got), -EIO);
}

// A container of stripelets whose getattr fails is marked offline, and the gateway gives the
// bytes. For five minutes its stripelets are not asked
// again; then they are.
TEST_P(GatewayFaults, AnOfflineContainerIsReadThroughTheGatewayForFiveMinutes) {
  const auto isStripelet = std::function<bool(const GetattrRequest&)>(
      [this](const GetattrRequest& request) { return IsStripelet(request.node()); });
  // The containers whose stripelets were asked about, and those read.
  const auto askedCids = [&] {
    std::set<uint32_t> cids;
    for (const auto& asked : cluster.Requests<GetattrRequest>(GetattrProc)) {
      if (isStripelet(asked)) cids.insert(asked.node().cid());
    }
    return cids;
  };
  const auto readCids = [&] {
    std::set<uint32_t> cids;
    for (const auto& read : cluster.Requests<ReadFileRequest>(FileReadMCProc)) {
      if (IsStripelet(read.fid())) cids.insert(read.fid().cid());
    }
    return cids;
  };
  cluster.On(GetattrProc).If(isStripelet).Fail(EIO);
  ASSERT_NO_FATAL_FAILURE(ExpectBytes(1000, 100000));
  EXPECT_GT(cluster.Count(kGatewayRead), 0u);
  // Read-ahead of the first read may still be on its way.
  for (size_t calls = 0, settled = 0; settled < 4; std::this_thread::sleep_for(milliseconds(50))) {
    const size_t now = cluster.Calls().size();
    settled = now == calls ? settled + 1 : 0;
    calls = now;
  }
  const std::set<uint32_t> offline = askedCids();
  ASSERT_FALSE(offline.empty());
  EXPECT_TRUE(readCids().empty());

  // Read-ahead may have met stripelets of other containers in the first read, or not; those
  // whose getattr failed are not asked again.
  cluster.ClearRules();
  cluster.ClearCalls();
  ASSERT_NO_FATAL_FAILURE(ExpectBytes(1000, 100000));
  for (const uint32_t cid : offline) {
    SCOPED_TRACE(cid);
    EXPECT_EQ(askedCids().count(cid), 0u) << "asked again while marked offline";
    EXPECT_EQ(readCids().count(cid), 0u);
  }
  EXPECT_GT(cluster.Count(kGatewayRead), 0u);

  clock.Advance(seconds(301));
  cluster.ClearCalls();
  ASSERT_NO_FATAL_FAILURE(ExpectBytes(1000, 100000));
  EXPECT_FALSE(readCids().empty());
  EXPECT_EQ(cluster.Count(kGatewayRead), 0u);
}

// A gateway that cannot rebuild the data for want of containers answers -10033: on a soft mount
// the read backs off a second twice, trying the stripelets with checksums between, and then gives
// up; an answer within those tries gives the bytes.
TEST_P(GatewayFaults, AGatewayThatCannotRebuildIsWaitedForTwice) {
  constexpr int kCannotRebuild = 10033;
  StripeletsUnreadable();
  const struct {
    const char* name;
    int refusals;  // 0: every time
    long result;
  } kCases[] = {{"twice", 2, 100000}, {"always", 0, -EIO}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    cluster.ClearCalls();
    const size_t before = SleepsOf(seconds(1));
    if (c.refusals > 0) {
      cluster.On(kGatewayRead).Times(c.refusals).Fail(kCannotRebuild);
    } else {
      cluster.On(kGatewayRead).Fail(kCannotRebuild);
    }
    std::string got;
    const uint64_t offset = c.refusals > 0 ? 1000 : kChunk + 1000;
    EXPECT_EQ(Read(offset, 100000, &got), c.result);
    if (c.result > 0) {
      EXPECT_TRUE(got == bytes.substr(offset, 100000));
    }
    EXPECT_EQ(SleepsOf(seconds(1)) - before, 2u);
    cluster.ClearRules();
    StripeletsUnreadable();
  }
}

INSTANTIATE_TEST_SUITE_P(WireSecurity, GatewayFaults, testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace vekt::fs
