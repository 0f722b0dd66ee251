#include <mutex>
#include <unordered_map>

#include "bench/support/compare.h"
#include "tests/cluster/containers/cache_rig.h"

namespace vekt::fs {
namespace {

constexpr uint32_t kFirstCid = 10000, kContainers = 64;

// The cluster has gone by the time this returns; hits do not need it.
CidCache& WarmCache() {
  static ClientCore* const core = [] {
    CacheRig rig;
    const IpAddr ip = IpAddr::FromIpv4(0x7F000003);
    const uint16_t port = 5660;
    for (uint32_t i = 0; i < kContainers; ++i) {
      rig.cache().AddEntriesForCid(kFirstCid + i, {&ip, 1}, {&port, 1}, false, "bench");
    }
    return rig.core.release();
  }();
  return core->GetCidCache();
}

void BM_CachedGetBinding(benchmark::State& state) {
  CidCache& cache = WarmCache();
  bench::CountAllocations allocations(state);
  uint32_t i = 0;
  for (auto _ : state) {
    int serverId, err;
    benchmark::DoNotOptimize(
        cache.GetBinding(kFirstCid + i++ % kContainers, false, &serverId, &err));
  }
}

void BM_LockedHashLookup(benchmark::State& state) {
  static std::mutex mutex;
  static const auto table = [] {
    std::unordered_map<uint32_t, uint32_t> map;
    for (uint32_t i = 0; i < kContainers; ++i) map[kFirstCid + i] = i;
    return map;
  }();
  uint32_t i = 0;
  for (auto _ : state) {
    std::lock_guard lock(mutex);
    benchmark::DoNotOptimize(table.find(kFirstCid + i++ % kContainers)->second);
  }
}

BENCHMARK(BM_CachedGetBinding)->Threads(1)->Threads(8);
BENCHMARK(BM_LockedHashLookup)->Threads(1)->Threads(8);

const bench::Comparison kOne("cached GetBinding vs locked hash", "BM_CachedGetBinding/threads:1",
                             "BM_LockedHashLookup/threads:1", 0.5);
const bench::Comparison kEight("cached GetBinding vs locked hash, 8 threads",
                               "BM_CachedGetBinding/threads:8", "BM_LockedHashLookup/threads:8",
                               0.5);

}  // namespace
}  // namespace vekt::fs
