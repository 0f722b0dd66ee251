/*
 * Times token lookups answered by a StripeletTokenCache against the same records kept in a map
 * under one mutex, on one thread and on eight. Both sides get their records from Record, and both
 * walk the cluster indices in the same steps. The cache is filled through kFill ahead of the timed
 * loop, while the map is built during static initialization. The threads share the cache or the
 * map, but each builds into a token of its own.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "bench/support/compare.h"
#include "proto/ferrygateway.pb.h"
#include "tier/tokens/stripelet_token.h"
#include "tier/tokens/token_cache.h"

namespace vekt::fs {
namespace {

using bench::Comparison;

constexpr uint32_t kGroups = 16;  // Of one chunk, for one user.

// A group's record as a scan and the gateway give it: every cluster purged, one fragment each.
ferrygateway::ClusterAccessInfo Record(uint32_t base) {
  // Clusters and location entries are added in step, so entry k of both lists describes cluster
  // base + k. Its fragment starts at k * 8192: cluster base + 3 lies at 24576.
  ferrygateway::ClusterAccessInfo info;
  const uint64_t later = 4'000'000'000'000;  // Milliseconds: far beyond any run.
  for (uint32_t k = 0; k < kClustersPerAccessGroup; ++k) {
    ScanFileClustersResponse::Cluster& cluster = *info.add_clusters();
    cluster.set_idx(base + k);
    cluster.set_purged(true);
    cluster.add_brep()->set_clen(8192);
    ferrygateway::VcdLocationFragment& frag = *info.add_vcdlocationinfo()->mutable_firstfrag();
    frag.mutable_fid()->set_cid(4000);
    frag.set_offset(uint64_t{k} * 8192);
    frag.set_length(8192);
    // All the fragments share index 0, and a single stripelet token is added after the loop.
    frag.set_tokenidx(0);
  }
  info.add_stripeletaccesstokens("opens the stripelet");
  info.set_vcdlocationtoken("vcd-token");
  info.set_vcdtokenexpirytime(later);
  info.set_accesstokenexpirytime(later);
  return info;
}

const FidMsg kFid = [] {
  FidMsg fid;
  fid.set_cid(2049);
  fid.set_cinum(33);
  fid.set_uniq(1);
  return fid;
}();

StripeletTokenCache& Cache() {
  static StripeletTokenCache cache;
  return cache;
}

// The record starts at the idx passed in, so it lines up with a group only if idx is that group's
// first cluster.
const StripeletTokenCache::Fill kFill = [](const FidMsg&, uint32_t idx, uint32_t,
                                           ferrygateway::ClusterAccessInfo* info) {
  *info = Record(idx);
  return 0;
};

// Lookups that the cache answers, on several threads at once, of clusters of all its groups.
void BM_CachedTokenLookup(benchmark::State& state) {
  StripeletTokenCache& cache = Cache();
  StripeletTokenParam token;
  // One lookup per group is enough, as a record covers the whole group. Threads start their timed
  // loops together, so the groups are all filled by then.
  for (uint32_t g = 0; g < kGroups; ++g) {
    if (cache.GetStripeletToken(kFid, 1, g * kClustersPerAccessGroup, &token, 500, kFill) != 0) {
      state.SkipWithError("fill");
    }
  }
  uint32_t cluster = static_cast<uint32_t>(state.thread_index()) * 37;
  for (auto _ : state) {
    // The mask in the map benchmark needs a power of two as group size; 7 then shares no factor
    // with the number of clusters, and the walk reaches all of them before it repeats.
    cluster = (cluster + 7) % (kGroups * kClustersPerAccessGroup);
    if (cache.GetStripeletToken(kFid, 1, cluster, &token, 500, kFill) != 0) {
      state.SkipWithError("lookup");
    }
    benchmark::DoNotOptimize(token.frags[0].offset);
  }
}
BENCHMARK(BM_CachedTokenLookup)->Threads(1)->Threads(8)->UseRealTime();

// The baseline: the same records in a map under one mutex, the token built alike.
struct Key {
  uint32_t chunk, base, uid;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  size_t operator()(const Key& key) const { return key.chunk * 131 + key.base * 7 + key.uid; }
};
std::mutex g_mapLock;
std::unordered_map<Key, ferrygateway::ClusterAccessInfo, KeyHash> g_map = [] {
  std::unordered_map<Key, ferrygateway::ClusterAccessInfo, KeyHash> map;
  for (uint32_t g = 0; g < kGroups; ++g) {
    map[{1, g * kClustersPerAccessGroup, 500}] = Record(g * kClustersPerAccessGroup);
  }
  return map;
}();

void BM_MutexMapTokenLookup(benchmark::State& state) {
  StripeletTokenParam token;
  uint32_t cluster = static_cast<uint32_t>(state.thread_index()) * 37;
  for (auto _ : state) {
    cluster = (cluster + 7) % (kGroups * kClustersPerAccessGroup);
    // Held to the end of the iteration, since the token is built from the record inside the map.
    std::lock_guard lock(g_mapLock);
    // Clears the low bits to get the group's first cluster, which is the key's base. With groups
    // of 32, cluster 37 would be looked up under 32.
    const auto found = g_map.find({1, cluster & ~(kClustersPerAccessGroup - 1), 500});
    if (found == g_map.end() || BuildStripeletToken(cluster, found->second, &token) != 0) {
      state.SkipWithError("lookup");
    }
    benchmark::DoNotOptimize(token.frags[0].offset);
  }
}
BENCHMARK(BM_MutexMapTokenLookup)->Threads(1)->Threads(8)->UseRealTime();

// The names must include the suffixes that UseRealTime and Threads append to a registered
// benchmark.
const Comparison kTokensOne("cached token lookup vs a std::mutex map, 1 thread",
                            "BM_CachedTokenLookup/real_time/threads:1",
                            "BM_MutexMapTokenLookup/real_time/threads:1", 0.5);
const Comparison kTokensEight("cached token lookup vs a std::mutex map, 8 threads",
                              "BM_CachedTokenLookup/real_time/threads:8",
                              "BM_MutexMapTokenLookup/real_time/threads:8", 0.5);

}  // namespace
}  // namespace vekt::fs
