#include <benchmark/benchmark.h>
#include <unistd.h>
#include <vekt/hdfs.h>

#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/support/compare.h"
#include "file/inode/inode_ref.h"
#include "minicluster/control/control.pb.h"
#include "proto/fileserver.pb.h"
#include "tests/support/test_client.h"
#include "tier/tokens/token_fetch.h"

namespace vekt::fs {
namespace {

using bench::Comparison;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kCluster = 65536;
constexpr int kTokenClusters = 16;
constexpr uint64_t kTailSize = 2 * kMiB + 2 * kCluster + 3000;
const MiniCluster::Proc kScan(FileServerProgramId, FileClusterScanProc);

// A volume tiered to the stand-in's gateway, with one file offloaded whole and the same bytes in
// a file that is not, both read through hdfsPread.
struct ReadWorld {
  ReadWorld() {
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
    std::mt19937_64 random(71);
    std::string bytes(2 * kMiB, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() % 4 == 0 ? random() : 'a');
    fid = cluster.Put("/cold/tiered", bytes);
    cluster.Put("/cold/plain", bytes);
    minicluster::OffloadCommand offload;
    auto& all = *offload.add_purge();
    all.set_offset(0);
    all.set_length(bytes.size());
    cluster.Offload("/cold/tiered", offload);
    // The same bytes, offloaded, in a file whose end lies in a cluster that holds nothing.
    cluster.Put("/cold/tail", bytes);
    SetattrMsg longer;
    longer.set_size64(kTailSize);
    cluster.SetAttr("/cold/tail", longer);
    cluster.Offload("/cold/tail", offload);
    fs = hdfsConnect(cluster.name().c_str(), 0);
    tailFid = cluster.Stat("/cold/tail").fid;
    if (client->Open(Fid(tailFid), &tailInode) != 0) throw std::runtime_error("open");
    tiered = hdfsOpenFile(fs, "/cold/tiered", O_RDONLY, 0, 0, 0);
    plain = hdfsOpenFile(fs, "/cold/plain", O_RDONLY, 0, 0, 0);
    if (client->Open(Fid(fid), &inode) != 0) throw std::runtime_error("open");
  }
  // A cluster of its own name: the other benchmarks of the program keep theirs running.
  MiniCluster cluster{{.name = "tiered"}};
  TestClient client{cluster};
  FidMsg fid;
  InodeRef inode;
  hdfsFS fs = nullptr;
  hdfsFile tiered = nullptr;
  hdfsFile plain = nullptr;
  FidMsg tailFid;
  InodeRef tailInode;
};

ReadWorld& TheReadWorld() {
  static ReadWorld world;
  return world;
}

void ReadMiBs(benchmark::State& state, hdfsFile file) {
  ReadWorld& world = TheReadWorld();
  std::string buffer(kMiB, '\0');
  uint64_t next = 0;
  for (auto _ : state) {
    if (hdfsPread(world.fs, file, static_cast<tOffset>(next % 2 * kMiB), buffer.data(), kMiB) !=
        static_cast<tSize>(kMiB)) {
      state.SkipWithError("short read");
    }
    ++next;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}

// Every block of the file is offloaded; the stripelets are read straight from their servers.
void BM_TieredCleanRead(benchmark::State& state) { ReadMiBs(state, TheReadWorld().tiered); }
BENCHMARK(BM_TieredCleanRead)->UseRealTime();

void BM_PlainRead(benchmark::State& state) { ReadMiBs(state, TheReadWorld().plain); }
BENCHMARK(BM_PlainRead)->UseRealTime();

// The token of the block at `offset` of the file with a tail, fetched again and again as a read of
// that block fetches it, and the cluster scans that the fetches asked of the file servers, per
// fetch.
void FetchBlockToken(benchmark::State& state, uint64_t offset) {
  ReadWorld& world = TheReadWorld();
  constexpr uint64_t kBlock = 8192;
  // The chunk read's numbering: the file's first 64 KiB are chunk 0, the rest of a file of one
  // chunk is chunk 1, with offsets from the file's start.
  const uint64_t block = offset / kBlock * kBlock;
  StripeletTokenParam token;
  bool isCompressed = false;
  bool wireSecure = false;
  const auto fetch = [&] {
    return FetchTieredTokens(*world.client, false, *world.tailInode, world.tailFid, getuid(), 1,
                             block, kBlock, {&token, 1}, &isCompressed, &wireSecure);
  };
  if (fetch() != 0) return state.SkipWithError("fetch");
  const size_t scansBefore = world.cluster.Count(kScan);
  for (auto _ : state) {
    if (fetch() != 0) state.SkipWithError("fetch");
    benchmark::DoNotOptimize(token.numFrags);
  }
  state.counters["scans_per_fetch"] =
      static_cast<double>(world.cluster.Count(kScan) - scansBefore) /
      static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The last block, which lies in a cluster that held nothing and runs past the file's end.
void BM_TailTokenFetch(benchmark::State& state) { FetchBlockToken(state, kTailSize - 1); }
BENCHMARK(BM_TailTokenFetch)->UseRealTime();

// A block of offloaded bytes.
void BM_InnerTokenFetch(benchmark::State& state) { FetchBlockToken(state, kMiB); }
BENCHMARK(BM_InnerTokenFetch)->UseRealTime();

// The tokens of 16 offloaded clusters of one chunk, from a warm cache.
void BM_WarmTokenFetch(benchmark::State& state) {
  ReadWorld& world = TheReadWorld();
  std::vector<StripeletTokenParam> tokens(kTokenClusters);
  bool isCompressed = false;
  bool wireSecure = false;
  for (auto _ : state) {
    if (FetchTieredTokens(*world.client, false, *world.inode, world.fid, getuid(), 0, 0,
                          kTokenClusters * kCluster, tokens, &isCompressed, &wireSecure) != 0) {
      state.SkipWithError("fetch");
    }
    benchmark::DoNotOptimize(tokens.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTokenClusters));
}
BENCHMARK(BM_WarmTokenFetch)->UseRealTime();

// One cluster's token from a warm cache.
void BM_TokenHit(benchmark::State& state) {
  ReadWorld& world = TheReadWorld();
  StripeletTokenParam token;
  uint32_t clusterIdx = 0;
  for (auto _ : state) {
    if (world.client->GetTieredAccessToken(*world.inode, world.fid, 0, clusterIdx % kTokenClusters,
                                           &token, getuid()) != 0) {
      state.SkipWithError("token");
    }
    benchmark::DoNotOptimize(token.numFrags);
    ++clusterIdx;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TokenHit)->UseRealTime();

// The baseline of both: a locked map of the same keys (chunk, group, user) to a cluster's token.
struct TokenKey {
  uint32_t chunk;
  uint32_t group;
  uint32_t uid;
  bool operator==(const TokenKey&) const = default;
};
struct TokenKeyHash {
  size_t operator()(const TokenKey& key) const {
    return (size_t{key.chunk} << 40) ^ (size_t{key.group} << 20) ^ key.uid;
  }
};

struct LockedMap {
  LockedMap() {
    for (uint32_t group = 0; group < 64; ++group) map[{0, group, getuid()}].numFrags = 1;
  }
  std::mutex mutex;
  std::unordered_map<TokenKey, StripeletTokenParam, TokenKeyHash> map;
};

void BM_LockedMapLookups(benchmark::State& state) {
  static LockedMap locked;
  const int lookups = static_cast<int>(state.range(0));
  uint32_t group = 0;
  for (auto _ : state) {
    for (int i = 0; i < lookups; ++i) {
      std::lock_guard lock(locked.mutex);
      const auto found = locked.map.find({0, group++ % 64, getuid()});
      if (found == locked.map.end()) state.SkipWithError("missing");
      benchmark::DoNotOptimize(found->second.numFrags);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lookups));
}
BENCHMARK(BM_LockedMapLookups)->Arg(1)->Arg(kTokenClusters)->UseRealTime();

const Comparison kCleanRead("Clean tiered read of 1 MiB vs hdfsPread of the bytes not offloaded",
                            "BM_TieredCleanRead/real_time", "BM_PlainRead/real_time", 0.6);
const Comparison kWarmFetch("warm token fetch of 16 clusters vs 16 locked map lookups",
                            "BM_WarmTokenFetch/real_time", "BM_LockedMapLookups/16/real_time",
                            1.0 / 3);
const Comparison kTailFetch("token of a tail block in an empty cluster vs of an offloaded block",
                            "BM_TailTokenFetch/real_time", "BM_InnerTokenFetch/real_time", 0.5);
const Comparison kTokenHit("token hit vs a locked map lookup", "BM_TokenHit/real_time",
                           "BM_LockedMapLookups/1/real_time", 0.5);

}  // namespace
}  // namespace vekt::fs
