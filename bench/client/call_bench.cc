/*
 * Measures what the client adds to a permission call over sending such a request directly, and
 * what its credentials cost against setting the message's fields by hand. One World, made at first
 * use and before any timed loop, serves every benchmark that needs the client. The Comparisons
 * find their benchmarks by registered name, to which Threads(8) adds "/threads:8".
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/support/compare.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

using bench::Comparison;

struct World {
  // The order matters: the file and the client are made from the cluster, and the client is
  // destroyed before it.
  MiniCluster cluster{{.observe = false}};
  const Fid file = cluster.Put("/file", "data");
  TestClient client{cluster};
};

World& TheWorld() {
  static World world;
  return world;
}

void BM_CallLoop(benchmark::State& state) {
  World& world = TheWorld();
  uint32_t granted = 0;
  for (auto _ : state) {
    if (world.client->GetUserPermission(world.file, kAccessRead, &granted) != 0) {
      state.SkipWithError("the call failed");
    }
  }
}
BENCHMARK(BM_CallLoop);

void BM_BareSend(benchmark::State& state) {
  World& world = TheWorld();
  int serverId = 0;
  int err = 0;
  // The binding, the request and its credentials are made once, so that an iteration holds little
  // but the send.
  RpcBinding* binding =
      world.client->GetCidCache().GetBinding(world.file.cid, false, &serverId, &err);
  PermissionRequest request;
  PermissionResponse reply;
  world.file.CopyTo(request.mutable_fid());
  request.set_access(kAccessRead);
  err = world.client->AddCredentials(request.mutable_creds());
  for (auto _ : state) {
    if (err != 0 ||
        RpcThr::SendRequest(binding, kFileServerProgram, PermissionProc, &request, &reply) != 0) {
      state.SkipWithError("the call failed");
    }
  }
}
BENCHMARK(BM_BareSend);

// 1 / 1.1 is about 0.91: the client's call may take up to about 1.1 times as long as the bare
// send.
const Comparison kLoop("call loop vs bare send", "BM_CallLoop", "BM_BareSend", 1 / 1.1);

const std::vector<uint32_t> kGroups = {10, 20, 30, 40};

void BM_AddCredentials(benchmark::State& state) {
  VekClient& client = *TheWorld().client;
  const ScopedUser restore;
  CredentialsMsg creds;
  for (auto _ : state) {
    client.SetThreadLocalUserInfo(1000, kGroups, 10);
    benchmark::DoNotOptimize(client.AddCredentials(&creds));
  }
}
BENCHMARK(BM_AddCredentials)->Threads(1)->Threads(8);

void BM_CredentialsByHand(benchmark::State& state) {
  CredentialsMsg creds;
  for (auto _ : state) {
    // add_gids appends, so without this the message would grow by four groups an iteration.
    creds.Clear();
    creds.set_uid(1000);
    for (const uint32_t gid : kGroups) creds.add_gids(gid);
    benchmark::DoNotOptimize(creds);
  }
}
BENCHMARK(BM_CredentialsByHand)->Threads(1)->Threads(8);

// With a lock on the way, the second ratio would fall far below the first.
const Comparison kCreds1("credentials vs by hand, 1 thread", "BM_AddCredentials/threads:1",
                         "BM_CredentialsByHand/threads:1", 0);
const Comparison kCreds8("credentials vs by hand, 8 threads", "BM_AddCredentials/threads:8",
                         "BM_CredentialsByHand/threads:8", 0);

}  // namespace
}  // namespace vekt::fs
