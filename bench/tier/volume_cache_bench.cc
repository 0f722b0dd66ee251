/*
 * Times lookups in a client's volume cache against a map under a reader-writer lock, and again
 * while the creation of another volume is kept waiting. World sets up the rule that answers for
 * volumes 1 to 64 and asks for them once, so that the timed calls find them cached. All cache
 * benchmarks share that one World, and g_next spreads the starting volumes over threads and runs.
 * HeldCreation adds the waiting miss around the timed loop of the last benchmark.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "bench/support/compare.h"
#include "proto/zivu.pb.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

using bench::Comparison;

constexpr uint64_t kVolumes = 64;

// A client whose volume cache holds kVolumes volumes, which ZIVU answered through a rule.
struct World {
  World() {
    cluster.On(MiniCluster::Proc(ProgramId::ZIVUServer, zivu::VolumeTierGatewayProc))
        .If(std::function<bool(const zivu::VolumeTierGatewayRequest&)>(
            [](const zivu::VolumeTierGatewayRequest& request) {
              // Stops at kVolumes so that the higher numbers are left to the rules of
              // HeldCreation.
              return request.volumeid() <= static_cast<int32_t>(kVolumes);
            }))
        .Answer<zivu::VolumeTierGatewayRequest, zivu::VolumeTierGatewayResponse>(
            [](const auto& request, auto& reply) {
              reply.set_volumeid(request.volumeid());
              reply.set_isectier(true);
              reply.set_ecstripedepthmb(4);
            });
    // Runs after the rule is in place, as these calls depend on its answers. Their results are
    // dropped: a volume that did not get cached shows up later as "not cached".
    for (uint64_t volId = 1; volId <= kVolumes; ++volId) {
      bool isEc = false;
      uint64_t size = 0;
      (void)client->GetVolCache().GetVolumeECProps(volId, &isEc, &size);
    }
  }
  // A cluster of its own name: the other benchmarks of the program keep theirs running.
  MiniCluster cluster{{.name = "volumes"}};
  // Declared after the cluster it connects to, so it is built later and destroyed first.
  TestClient client{cluster};
};

// Built on the first call; threads that arrive meanwhile wait for it. The benchmarks call this
// before their timed loops, so the setup is not measured.
World& TheWorld() {
  static World world;
  return world;
}

std::atomic<uint64_t> g_next = 0;

void BM_CachedVolumeLookup(benchmark::State& state) {
  VolCache& volumes = TheWorld().client->GetVolCache();
  uint64_t volId = g_next++ % kVolumes;
  for (auto _ : state) {
    bool isEc = false;
    uint64_t size = 0;
    // Maps the running number to volumes 1 to 64. As 7 and 64 share no factor, a thread visits all
    // 64 before repeating: from 60 it asks for 61, then for 67 % 64 + 1 = 4.
    if (!volumes.LookupVolumeECProps(volId % kVolumes + 1, &isEc, &size)) {
      state.SkipWithError("not cached");
    }
    benchmark::DoNotOptimize(size);
    volId += 7;
  }
}
BENCHMARK(BM_CachedVolumeLookup)->Threads(1)->Threads(16)->UseRealTime();

// The baseline: the same facts in a map under a reader-writer lock.
struct Facts {
  bool isEc = true;
  // 4 << 20 is 4194304 bytes, matching the depth of 4 MB in World's answer.
  uint64_t size = 4 << 20;
};
std::shared_mutex g_mapLock;
std::unordered_map<uint64_t, Facts> g_map = [] {
  std::unordered_map<uint64_t, Facts> map;
  for (uint64_t volId = 1; volId <= kVolumes; ++volId) map[volId] = {};
  return map;
}();

void BM_SharedMutexMap(benchmark::State& state) {
  uint64_t volId = g_next++ % kVolumes;
  for (auto _ : state) {
    bool isEc = false;
    uint64_t size = 0;
    {
      // The facts are copied out within this scope, so the lock is released before the rest of the
      // iteration.
      std::shared_lock lock(g_mapLock);
      const auto found = g_map.find(volId % kVolumes + 1);
      if (found == g_map.end()) state.SkipWithError("not found");
      isEc = found->second.isEc;
      if (isEc) size = found->second.size;
    }
    benchmark::DoNotOptimize(size);
    volId += 7;
  }
}
BENCHMARK(BM_SharedMutexMap)->Threads(1)->Threads(16)->UseRealTime();

// Keeps a miss on a volume of its own waiting at ZIVU for as long as it lives, on a thread of its
// own. Each hold takes a new volume, as the one before may have been cached once let go.
class HeldCreation {
 public:
  explicit HeldCreation(World& world)
      : world_(world),
        volId_(kVolumes + ++held_),
        gate_(
            world.cluster.On(MiniCluster::Proc(ProgramId::ZIVUServer, zivu::VolumeTierGatewayProc))
                .If(std::function<bool(const zivu::VolumeTierGatewayRequest&)>(
                    [volId = volId_](const zivu::VolumeTierGatewayRequest& request) {
                      // The lambda keeps its own copy of the number, so the rule does not depend
                      // on this object staying alive.
                      return request.volumeid() == static_cast<int32_t>(volId);
                    }))
                .Hold()),
        miss_([this] {
          RpcBinding* binding = nullptr;
          (void)world_.client->GetVolCache().GetVolumeGatewayBinding(volId_, &binding);
        }) {
    gate_.WaitFor();
  }
  ~HeldCreation() {
    // Must come before the join: the miss cannot finish while its answer is held, and the join
    // would wait forever.
    gate_.Open();
    miss_.join();
  }

 private:
  // A plain counter suffices because only thread 0 creates these objects. The first hold takes
  // volume 65, the next 66.
  static inline uint64_t held_ = 0;

  World& world_;
  const uint64_t volId_;
  // Members are initialized in this order, so the holding rule exists before the thread below
  // sends its request.
  MiniCluster::Gate gate_;
  std::thread miss_;
};

// The cached lookups of BM_CachedVolumeLookup, while another volume's creation waits at ZIVU.
void BM_LookupDuringHeldCreation(benchmark::State& state) {
  World& world = TheWorld();
  std::unique_ptr<HeldCreation> held;
  // One hold serves all threads. They enter and leave the timed loop together, so it is in place
  // before the first lookup and is let go only after the last.
  if (state.thread_index() == 0) held = std::make_unique<HeldCreation>(world);
  VolCache& volumes = world.client->GetVolCache();
  uint64_t volId = g_next++ % kVolumes;
  for (auto _ : state) {
    bool isEc = false;
    uint64_t size = 0;
    if (!volumes.LookupVolumeECProps(volId % kVolumes + 1, &isEc, &size)) {
      state.SkipWithError("not cached");
    }
    benchmark::DoNotOptimize(size);
    volId += 7;
  }
}
BENCHMARK(BM_LookupDuringHeldCreation)->Threads(1)->Threads(16)->UseRealTime();

const Comparison kOne("cached volume lookup vs shared-mutex map, 1 thread",
                      "BM_CachedVolumeLookup/real_time/threads:1",
                      "BM_SharedMutexMap/real_time/threads:1", 0);
const Comparison kSixteen("cached volume lookup vs shared-mutex map, 16 threads",
                          "BM_CachedVolumeLookup/real_time/threads:16",
                          "BM_SharedMutexMap/real_time/threads:16", 1 / 1.5);
// The second name is the plain cached lookup at the same thread count, so the two differ only in
// the creation that waits.
const Comparison kHeldOne("cached volume lookup during a held creation vs none, 1 thread",
                          "BM_LookupDuringHeldCreation/real_time/threads:1",
                          "BM_CachedVolumeLookup/real_time/threads:1", 1 / 1.2);
const Comparison kHeldSixteen("cached volume lookup during a held creation vs none, 16 threads",
                              "BM_LookupDuringHeldCreation/real_time/threads:16",
                              "BM_CachedVolumeLookup/real_time/threads:16", 1 / 1.2);

}  // namespace
}  // namespace vekt::fs
