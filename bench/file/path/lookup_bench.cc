#include <benchmark/benchmark.h>

#include <mutex>
#include <unordered_map>

#include "bench/support/compare.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

using bench::Comparison;

constexpr std::string_view kPath = "/warehouse/sales/year/month/day/hour/batch/part-00000";

struct World {
  MiniCluster cluster{{.observe = false}};
  const Fid file = cluster.Put(kPath, "data");
  TestClient client{cluster};
};

World& TheWorld() {
  static World world;
  return world;
}

void Lookups(benchmark::State& state, const LookupOptions& options) {
  VekClient& client = *TheWorld().client;
  Fid fid;
  int err = client.LookupFid(kPath, &fid, {.skipCache = true});
  const bench::CountAllocations allocations(state);
  for (auto _ : state) err |= client.LookupFid(kPath, &fid, options);
  if (err != 0) state.SkipWithError("the lookup failed");
}

void BM_Uncached(benchmark::State& state) { Lookups(state, {.skipCache = true}); }
void BM_FidCache(benchmark::State& state) { Lookups(state, {}); }
// A lookup from a given directory passes the fid cache by.
void BM_DirentCache(benchmark::State& state) {
  Lookups(state, {.startFid = TheWorld().client->GetRootFid()});
}
BENCHMARK(BM_Uncached)->Threads(1)->Threads(16);
BENCHMARK(BM_FidCache)->Threads(1)->Threads(16);
BENCHMARK(BM_DirentCache)->Threads(1)->Threads(16);

const Comparison kFidCache("lookup by fid cache vs uncached", "BM_FidCache/threads:1",
                           "BM_Uncached/threads:1", 20);
const Comparison kDirentCache("lookup by dirent cache vs uncached", "BM_DirentCache/threads:1",
                              "BM_Uncached/threads:1", 20);

void BM_HoldInode(benchmark::State& state) {
  InodeTab table;
  const Fid fid{2049, 40, 7};
  const InodeRef open = table.CreateOrUpdate(fid, {});
  for (auto _ : state) benchmark::DoNotOptimize(table.Find(fid).get());
}
BENCHMARK(BM_HoldInode);

void BM_HoldInLockedMap(benchmark::State& state) {
  std::mutex mutex;
  const Fid fid{2049, 40, 7};
  std::unordered_map<Fid, int> counts = {{fid, 1}};
  for (auto _ : state) {
    for (const int change : {1, -1}) {
      const std::lock_guard lock(mutex);
      benchmark::DoNotOptimize(counts[fid] += change);
    }
  }
}
BENCHMARK(BM_HoldInLockedMap);

const Comparison kHold("inode hold vs locked map", "BM_HoldInode", "BM_HoldInLockedMap", 0);

void BM_RecycleInode(benchmark::State& state) {
  InodeTab table;
  uint32_t number = 0;
  table.CreateOrUpdate({2049, number, 7}, {});
  const bench::CountAllocations allocations(state);
  for (auto _ : state) table.CreateOrUpdate({2049, ++number, 7}, {});
}
BENCHMARK(BM_RecycleInode);

}  // namespace
}  // namespace vekt::fs
