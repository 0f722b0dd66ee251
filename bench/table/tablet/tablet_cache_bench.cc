/*
 * Times finding the tablet that covers a key in one TabletCache that holds 16 tables, against an
 * ordered map per table under its own mutex. Shared() builds the tables on first use and fills
 * both sides with equal tablets; both benchmarks then walk the same keys. The thread index picks
 * the table, so with 16 threads no two share a map's mutex, while all of them use the one cache.
 */
#include <benchmark/benchmark.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench/support/compare.h"
#include "table/tablet/row_key.h"
#include "table/tablet/tablet_cache.h"

namespace vekt::fs {
namespace {

// Each thread looks keys up in a table of its own, of this many tablets with 24-byte keys.
constexpr int kTables = 16;
constexpr int kTabletsPerTable = 200;

// The prefix has 13 characters and the number nine digits, so two 'x' fill the key to 24. The
// fixed width keeps byte order the same as the order of i.
std::string KeyOf(int i) {
  std::string key = "user-row-key-" + std::to_string(100000000 + i);
  key.resize(24, 'x');
  return key;
}

TabletEntry Tablet(int table, int i) {
  TabletEntry tablet;
  // Tablet 3 runs from key 30 to key 40, where tablet 4 starts, so neighbours leave no gap.
  tablet.SetRange(i == 0 ? "" : KeyOf(i * 10), i + 1 == kTabletsPerTable ? "" : KeyOf(i * 10 + 10));
  tablet.set_fid({static_cast<uint32_t>(2049 + table), static_cast<uint32_t>(16 + i), 1});
  return tablet;
}

struct Tables {
  Tables() : cache(kTables * kTabletsPerTable + 1) {
    for (int t = 0; t < kTables; ++t) {
      sets.push_back(std::make_unique<TabletSet>(cache, "t" + std::to_string(t)));
      for (int i = 0; i < kTabletsPerTable; ++i) {
        cache.Add(*sets.back(), Tablet(t, i));
        maps[t].tablets.emplace(Tablet(t, i).startKey(), Tablet(t, i));
      }
    }
  }
  TabletCache cache;
  std::vector<std::unique_ptr<TabletSet>> sets;
  // The baseline: an ordered map per table under a mutex of its own.
  struct Map {
    std::mutex mutex;
    std::map<std::string, TabletEntry, KeyLess> tablets;
  } maps[kTables];
};

Tables& Shared() {
  static auto* const tables = new Tables();
  return *tables;
}

void BM_TabletCacheHit(benchmark::State& state) {
  Tables& tables = Shared();
  TabletSet& set = *tables.sets[state.thread_index() % kTables];
  TabletEntry out;
  int i = 0;
  for (auto _ : state) {
    // Ten successive keys fall in one tablet, and after key 1999 the walk starts again.
    const std::string key = KeyOf(i++ % (kTabletsPerTable * 10));
    benchmark::DoNotOptimize(tables.cache.Find(set, key, &out));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TabletCacheHit)->Threads(1)->Threads(16)->UseRealTime();

void BM_MapLookupAndCopy(benchmark::State& state) {
  Tables& tables = Shared();
  Tables::Map& map = tables.maps[state.thread_index() % kTables];
  TabletEntry out;
  int i = 0;
  for (auto _ : state) {
    const std::string key = KeyOf(i++ % (kTabletsPerTable * 10));
    const std::lock_guard lock(map.mutex);
    // The tablet before the first one that starts after the key covers it: key 37 finds start 40
    // and steps back to 30.
    auto it = map.tablets.upper_bound(key);
    out = std::prev(it)->second;
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapLookupAndCopy)->Threads(1)->Threads(16)->UseRealTime();

const bench::Comparison kOne("tablet cache hit vs map and mutex, 1 thread",
                             "BM_TabletCacheHit/real_time/threads:1",
                             "BM_MapLookupAndCopy/real_time/threads:1", 0.7);
const bench::Comparison kSixteen("tablet cache hit vs map and mutex, 16 threads on 16 tables",
                                 "BM_TabletCacheHit/real_time/threads:16",
                                 "BM_MapLookupAndCopy/real_time/threads:16", 0.5);

}  // namespace
}  // namespace vekt::fs
