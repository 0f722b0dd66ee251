#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "bench/support/compare.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

using bench::Comparison;

struct World {
  MiniCluster cluster{{.observe = false}};
  const Fid dir = cluster.MakeDir("/dir");
  TestClient client{cluster};
};

World& TheWorld() {
  static World world;
  return world;
}

// The request for /dir/entry, built once and sent straight to the server.
template <typename Request, typename Reply, FSProg kProc>
int Bare(World& world) {
  static RpcBinding* binding;
  static const Request request = [&] {
    Request built;
    int serverId = 0, err = 0;
    binding = world.client->GetCidCache().GetBinding(world.dir.cid, true, &serverId, &err);
    world.dir.CopyTo(built.mutable_parent());
    built.set_name("entry");
    if constexpr (requires { built.mutable_sattr(); }) {
      built.mutable_sattr()->set_mode(0777);
      built.set_needrespattrs(true);
    }
    (void)world.client->AddCredentials(built.mutable_creds());
    return built;
  }();
  Reply reply;
  const int err = RpcThr::SendRequest(binding, kFileServerProgram, kProc, &request, &reply);
  return err != 0 ? err : reply.status();
}

constexpr auto BareCreate = Bare<CreateRequest, CreateResponse, CreateProc>;
constexpr auto BareMkdir = Bare<MkdirRequest, MkdirResponse, MkdirSUProc>;
constexpr auto BareUnlink = Bare<UnlinkRequest, UnlinkResponse, UnlinkProc>;
constexpr auto BareRmdir = Bare<RmdirRequest, RmdirResponse, RmdirProc>;

int Create(World& world) {
  InodeRef inode;
  return world.client->Create(world.dir, "entry", {.mode = 0777}, &inode, {.path = "/dir/entry"});
}

int Mkdir(World& world) {
  Fid fid;
  return world.client->TraverseAndCreateDirs("/dir", "entry", {}, &fid);
}

int Unlink(World& world) { return world.client->Unlink(world.dir, "entry"); }

int Nothing(World&) { return 0; }

using Step = int (*)(World&);

// An iteration counts the fastest of its samples: the others mostly measure the scheduler.
void BM_Entry(benchmark::State& state, Step before, Step measured, Step after) {
  constexpr int kSamples = 16;
  World& world = TheWorld();
  for (auto _ : state) {
    auto best = std::chrono::duration<double>::max();
    for (int i = 0; i < kSamples; ++i) {
      int err = before(world);
      const auto start = std::chrono::steady_clock::now();
      err |= measured(world);
      best = std::min<decltype(best)>(best, std::chrono::steady_clock::now() - start);
      if ((err | after(world)) != 0) return state.SkipWithError("a request failed");
    }
    state.SetIterationTime(best.count());
  }
}

#define COMPARE_WITH_BARE(op, before, after, name)                                      \
  BENCHMARK_CAPTURE(BM_Entry, op, before, op, after)->UseManualTime()->Iterations(100); \
  BENCHMARK_CAPTURE(BM_Entry, Bare##op, before, Bare##op, after)                        \
      ->UseManualTime()                                                                 \
      ->Iterations(100);                                                                \
  const Comparison k##op(name " vs its bare request",                                   \
                         "BM_Entry/" #op "/iterations:100/manual_time",                 \
                         "BM_Entry/Bare" #op "/iterations:100/manual_time", 1 / 1.3)

COMPARE_WITH_BARE(Create, Nothing, BareUnlink, "create");
COMPARE_WITH_BARE(Mkdir, Nothing, BareRmdir, "mkdir under a cached parent");
COMPARE_WITH_BARE(Unlink, BareCreate, Nothing, "unlink");

}  // namespace
}  // namespace vekt::fs
