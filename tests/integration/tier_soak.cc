// The tier soak. Workers write files into a tiered volume through the C API; the volume's tier
// takes clusters of the closed ones, now and then damages the stripelets that hold some of them
// (the gateway keeps a good copy), and the workers read them back, whole and in pieces, while the
// file servers and the tiering gateway are killed and restarted and the gateway refuses, delays,
// cuts and damages its replies. Every byte that a read returns must be the one written; once the
// cluster is healthy, every file reads back whole.
#include <vekt/hdfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "minicluster/control/control.pb.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/ferrygateway.pb.h"
#include "proto/fileserver.pb.h"
#include "tests/integration/chaos.h"
#include "tests/integration/model.h"
#include "tests/integration/resources.h"
#include "tests/integration/run.h"
#include "tests/integration/soak.h"

namespace vekt::soak {
namespace {

constexpr uint64_t kTierCluster = 65536;
constexpr uint64_t kTierChunk = 4 * kTierCluster;
constexpr size_t kFilesPerWorker = 8;
constexpr char kVolume[] = "/cold";
const fs::MiniCluster::Proc kClusterScan(fs::FileServerProgramId, fs::FileClusterScanProc);
const fs::MiniCluster::Proc kGatewayRead(fs::FERRYGatewayServerProgramId,
                                         fs::ferrygateway::VcdDataReadProc);

// What the tier workers share. Thread-safe.
class TierRun : public SoakRun {
 public:
  using SoakRun::SoakRun;

  std::atomic<uint64_t> files = 0, offloads = 0, purgedClusters = 0, damagedClusters = 0, reads = 0,
                        bytesRead = 0;
};

// A file of the model: its bytes, and which of its clusters the tier holds.
struct TierFile {
  std::string bytes;
  std::set<uint64_t> purged;
};

class TierWorker {
 public:
  TierWorker(TierRun& run, int index, hdfsFS fs)
      : run_(run),
        fs_(fs),
        root_(std::string(kVolume) + "/w" + std::to_string(index)),
        random_(run.options.seed * 1000003 + index) {}

  Slot& slot() { return slot_; }

  // Makes the worker's directory and one offloaded file, read back once. With the plant, the
  // first worker's file has a cluster that the servers' cluster scan describes as never written,
  // as if the tier had lost it: a read gives zeros there, which the check must call wrong.
  void Begin(bool plant) {
    {
      Timed timed(slot_, "mkdir " + root_);
      if (hdfsCreateDirectory(fs_, root_.c_str()) != 0) {
        return run_.Fail(Describe("mkdir " + root_, errno));
      }
    }
    const std::string path = Create(3 * kTierCluster + 1000);
    if (path.empty()) return;
    Offload(path, /*all=*/true);
    if (plant) {
      // The servers keep the file's data in chunk files of their own, which the scans name: so
      // the loss is dealt to every scan while this first file, alone in the tier, is read.
      const auto planting = std::make_shared<std::atomic<bool>>(true);
      run_.cluster.On(kClusterScan)
          .If(std::function<bool(const fs::ScanFileClustersRequest&)>(
              [planting](const fs::ScanFileClustersRequest&) { return planting->load(); }))
          .EditReply<fs::ScanFileClustersResponse>([](fs::ScanFileClustersResponse& reply) {
            for (auto& cluster : *reply.mutable_clusters()) {
              if (cluster.idx() == 1) cluster.clear_brep();
            }
          });
      ReadWhole(path);
      planting->store(false);
      return;
    }
    ReadWhole(path);
  }

  void Work(Clock::time_point until) {
    while (Clock::now() < until && !run_.failed()) {
      const int kind = Uniform(0, 99);
      if (kind < 20) {
        if (files_.size() < kFilesPerWorker) (void)Create(Uniform<uint64_t>(1, 6 * kTierCluster));
      } else if (kind < 40) {
        if (auto path = PickFile()) Offload(*path, OneIn(3));
      } else if (kind < 45) {
        if (auto path = PickFile()) Damage(*path);
      } else if (kind < 70) {
        if (auto path = PickFile()) ReadWhole(*path);
      } else {
        if (auto path = PickFile()) ReadPieces(*path);
      }
      ++run_.operations;
    }
  }

  // With the cluster healthy: every file reads back whole, at once.
  void Verify() {
    for (const auto& [path, file] : files_) ReadWhole(path);
  }

 private:
  template <typename T>
  T Uniform(T low, T high) {
    return std::uniform_int_distribution<T>(low, high)(random_);
  }
  bool OneIn(int n) { return Uniform(1, n) == 1; }

  std::optional<std::string> PickFile() {
    if (files_.empty()) return std::nullopt;
    auto it = files_.begin();
    std::advance(it, Uniform<size_t>(0, files_.size() - 1));
    return it->first;
  }

  std::string Bytes(uint64_t length) {
    std::string bytes(length, '\0');
    // Runs of one byte compress, noise does not: the tier stores both forms.
    for (size_t i = 0; i < bytes.size();) {
      const size_t run = std::min<size_t>(bytes.size() - i, Uniform<size_t>(1, 9000));
      const bool plain = OneIn(2);
      const char fill = static_cast<char>(Uniform(1, 255));
      for (size_t end = i + run; i < end; ++i) {
        bytes[i] = plain ? fill : static_cast<char>(random_());
      }
    }
    return bytes;
  }

  // Writes a new file in one go; the path, or empty if nothing of it is known to be stored.
  std::string Create(uint64_t length) {
    const std::string path = root_ + "/f" + std::to_string(next_++);
    const std::string data = Bytes(length);
    const std::string call = "create " + path + " of " + std::to_string(length);
    int err = 0;
    {
      Timed timed(slot_, call);
      hdfsFile file = hdfsOpenFile(fs_, path.c_str(), O_WRONLY, 0, 0, 0);
      if (file == nullptr) {
        err = errno;
      } else {
        if (hdfsWrite(fs_, file, data.data(), static_cast<tSize>(data.size())) !=
            static_cast<tSize>(data.size())) {
          err = errno;
        }
        if (hdfsCloseFile(fs_, file) != 0 && err == 0) err = errno;
      }
    }
    if (err == 0) {
      files_[path] = {data, {}};
      ++run_.files;
      return path;
    }
    run_.Refused("create", err);
    // Nothing was acknowledged: whatever part of the write reached the servers is the file.
    const auto stored = StoredBytes(path);
    if (!stored) return {};
    if (const std::string wrong = JudgeFile("", {{0, data}}, *stored); !wrong.empty()) {
      run_.Fail(Describe(call, err) + " and left bytes that were never written: " + wrong);
      return {};
    }
    files_[path] = {*stored, {}};
    return path;
  }

  std::optional<std::string> StoredBytes(const std::string& path) {
    for (const std::string& name : run_.cluster.List(root_)) {
      if (root_ + "/" + name == path) return run_.cluster.Get(path);
    }
    return std::nullopt;
  }

  // The tier takes some or all of the clusters of a closed file that it does not hold yet.
  void Offload(const std::string& path, bool all) {
    TierFile& file = files_.at(path);
    fs::minicluster::OffloadCommand offload;
    constexpr fs::FileCompressionType kTypes[] = {fs::FCT_LZ4, fs::FCT_ZLIB, fs::FCT_LZF,
                                                  fs::FCT_OFF};
    offload.set_ctype(kTypes[Uniform(0, 3)]);
    std::vector<uint64_t> taken;
    for (uint64_t c = 0; c * kTierCluster < file.bytes.size(); ++c) {
      if (file.purged.contains(c) || (!all && OneIn(2))) continue;
      auto& range = *offload.add_purge();
      range.set_offset(c * kTierCluster);
      range.set_length(kTierCluster);
      taken.push_back(c);
    }
    if (taken.empty()) return;
    run_.cluster.Offload(path, offload);
    file.purged.insert(taken.begin(), taken.end());
    ++run_.offloads;
    run_.purgedClusters += taken.size();
  }

  // The stripelets of one offloaded cluster change a byte; the gateway's checked copy stays.
  void Damage(const std::string& path) {
    const TierFile& file = files_.at(path);
    if (file.purged.empty()) return;
    auto it = file.purged.begin();
    std::advance(it, Uniform<size_t>(0, file.purged.size() - 1));
    fs::minicluster::OffloadCommand damage;
    auto& range = *damage.add_corrupt();
    range.set_offset(*it * kTierCluster);
    range.set_length(1);
    run_.cluster.Offload(path, damage);
    ++run_.damagedClusters;
  }

  hdfsFile Open(const std::string& path) {
    const std::string call = "open " + path + " to read";
    Timed timed(slot_, call);
    hdfsFile file = hdfsOpenFile(fs_, path.c_str(), O_RDONLY, 0, 0, 0);
    if (file == nullptr) run_.Fail(Describe(call, errno));
    return file;
  }

  void Close(hdfsFile file, const std::string& path) {
    Timed timed(slot_, "close " + path);
    if (hdfsCloseFile(fs_, file) != 0) run_.Fail(Describe("close " + path, errno));
  }

  // Checks what a read of `length` at `offset` gave: a refusal, or some of the bytes written
  // there, none only at the end of the file.
  bool Check(const std::string& what, const std::string& expected, uint64_t offset, uint64_t length,
             tSize got, int err, const std::string& buffer) {
    if (got < 0) {
      run_.Refused("read", err);
      return false;
    }
    ++run_.reads;
    run_.bytesRead += static_cast<uint64_t>(got);
    const uint64_t wanted =
        offset >= expected.size() ? 0 : std::min<uint64_t>(length, expected.size() - offset);
    const size_t n = static_cast<size_t>(got);
    if (n > wanted || (n == 0 && wanted > 0) ||
        buffer.compare(0, n, expected, std::min<uint64_t>(offset, expected.size()), n) != 0) {
      run_.Fail(what + " returned " + std::to_string(got) + " bytes that differ from the " +
                std::to_string(wanted) + " written: " +
                Difference(expected.substr(std::min<uint64_t>(offset, expected.size()), wanted),
                           buffer.substr(0, n)));
      return false;
    }
    return true;
  }

  // A read may give less than it was asked for: the next goes on from where it ended.
  tSize Pread(hdfsFile file, const std::string& what, uint64_t offset, std::string& buffer,
              int* err) {
    Timed timed(slot_, what);
    errno = 0;
    const tSize got = hdfsPread(fs_, file, static_cast<tOffset>(offset), buffer.data(),
                                static_cast<tSize>(buffer.size()));
    *err = errno;
    return got;
  }

  void ReadWhole(const std::string& path) {
    const std::string& expected = files_.at(path).bytes;
    hdfsFile file = Open(path);
    if (file == nullptr) return;
    uint64_t done = 0;
    for (;;) {
      // Past the end, to see that the file ends there.
      std::string buffer(expected.size() - done + 100, '\x5A');
      const std::string what =
          "pread " + path + " at " + std::to_string(done) + " of " + std::to_string(buffer.size());
      int err = 0;
      const tSize got = Pread(file, what, done, buffer, &err);
      if (!Check(what, expected, done, buffer.size(), got, err, buffer) || got == 0) break;
      done += static_cast<uint64_t>(got);
    }
    Close(file, path);
  }

  void ReadPieces(const std::string& path) {
    const std::string& expected = files_.at(path).bytes;
    hdfsFile file = Open(path);
    if (file == nullptr) return;
    for (int preads = Uniform(1, 4); preads > 0; --preads) {
      const uint64_t offset = Uniform<uint64_t>(0, expected.size() + 100);
      const uint64_t length = OneIn(3) ? Uniform<uint64_t>(1, 200) : Uniform<uint64_t>(1, 150'000);
      std::string buffer(length, '\x5A');
      const std::string what =
          "pread " + path + " at " + std::to_string(offset) + " of " + std::to_string(length);
      int err = 0;
      const tSize got = Pread(file, what, offset, buffer, &err);
      if (!Check(what, expected, offset, length, got, err, buffer)) break;
    }
    Close(file, path);
  }

  TierRun& run_;
  hdfsFS fs_;
  const std::string root_;
  std::mt19937_64 random_;
  Slot slot_;
  std::map<std::string, TierFile> files_;
  int next_ = 0;
};

}  // namespace

SoakResult RunTierSoak(const SoakOptions& options) {
  fs::MiniCluster cluster({.zivus = 2, .secure = options.secure});
  SoakResult result;
  cluster.CreateVolume("cold", kVolume);
  const fs::MiniCluster::Node gateway = cluster.StartGateway("gateway");
  fs::minicluster::VolumeTierRecord tier;
  fs::GatewayInfo& info = *tier.mutable_gateway();
  info.set_gatewayid(static_cast<int64_t>(gateway.id));
  fs::IPAddress& ip = *info.add_serveraddresses();
  ip.set_host(static_cast<int32_t>(gateway.ip));
  ip.set_port(gateway.port);
  info.set_port(gateway.port);
  tier.set_ectier(true);
  tier.set_stripedepthmb(1);
  tier.set_wiresecurity(options.secure);
  cluster.SetVolumeTier("cold", tier);
  fs::SetattrMsg small;
  small.set_chunksize(kTierChunk);
  cluster.SetAttr(kVolume, small);

  TierRun run(options, cluster);
  hdfsFS fs = hdfsConnect("default", 0);
  if (fs == nullptr) {
    result.failures.push_back(Describe("connect", errno));
    return result;
  }
  std::vector<std::unique_ptr<TierWorker>> workers;
  std::vector<Slot*> slots;
  for (int i = 0; i < options.workers; ++i) {
    workers.push_back(std::make_unique<TierWorker>(run, i, fs));
    slots.push_back(&workers.back()->slot());
  }
  Clock::time_point until;
  Clock::time_point worked;
  uint64_t faults = 0;
  std::string faultSummary;
  {
    Watchdog watchdog(run, slots);
    for (size_t i = 0; i < workers.size(); ++i) {
      workers[i]->Begin(i == 0 && options.plantLostCluster);
    }
    const Holdings start = Count();

    Chaos chaos(cluster, {.seed = options.seed,
                          .gateways = true,
                          .record = options.record,
                          .replay = options.replay});
    chaos.Start();
    until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(options.seconds));
    std::vector<std::thread> threads;
    if (!run.failed()) {
      for (auto& worker : workers) threads.emplace_back([&worker, until] { worker->Work(until); });
    }
    std::this_thread::sleep_until(until);
    // The calls that are still under way must end soon, now that the cluster is healthy.
    chaos.Stop();
    watchdog.Healthy();
    for (std::thread& thread : threads) thread.join();
    worked = Clock::now();
    faults = chaos.total();
    faultSummary = chaos.Summary();

    run.healthy = true;
    if (!run.failed()) {
      for (auto& worker : workers) worker->Verify();
    }
    if (!run.failed()) {
      if (const std::string leak = Returned(start); !leak.empty()) run.Fail(leak);
    }
  }
  if (hdfsDisconnect(fs) != 0) run.Fail(Describe("disconnect", errno));
  std::pair<Clock::duration, std::string> longest;
  for (Slot* slot : slots) longest = std::max(longest, slot->Longest());
  result.operations = run.operations;
  result.faults = faults;
  result.summary =
      std::to_string(result.operations) + " operations (" + std::to_string(run.files.load()) +
      " files written, " + std::to_string(run.offloads.load()) + " offloads of " +
      std::to_string(run.purgedClusters.load()) + " clusters, " +
      std::to_string(run.damagedClusters.load()) + " clusters damaged in the stripelets, " +
      std::to_string(run.reads.load()) + " reads of " + std::to_string(run.bytesRead.load()) +
      " bytes, " + std::to_string(cluster.Count(kClusterScan)) + " cluster scans, " +
      std::to_string(cluster.Count(kGatewayRead)) + " reads by the gateway), " + faultSummary +
      "; failed calls:" + run.Refusals() + "; work ended " + Seconds(worked - until) +
      " s late, the longest call took " + Seconds(longest.first) + " s (" + longest.second + ")";
  result.failures = run.failures();
  return result;
}

}  // namespace vekt::soak
