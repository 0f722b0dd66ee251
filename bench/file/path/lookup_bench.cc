/*
 * Times three ways to look up one path, then holding and reading an inode against a map behind a
 * mutex. All threads of a run share one cluster and client, one inode table and one locked map,
 * each a function-local static built on first use. Set-up such as a first lookup or an open
 * happens before the timed loop. The comparison tables refer to the benchmarks by their registered
 * names.
 */
#include <benchmark/benchmark.h>

#include <mutex>
#include <unordered_map>

#include "bench/support/compare.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

using bench::Comparison;

// Seven directories deep, so that a lookup which walks the path has real work to do.
constexpr std::string_view kPath = "/warehouse/sales/year/month/day/hour/batch/part-00000";

// Members are built in this order and destroyed in reverse: the file exists before the client
// starts, and the client goes before its cluster.
struct World {
  MiniCluster cluster{{.observe = false}};
  const Fid file = cluster.Put(kPath, "data");
  TestClient client{cluster};
};

World& TheWorld() {
  static World world;
  return world;
}

// Errors are ORed together and tested once after the loop, which keeps a branch out of the timing.
// Mixed codes make the sum meaningless except as zero or not zero.
void Lookups(benchmark::State& state, const LookupOptions& options) {
  VekClient& client = *TheWorld().client;
  Fid fid;
  // Untimed, and ahead of the allocation counter, so that first-call costs stay out of both.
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

// The names carry the thread count as the library appends it, so a change to a Threads() call must
// be repeated here.
const Comparison kLookups[] = {
    {"lookup by fid cache vs uncached", "BM_FidCache/threads:1", "BM_Uncached/threads:1", 20},
    {"the same, 16 threads", "BM_FidCache/threads:16", "BM_Uncached/threads:16", 20},
    {"lookup by dirent cache vs uncached", "BM_DirentCache/threads:1", "BM_Uncached/threads:1", 20},
    {"the same, 16 threads", "BM_DirentCache/threads:16", "BM_Uncached/threads:16", 20},
};

// The table is shared by the threads of each benchmark, as a client's is.
InodeTab& SharedTable() {
  static InodeTab table;
  return table;
}

// The table and the locked map are both asked for this one fid, so that they do comparable work.
constexpr Fid kHeld{2049, 40, 7};

// A further hold on an inode that the caller holds, and its release, take no lock.
void BM_ShareInode(benchmark::State& state) {
  // Built once, whichever thread comes first. The table is constructed during this initialisation,
  // so it is destroyed after this hold. In the loop the temporary reference dies with its
  // statement: one hold and one release per iteration.
  static const InodeRef open = SharedTable().CreateOrUpdate(kHeld, {});
  for (auto _ : state) benchmark::DoNotOptimize(InodeRef::Share(*open).get());
}
BENCHMARK(BM_ShareInode)->Threads(1)->Threads(16);

// A hold found by fid takes the table's mutex; its release does not.
void BM_FindInode(benchmark::State& state) {
  static const InodeRef open = SharedTable().CreateOrUpdate(kHeld, {});
  for (auto _ : state) benchmark::DoNotOptimize(SharedTable().Find(kHeld).get());
}
BENCHMARK(BM_FindInode)->Threads(1)->Threads(16);

// The baseline: one mutex over all entries. The entry for kHeld is there from the start and is not
// erased, so lookups may use the iterator without testing it.
struct LockedMap {
  std::mutex mutex;
  std::unordered_map<Fid, VekClntFileAttr> entries = {{kHeld, {}}};
};

LockedMap& SharedMap() {
  static LockedMap map;
  return map;
}

void BM_HoldInLockedMap(benchmark::State& state) {
  LockedMap& map = SharedMap();
  for (auto _ : state) {
    // A hold and its release, each under its own lock: +1, then -1, so nlink is back where it was
    // after every iteration.
    for (const int change : {1, -1}) {
      const std::lock_guard lock(map.mutex);
      benchmark::DoNotOptimize(map.entries[kHeld].nlink += change);
    }
  }
}
BENCHMARK(BM_HoldInLockedMap)->Threads(1)->Threads(16);

// The attributes of a file that this client holds open, as a getattr gets them.
void BM_CachedGetAttr(benchmark::State& state) {
  // Keeps the file open for all runs. TheWorld() is first completed inside the initialiser, if not
  // before, so this reference is released while the client still exists.
  static const InodeRef open = [] {
    InodeRef inode;
    if (TheWorld().client->Open(kPath, &inode) != 0) abort();
    return inode;
  }();
  VekClient& client = *TheWorld().client;
  VekClntFileAttr fattr;
  int err = 0;
  for (auto _ : state) err |= client.GetAttr(open->primaryFid(), &fattr);
  if (err != 0) state.SkipWithError("the getattr failed");
}
BENCHMARK(BM_CachedGetAttr)->Threads(1)->Threads(16);

// Copies the whole attribute struct under the lock, which is what a getattr answered from memory
// has to hand its caller.
void BM_CopyFromLockedMap(benchmark::State& state) {
  LockedMap& map = SharedMap();
  VekClntFileAttr fattr;
  for (auto _ : state) {
    const std::lock_guard lock(map.mutex);
    fattr = map.entries.find(kHeld)->second;
    benchmark::DoNotOptimize(fattr);
  }
}
BENCHMARK(BM_CopyFromLockedMap)->Threads(1)->Threads(16);

const Comparison kComparisons[] = {
    {"inode hold vs locked map", "BM_ShareInode/threads:1", "BM_HoldInLockedMap/threads:1", 1},
    {"the same, 16 threads", "BM_ShareInode/threads:16", "BM_HoldInLockedMap/threads:16", 1},
    {"inode hold by fid vs locked map", "BM_FindInode/threads:1", "BM_HoldInLockedMap/threads:1",
     0},
    {"the same, 16 threads", "BM_FindInode/threads:16", "BM_HoldInLockedMap/threads:16", 0},
    {"cached getattr vs locked map", "BM_CachedGetAttr/threads:1", "BM_CopyFromLockedMap/threads:1",
     0},
    {"the same, 16 threads", "BM_CachedGetAttr/threads:16", "BM_CopyFromLockedMap/threads:16", 0},
};

// Every iteration asks for a fid not seen before (numbers 1, 2, 3 and so on) and drops the
// returned reference at once, so no inode is held when the next is made. The first creation,
// number 0, comes before the allocation counter.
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
