// A sequential reader of an offloaded file, with read-ahead and without, on a tier where a
// fragment read costs 2 ms unless an advice for its range came first; and how often each reads a
// cluster scan per MiB.
#include <benchmark/benchmark.h>
#include <sys/uio.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/support/compare.h"
#include "file/handle/ra_runner.h"
#include "file/inode/file_attr.h"
#include "file/inode/inode_ref.h"
#include "minicluster/control/control.pb.h"
#include "tests/support/test_client.h"
#include "tier/read/chunk_read.h"
#include "tier/tokens/tier_state.h"
#include "tier/tokens/token_fetch.h"

namespace vekt::fs {
namespace {

using bench::Comparison;

constexpr uint64_t kReadMiB = 1 << 20;
// 512 clusters of 64 KiB, which is eight groups of 64 clusters.
constexpr uint64_t kFileBytes = 32 * kReadMiB;
// A pass makes 256 reads of this size. The file size must stay a multiple of it, since a pass
// takes a short read as a failure.
constexpr uint32_t kReadSize = 128 << 10;
const MiniCluster::Proc kReadProc(FileServerProgramId, FileReadMCProc);
const MiniCluster::Proc kAdviceProc(FileServerProgramId, AdviseFileProc);
const MiniCluster::Proc kScanProc(FileServerProgramId, FileClusterScanProc);

// Holds the cluster, one client and two files of equal bytes, one offloaded whole and one only in
// its last 4 MiB. Hooks on the cluster's calls imitate a cold tier: advice calls record blocks in
// `warm`, and fragment reads look there to see whether they must wait. Cool() has to run before
// each Pass(), or the pass profits from what the one before it left.
struct ReadAheadWorld {
  ReadAheadWorld() {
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
    SetattrMsg whole;
    // Set on the directory before the files are put into it, because Pass() reads the whole file
    // through the file's own fid.
    whole.set_chunksize(0);
    whole.set_datainprimaryfid(true);
    cluster.SetAttr("/cold", whole);
    const std::string bytes(kFileBytes, 'r');
    offloaded = cluster.Put("/cold/offloaded", bytes);
    resident = cluster.Put("/cold/resident", bytes);
    minicluster::OffloadCommand all;
    all.set_ctype(FCT_OFF);
    all.set_stripeletsize(kReadMiB);
    auto& range = *all.add_purge();
    range.set_offset(0);
    range.set_length(kFileBytes);
    cluster.Offload("/cold/offloaded", all);
    // Only the last group of 64 clusters is offloaded; the others have no purged cluster.
    minicluster::OffloadCommand last = all;
    // The purge starts at 28 MiB and runs to the end of the file, so the first seven groups keep
    // their data.
    last.mutable_purge(0)->set_offset(kFileBytes - 4 * kReadMiB);
    last.mutable_purge(0)->set_length(4 * kReadMiB);
    cluster.Offload("/cold/resident", last);
    // The runner is global to the process, so it is started only if nothing has given it threads
    // yet.
    if (g_RARunner().numThreads() == 0 && g_RARunner().init(16) != 0) {
      throw std::runtime_error("no read-ahead threads");
    }
    // The cold tier: a read of a stripelet's range that no advice named waits 2 ms.
    cluster.On(kAdviceProc).Before([this](const MiniCluster::ObservedCall& call) {
      const auto request = call.As<AdviseFileRequest>();
      std::lock_guard lock(mutex);
      // Marks the blocks by index: an advice for 128 KiB at 1 MiB adds blocks 128 to 143 of that
      // stripelet.
      for (uint64_t at = request.offset(); at < request.offset() + request.count(); at += 8192) {
        warm.emplace(request.fid().cinum(), at / 8192);
      }
    });
    cluster.On(kReadProc)
        .If<ReadFileRequest>([this](const ReadFileRequest& request) {
          // Reads of the two files themselves are data that was not offloaded and are never
          // delayed. Both fids are set before this rule is installed and do not change after, so
          // they are read without the lock.
          if (request.fid().cinum() == offloaded.cinum() ||
              request.fid().cinum() == resident.cinum()) {
            return false;
          }
          std::lock_guard lock(mutex);
          // Only the block at the read's start is looked up. It stays in the set after the read,
          // until Cool() clears it.
          return warm.count({request.fid().cinum(), request.offset() / 8192}) == 0;
        })
        .Delay(std::chrono::milliseconds(2));
  }

  // One sequential pass over `fid` by a reader that starts cold: no tokens, no pattern, no advice.
  bool Pass(const FidMsg& fid, bool readAhead) {
    VekClntFileAttr fattr;
    if (client->GetAttr(Fid(fid), &fattr) != 0) return false;
    InodeRef inode = client->GetInodeTable().GetInodeWithRef2(Fid(fid), fattr);
    client->readAheads().set_enabled(readAhead);
    std::vector<char> buffer(kReadSize);
    const iovec iov = {buffer.data(), buffer.size()};
    for (uint64_t off = 0; off < kFileBytes; off += kReadSize) {
      bool eof = false;
      uint64_t bytes = 0;
      if (client->chunkReads().TieredChunkRead(*inode, fid, 0, off, kReadSize, {&iov, 1}, &eof,
                                               &bytes) != static_cast<int>(kReadSize)) {
        return false;
      }
    }
    return true;
  }

  // Forgets what the last pass left: its pieces, the file's tokens and pattern, the warm ranges.
  void Cool(const FidMsg& fid) {
    // Work started by the last pass can still hold the inode after Pass() has returned. Waiting
    // for those references to go keeps late pieces from refilling the state that is reset below.
    for (;;) {
      const InodeRef found = client->GetInodeTable().Find(Fid(fid));
      if (!found || found->refCount() <= 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    VekClntFileAttr fattr;
    if (client->GetAttr(Fid(fid), &fattr) == 0) {
      InodeRef inode = client->GetInodeTable().GetInodeWithRef2(Fid(fid), fattr);
      // Covers all 512 clusters, for the calling thread's user. Cool() and Pass() run on the same
      // benchmark thread, so this is the user that the pass read as.
      TieredTokenInvalidate(*inode, 0, 0, kFileBytes, kFileBytes / 65536,
                            client->GetThreadLocalUserId());
      TierState& state = TierState::Of(*inode);
      // This lock is released at the end of the block, before `mutex` is taken, so the two are
      // never held together.
      const std::lock_guard lock(state.raLock());
      state.raState().Init();
    }
    std::lock_guard lock(mutex);
    warm.clear();
  }

  MiniCluster cluster;
  TestClient client{cluster};
  FidMsg offloaded;
  FidMsg resident;
  std::mutex mutex;
  std::set<std::pair<uint32_t, uint64_t>> warm;  // Stripelet and 8 KiB block; guarded by mutex.
};

ReadAheadWorld& TheReadAheadWorld() {
  // Never destroyed, so the `this` that the cluster's hooks captured stays valid until the process
  // ends.
  static ReadAheadWorld* const world = new ReadAheadWorld;
  return *world;
}

void SequentialPasses(benchmark::State& state, bool offloadedWhole, bool readAhead) {
  ReadAheadWorld& world = TheReadAheadWorld();
  const FidMsg fid = offloadedWhole ? world.offloaded : world.resident;
  size_t scans = 0;
  for (auto _ : state) {
    state.PauseTiming();
    world.Cool(fid);
    // Taken after Cool(), so that only scans made during the pass are counted.
    const size_t before = world.cluster.Count(kScanProc);
    state.ResumeTiming();
    if (!world.Pass(fid, readAhead)) {
      state.SkipWithError("a read failed");
      break;
    }
    state.PauseTiming();
    scans += world.cluster.Count(kScanProc) - before;
    // The timer must be running when an iteration ends, since the next one begins by pausing it.
    state.ResumeTiming();
  }
  // The client is shared by all four benchmarks, so the switch goes back on even after a failed
  // pass.
  world.client->readAheads().set_enabled(true);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  // Three passes cover 96 MiB, so one scan per group of 64 clusters, 24 in all, would give 0.25.
  // The lower bound of 1 keeps the divisor above zero.
  state.counters["scans_per_MiB"] = benchmark::Counter(
      static_cast<double>(scans) /
      static_cast<double>(std::max<int64_t>(1, state.iterations()) * (kFileBytes / kReadMiB)));
}

void BM_TieredReadAheadOn(benchmark::State& state) { SequentialPasses(state, true, true); }
void BM_TieredReadAheadOff(benchmark::State& state) { SequentialPasses(state, true, false); }
void BM_TieredResidentGroupsOn(benchmark::State& state) { SequentialPasses(state, false, true); }
void BM_TieredResidentGroupsOff(benchmark::State& state) { SequentialPasses(state, false, false); }
// The fixed count becomes part of the reported name, as "/iterations:3", which the comparison
// below has to repeat exactly.
BENCHMARK(BM_TieredReadAheadOn)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TieredReadAheadOff)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TieredResidentGroupsOn)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TieredResidentGroupsOff)->UseRealTime()->Iterations(3);

// If each of a pass's 256 reads waits for one cold fragment, the delays alone come to 512 ms;
// read-ahead gains by sending the advice before the read.
const Comparison kReadAhead("sequential tiered reads, 2 ms per cold fragment, read-ahead on vs off",
                            "BM_TieredReadAheadOn/iterations:3/real_time",
                            "BM_TieredReadAheadOff/iterations:3/real_time", 1.5);

}  // namespace
}  // namespace vekt::fs
