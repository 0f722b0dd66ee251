/*
 * Times hits in the policy name cache against finds in a plain map without a lock, over the same
 * 256 names. Both run through one loop that takes the lookup as a callable, on a world that is
 * const once built, so threads share it without locking the map.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "bench/support/compare.h"
#include "file/policy/policy_caches.h"

namespace vekt::fs {
namespace {

struct World {
  World() {
    for (uint32_t id = 1; id <= 256; ++id) {
      // The reference is good only until the next emplace_back may move the strings, so it is used
      // within this pass alone.
      const std::string& name = names.emplace_back("department-policy-" + std::to_string(id));
      cache.Insert(name, id);
      plain[name] = id;
    }
  }

  std::vector<std::string> names;
  PolicyNameToIdCache cache;
  std::unordered_map<std::string, uint32_t> plain;
};

void LookUpNames(benchmark::State& state, auto lookup) {
  static const World world;
  // Each thread counts for itself and wraps round: lookup 256 takes name 0 again.
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lookup(world, world.names[next++ % world.names.size()]));
  }
}

void BM_PolicyCache(benchmark::State& state) {
  LookUpNames(state, [](auto& world, auto& name) { return world.cache.Lookup(name); });
}
BENCHMARK(BM_PolicyCache)->Threads(1)->Threads(8);

void BM_UnlockedMap(benchmark::State& state) {
  // Every name was inserted, so find cannot return end().
  LookUpNames(state, [](auto& world, auto& name) { return world.plain.find(name)->second; });
}
BENCHMARK(BM_UnlockedMap)->Threads(1)->Threads(8);

const bench::Comparison kOneThread("policy cache hit vs an unlocked map",
                                   "BM_PolicyCache/threads:1", "BM_UnlockedMap/threads:1", 0);
const bench::Comparison kEightThreads("policy cache hit vs an unlocked map, 8 threads",
                                      "BM_PolicyCache/threads:8", "BM_UnlockedMap/threads:8", 0);

}  // namespace
}  // namespace vekt::fs
