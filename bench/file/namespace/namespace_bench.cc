/*
 * Measures what the client adds to creating, making, unlinking and listing entries, by running
 * each operation next to a cheaper equivalent. For single entries that is a request built
 * beforehand and sent straight to the server; for listings it is parsing replies recorded earlier.
 * The benchmarks share one cluster and one client, built on first use. The single-entry ones also
 * share the name /dir/entry, so each sample must leave that name absent for the next, which the
 * untimed steps around the measured one see to.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/support/compare.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

using bench::Comparison;

// The order of the members matters: the directory is made in the cluster, and the client is built
// on it, so the cluster comes first and is destroyed last.
struct World {
  MiniCluster cluster{{.observe = false}};
  const Fid dir = cluster.MakeDir("/dir");
  TestClient client{cluster};
};

World& TheWorld() {
  static World world;
  return world;
}

RpcBinding* BindingTo(World& world, Fid fid, bool isUpdate) {
  int serverId = 0, err = 0;
  return world.client->GetCidCache().GetBinding(fid.cid, isUpdate, &serverId, &err);
}

// The request for /dir/`name`, as the client would fill it.
template <typename Request>
Request BareRequest(World& world, const std::string& name) {
  Request built;
  world.dir.CopyTo(built.mutable_parent());
  built.set_name(name);
  // Only request types with a `sattr` field compile this block, so one template serves requests
  // that make an entry and requests that remove one.
  if constexpr (requires { built.mutable_sattr(); }) {
    built.mutable_sattr()->set_mode(0777);
    built.set_needrespattrs(true);
  }
  (void)world.client->AddCredentials(built.mutable_creds());
  return built;
}

template <typename Reply, FSProg kProc, typename Request>
int SendBare(World& world, const Request& request) {
  // Each instantiation looks up its binding on the first call and keeps it, so later calls pay
  // only for the request. The binding belongs to the container of /dir, so requests for other
  // directories must not go through here.
  static RpcBinding* const binding = BindingTo(world, world.dir, /*isUpdate=*/true);
  Reply reply;
  const int err = RpcThr::SendRequest(binding, kFileServerProgram, kProc, &request, &reply);
  // A failure to send hides the status in the reply. Zero means that both the call and the
  // operation succeeded.
  return err != 0 ? err : reply.status();
}

// The request for /dir/entry, built once and sent straight to the server.
template <typename Request, typename Reply, FSProg kProc>
int Bare(World& world) {
  // Built during the first call, which may fall inside a timed sample. BM_Entry keeps the fastest
  // of 16 samples, so that slower one does not count.
  static const Request request = BareRequest<Request>(world, "entry");
  return SendBare<Reply, kProc>(world, request);
}

// These have the type of a Step and use the same name as the client operations below, so they can
// prepare or undo what the client does.
constexpr auto BareCreate = Bare<CreateRequest, CreateResponse, CreateProc>;
constexpr auto BareMkdir = Bare<MkdirRequest, MkdirResponse, MkdirSUProc>;
constexpr auto BareUnlink = Bare<UnlinkRequest, UnlinkResponse, UnlinkProc>;
constexpr auto BareRmdir = Bare<RmdirRequest, RmdirResponse, RmdirProc>;

// The inode reference is released on return, so its release is part of the measured time.
int Create(World& world) {
  InodeRef inode;
  return world.client->Create(world.dir, "entry", {.mode = 0777}, &inode, {.path = "/dir/entry"});
}

int Mkdir(World& world) {
  Fid fid;
  return world.client->TraverseAndCreateDirs("/dir", "entry", {}, &fid);
}

int Unlink(World& world) { return world.client->Unlink(world.dir, "entry"); }

// Stands in where a sample needs no step before or after. Its 0 leaves the combined error
// unchanged.
int Nothing(World&) { return 0; }

using Step = int (*)(World&);

// An iteration counts the fastest of its samples: the others mostly measure the scheduler.
void BM_Entry(benchmark::State& state, Step before, Step measured, Step after) {
  constexpr int kSamples = 16;
  World& world = TheWorld();
  for (auto _ : state) {
    auto best = std::chrono::duration<double>::max();
    for (int i = 0; i < kSamples; ++i) {
      // Only `measured` runs between the two clock readings. Errors are combined with OR, so one
      // test below covers all three steps.
      int err = before(world);
      const auto start = std::chrono::steady_clock::now();
      err |= measured(world);
      // The explicit type turns the clock's integral duration into seconds as a double, since
      // std::min needs both arguments to have one type.
      best = std::min<decltype(best)>(best, std::chrono::steady_clock::now() - start);
      // `after` runs even if an earlier step failed, because | evaluates both sides.
      if ((err | after(world)) != 0) return state.SkipWithError("a request failed");
    }
    state.SetIterationTime(best.count());
  }
}

// `op` names the client function, its Bare counterpart, the two benchmarks and the comparison
// constant, so all of them must exist under matching names. The iteration count appears in the
// quoted names too and must change with them. `name` has to be a string literal, as it is joined
// to the text after it.
#define COMPARE_WITH_BARE(op, before, after, name)                                      \
  BENCHMARK_CAPTURE(BM_Entry, op, before, op, after)->UseManualTime()->Iterations(100); \
  BENCHMARK_CAPTURE(BM_Entry, Bare##op, before, Bare##op, after)                        \
      ->UseManualTime()                                                                 \
      ->Iterations(100);                                                                \
  const Comparison k##op(name " vs its bare request",                                   \
                         "BM_Entry/" #op "/iterations:100/manual_time",                 \
                         "BM_Entry/Bare" #op "/iterations:100/manual_time", 1 / 1.3)

// Each line leaves /dir without the entry: what a create or mkdir makes is removed afterwards, and
// an unlink gets a new file beforehand.
COMPARE_WITH_BARE(Create, Nothing, BareUnlink, "create");
COMPARE_WITH_BARE(Mkdir, Nothing, BareRmdir, "mkdir under a cached parent");
COMPARE_WITH_BARE(Unlink, BareCreate, Nothing, "unlink");

// Creates and unlinks, each thread with a name of its own; an item is one request.
void BM_CreateAndUnlink(benchmark::State& state) {
  World& world = TheWorld();
  const std::string name = "pair-" + std::to_string(state.thread_index());
  const std::string path = "/dir/" + name;
  int err = 0;
  for (auto _ : state) {
    InodeRef inode;
    err |= world.client->Create(world.dir, name, {.mode = 0777}, &inode, {.path = path});
    // Gives up the reference before the unlink, so this thread no longer holds the file when its
    // name goes.
    inode = {};
    err |= world.client->Unlink(world.dir, name);
  }
  if (err != 0) state.SkipWithError("a request failed");
  state.SetItemsProcessed(2 * state.iterations());
}

void BM_BareCreateAndUnlink(benchmark::State& state) {
  World& world = TheWorld();
  const std::string name = "pair-" + std::to_string(state.thread_index());
  // Both requests are built before the loop, so an iteration only sends them and reads the
  // replies.
  const auto create = BareRequest<CreateRequest>(world, name);
  const auto unlink = BareRequest<UnlinkRequest>(world, name);
  int err = 0;
  for (auto _ : state) {
    err |= SendBare<CreateResponse, CreateProc>(world, create);
    err |= SendBare<UnlinkResponse, UnlinkProc>(world, unlink);
  }
  if (err != 0) state.SkipWithError("a request failed");
  state.SetItemsProcessed(2 * state.iterations());
}

BENCHMARK(BM_CreateAndUnlink)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_BareCreateAndUnlink)->UseRealTime()->Threads(1)->Threads(8);

const Comparison kPairs("create and unlink vs bare", "BM_CreateAndUnlink/real_time/threads:1",
                        "BM_BareCreateAndUnlink/real_time/threads:1", 1 / 1.3);
const Comparison kPairs8("create and unlink vs bare, 8 threads",
                         "BM_CreateAndUnlink/real_time/threads:8",
                         "BM_BareCreateAndUnlink/real_time/threads:8", 1 / 1.3);

constexpr int kListed = 100'000;

// A directory of kListed entries, and the replies that list it whole, as the server sent them.
struct BigDirectory {
  // If a create or a listing call fails, `replies` ends up empty, and BM_ParseListingReplies
  // reports that as an error. The entries are made through the cluster, not through the client
  // that is measured later.
  BigDirectory() {
    CreateRequest create;
    dir.CopyTo(create.mutable_parent());
    for (int i = 0; i < kListed; ++i) {
      create.set_name("entry-" + std::to_string(i));
      if (world.cluster.Execute<CreateResponse>(CreateProc, create).status() != 0) return;
    }

    ReaddirRequest request;
    dir.CopyTo(request.mutable_parent());
    request.set_cookie(0);
    request.set_needrespattrschild(true);
    request.set_needrespattrsparent(true);
    request.set_dircount(16384);
    request.set_bytecount(64 << 10);
    (void)world.client->AddCredentials(request.mutable_creds());
    RpcBinding* binding = BindingTo(world, dir, /*isUpdate=*/false);
    while (true) {
      ReaddirResponse reply;
      if (RpcThr::SendRequest(binding, kFileServerProgram, ReaddirProc, &request, &reply) != 0 ||
          reply.status() != 0) {
        // Drops the replies gathered so far, so that a partial listing is never taken for a whole
        // one.
        replies.clear();
        return;
      }
      replies.push_back(reply.SerializeAsString());
      // The check for an empty reply also protects the next line, which needs a last entry to take
      // the cookie from.
      if (reply.eod() || reply.ent().empty()) return;
      request.set_cookie(reply.ent().rbegin()->cookie());
      // The limit grows fourfold up to 1 MiB: 64 KiB, 256 KiB, then 1 MiB for each further
      // request.
      request.set_bytecount(std::min<uint32_t>(request.bytecount() * 4, 1 << 20));
    }
  }

  // `dir` is initialised through `world`, so it must stay below it.
  World& world = TheWorld();
  const Fid dir = world.cluster.MakeDir("/big");
  std::vector<std::string> replies;
};

const BigDirectory& TheBigDirectory() {
  static const BigDirectory big;
  return big;
}

// An item is one entry listed.
void BM_Readdir(benchmark::State& state) {
  const BigDirectory& big = TheBigDirectory();
  int err = 0;
  size_t listed = 0;
  for (auto _ : state) {
    DirRecords records;
    err |= big.world.client->Readdir(big.dir, "/big", &records);
    listed += records.size();
  }
  // The total has to match exactly, so a listing that lost or repeated entries fails: three
  // iterations must give 300,000.
  if (err != 0 || listed != size_t{kListed} * state.iterations())
    state.SkipWithError("listing failed");
  state.SetItemsProcessed(static_cast<int64_t>(listed));
}
BENCHMARK(BM_Readdir)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseListingReplies(benchmark::State& state) {
  const BigDirectory& big = TheBigDirectory();
  size_t listed = 0;
  for (auto _ : state) {
    for (const std::string& bytes : big.replies) {
      // A new message for each reply, so its allocations are part of the parsing cost.
      ReaddirResponse reply;
      if (!reply.ParseFromString(bytes)) return state.SkipWithError("a reply does not parse");
      listed += reply.ent_size();
    }
  }
  if (big.replies.empty()) state.SkipWithError("no replies");
  state.SetItemsProcessed(static_cast<int64_t>(listed));
}
BENCHMARK(BM_ParseListingReplies)->Unit(benchmark::kMillisecond)->UseRealTime();

const Comparison kListing("listing 100,000 entries vs parsing its replies", "BM_Readdir/real_time",
                          "BM_ParseListingReplies/real_time", 0);

}  // namespace
}  // namespace vekt::fs
