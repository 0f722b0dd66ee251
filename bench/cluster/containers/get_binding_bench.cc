/*
 * Times lookups that hit a warm CidCache, by container and by volume name, beside a hash map under
 * one mutex, and the ZIVU binding beside a bare mutex. The cache is filled once, on the first call
 * to WarmCache, and every benchmark and thread then shares it. Each benchmark fetches the cache
 * before it starts counting allocations, so that filling it is neither timed nor counted.
 */
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/support/compare.h"
#include "tests/cluster/containers/cache_rig.h"

namespace vekt::fs {
namespace {

// The bindings cover containers 10000 to 10063; the volumes' root containers run from 10000 to
// 10999.
constexpr uint32_t kFirstCid = 10000, kContainers = 64, kVolumes = 1000;

// They share their first two bytes, which a hash of those alone would put in one chain.
const std::vector<std::string>& VolumeNamesForBench() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> made;
    // The names are distinct, since i * 7919 grows with i and its largest value, 7,911,081, fits
    // in 32 bits: "vo0", "vo7919", "vo15838" and so on.
    for (uint32_t i = 0; i < kVolumes; ++i) made.push_back("vo" + std::to_string(i * 7919));
    return made;
  }();
  return names;
}

// The cluster has gone by the time this returns; hits do not need it.
CidCache& WarmCache() {
  // A static's initializer runs once even when several threads arrive together, so they all get
  // the same filled cache.
  static ClientCore* const core = [] {
    CacheRig rig;
    const IpAddr ip = IpAddr::FromIpv4(0x7F000003);
    const uint16_t port = 5660;
    for (uint32_t i = 0; i < kContainers; ++i) {
      rig.cache().AddEntriesForCid(kFirstCid + i, {&ip, 1}, {&port, 1}, false, "bench");
    }
    for (uint32_t i = 0; i < kVolumes; ++i) {
      rig.cache().AddVolumeEntry(VolumeNamesForBench()[i], kFirstCid + i);
    }
    // Taking the core from the rig keeps it alive when the rig is destroyed here. Nothing deletes
    // it afterwards, so the reference that WarmCache returns stays good until the process ends.
    return rig.core.release();
  }();
  return core->GetCidCache();
}

void BM_CachedGetBinding(benchmark::State& state) {
  CidCache& cache = WarmCache();
  bench::CountAllocations allocations(state);
  // Each thread counts for itself, from the same start: 0 asks for container 10000, 63 for 10063
  // and 64 for 10000 again.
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
    // The table never changes once built, so the lock is here as part of the cost being measured.
    // The mutex is static so that all the threads contend for the same one.
    std::lock_guard lock(mutex);
    // The result of find is used unchecked, which holds only while the keys asked for are the ones
    // inserted above.
    benchmark::DoNotOptimize(table.find(kFirstCid + i++ % kContainers)->second);
  }
}

BENCHMARK(BM_CachedGetBinding)->Threads(1)->Threads(8)->Threads(16);
BENCHMARK(BM_LockedHashLookup)->Threads(1)->Threads(8)->Threads(16);

void BM_CachedVolume(benchmark::State& state) {
  CidCache& cache = WarmCache();
  const std::vector<std::string>& names = VolumeNamesForBench();
  bench::CountAllocations allocations(state);
  uint32_t i = 0;
  for (auto _ : state) {
    // Cleared each time, so that an earlier answer cannot pass for this one; the cached roots
    // start at 10000, so 0 can only mean that none was found.
    uint32_t cid = 0;
    const int err = cache.GetCidForVolume({.volname = names[i++ % kVolumes]}, &cid);
    if (err != 0 || cid == 0) state.SkipWithError("not cached");
  }
}

void BM_LockedNameLookup(benchmark::State& state) {
  static std::mutex mutex;
  static const auto table = [] {
    std::unordered_map<std::string, uint32_t> map;
    for (uint32_t i = 0; i < kVolumes; ++i) map[VolumeNamesForBench()[i]] = i;
    return map;
  }();
  const std::vector<std::string>& names = VolumeNamesForBench();
  uint32_t i = 0;
  for (auto _ : state) {
    std::lock_guard lock(mutex);
    benchmark::DoNotOptimize(table.find(names[i++ % kVolumes])->second);
  }
}

BENCHMARK(BM_CachedVolume);
BENCHMARK(BM_LockedNameLookup);

void BM_ZivuBinding(benchmark::State& state) {
  CidCache& cache = WarmCache();
  bench::CountAllocations allocations(state);
  for (auto _ : state) benchmark::DoNotOptimize(cache.GetZivuBinding(false));
}

void BM_BareMutex(benchmark::State& state) {
  static std::mutex mutex;
  for (auto _ : state) {
    std::lock_guard lock(mutex);
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_ZivuBinding);
// With no Threads call this runs on one thread, so it gives the cost of an uncontended lock and
// unlock.
BENCHMARK(BM_BareMutex);

// 0.5 lets the cached lookup take up to twice as long as the locked one.
const bench::Comparison kOne("cached GetBinding vs locked hash", "BM_CachedGetBinding/threads:1",
                             "BM_LockedHashLookup/threads:1", 0.5);
const bench::Comparison kEight("cached GetBinding vs locked hash, 8 threads",
                               "BM_CachedGetBinding/threads:8", "BM_LockedHashLookup/threads:8",
                               0.5);
const bench::Comparison kSixteen("cached GetBinding vs locked hash, 16 threads",
                                 "BM_CachedGetBinding/threads:16", "BM_LockedHashLookup/threads:16",
                                 0.5);
const bench::Comparison kVolume("cached volume root vs locked name lookup", "BM_CachedVolume",
                                "BM_LockedNameLookup", 0.5);
const bench::Comparison kZivu("ZIVU binding vs bare mutex", "BM_ZivuBinding", "BM_BareMutex", 0);

}  // namespace
}  // namespace vekt::fs
