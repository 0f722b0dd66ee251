#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "bench/support/compare.h"
#include "minicluster/fixture/mini_cluster.h"
#include "stream/client/runnel_client.h"
#include "stream/client/stream_info.h"

namespace vekt::fs {
namespace {

using bench::Comparison;

struct World {
  World() {
    cluster.CreateTable("/s", {.families = {{1, "default"}, {2, "topicMeta"}}, .stream = true});
    if (err != 0 || client.OpenStreamAndCache("/s", &held) != 0) {
      throw std::runtime_error("no stream");
    }
  }

  MiniCluster cluster{{.observe = false}};
  int err = -1;
  RunnelClient client{nullptr, &err, RunnelMagic::kAdmin};
  RunnelStreamInfo* held = nullptr;  // keeps the stream cached
};

World& TheWorld() {
  static World world;
  return world;
}

void BM_CachedOpenAndClose(benchmark::State& state) {
  World& world = TheWorld();
  const std::string name = "/s";
  bench::CountAllocations count(state);
  for (auto _ : state) {
    RunnelStreamInfo* sinfo = nullptr;
    if (world.client.OpenStreamAndCache(name, &sinfo) != 0) state.SkipWithError("no stream");
    world.client.CloseStream(sinfo, 0);
  }
}
BENCHMARK(BM_CachedOpenAndClose)->Threads(1)->Threads(8);

// The least that a cache of counted handles by name can do.
void BM_GuardedMapLookup(benchmark::State& state) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::atomic<int>*> map = {{"/s", new std::atomic<int>(1)}};
  const std::string name = "/s";
  for (auto _ : state) {
    std::atomic<int>* count = nullptr;
    {
      std::lock_guard lock(mutex);
      count = map.find(name)->second;
      count->fetch_add(1);
    }
    benchmark::DoNotOptimize(count->fetch_sub(1));
  }
}
BENCHMARK(BM_GuardedMapLookup)->Threads(1)->Threads(8);

const Comparison kOpen("cached open and close vs a guarded map", "BM_CachedOpenAndClose/threads:1",
                       "BM_GuardedMapLookup/threads:1", 1 / 1.5);

}  // namespace
}  // namespace vekt::fs
