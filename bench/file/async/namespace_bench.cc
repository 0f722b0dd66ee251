// Namespace operations without blocking, against their blocking forms in the same run: a lookup
// that the caches answer, and creates with many in flight over several directories.
#include <atomic>
#include <string>
#include <vector>

#include "bench/support/compare.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

constexpr int kDirs = 8;
constexpr char kPath[] = "/a/b/c/f";  // Short enough to need no allocation of its own.

struct Tree {
  Tree() {
    file = cluster.Put(kPath, "");
    for (int i = 0; i < kDirs; ++i) dirs.push_back(cluster.MakeDir("/d" + std::to_string(i)));
    Fid fid;
    if (client->LookupFid(kPath, &fid) != 0 || fid != file) abort();
  }

  MiniCluster cluster{{.name = "namespace", .servers = 1, .observe = false}};
  TestClient client{cluster};
  Fid file;
  std::vector<Fid> dirs;
};

Tree& TheTree() {
  static Tree tree;
  return tree;
}

void BlockingCachedLookup(benchmark::State& state) {
  Tree& tree = TheTree();
  Fid fid;
  bench::CountAllocations allocations(state);
  for (auto _ : state) {
    if (tree.client->LookupFid(kPath, &fid) != 0) abort();
  }
  state.SetItemsProcessed(state.iterations());
}

struct Flag {
  static void Done(void* arg, int err) {
    if (err != 0) abort();
    static_cast<Flag*>(arg)->done.store(true, std::memory_order_release);
  }
  void Wait() {
    while (!done.load(std::memory_order_acquire)) {
    }
    done.store(false, std::memory_order_relaxed);
  }
  std::atomic<bool> done = false;
};

// Each started from this thread, which serves no queue, so each ends with a hop to one.
void AsyncCachedLookup(benchmark::State& state) {
  Tree& tree = TheTree();
  Fid fid;
  Flag flag;
  bench::CountAllocations allocations(state);
  for (auto _ : state) {
    tree.client->LookupFidAsync(kPath, &fid).Start(Flag::Done, &flag);
    flag.Wait();
  }
  state.SetItemsProcessed(state.iterations());
}

// The walk alone: an operation on the lookup's own queue that makes `count` lookups in a row.
constexpr int kBatch = 256;

Async Lookups(VekClient& client, int count, Fid* fid) {
  co_await OnQueue(QueueOf(Fid()));
  for (int i = 0; i < count; ++i) {
    if (const int err = co_await client.LookupFidAsync(kPath, fid)) co_return err;
  }
  co_return 0;
}

void AsyncCachedLookupOnQueue(benchmark::State& state) {
  Tree& tree = TheTree();
  Fid fid;
  Flag flag;
  bench::CountAllocations allocations(state);
  for (auto _ : state) {
    Lookups(*tree.client, kBatch, &fid).Start(Flag::Done, &flag);
    flag.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);  // "allocs" counts a whole batch.
}

// Each iteration makes a new file; names never repeat within the process.
std::atomic<uint64_t> g_files = 0;

std::string NextName() { return "f" + std::to_string(g_files++); }

void BlockingCreates(benchmark::State& state) {
  Tree& tree = TheTree();
  int i = 0;
  for (auto _ : state) {
    InodeRef inode;
    if (tree.client->Create(tree.dirs[i++ % kDirs], NextName(), {.mode = 0644}, &inode) != 0) {
      abort();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Keeps `state.range(0)` creates in flight; a completion frees its slot for the next.
struct Window {
  static void Done(void* arg, int err) {
    auto* slot = static_cast<Slot*>(arg);
    if (err != 0) abort();
    slot->busy.store(false, std::memory_order_release);
    slot->window->ended.fetch_add(1, std::memory_order_release);
  }

  struct Slot {
    Window* window = nullptr;
    std::atomic<bool> busy = false;
  };

  std::atomic<int64_t> ended = 0;
};

void CreatesInFlight(benchmark::State& state) {
  Tree& tree = TheTree();
  const int64_t depth = state.range(0);
  Window window;
  std::vector<Window::Slot> slots(depth);
  for (Window::Slot& slot : slots) slot.window = &window;
  int64_t started = 0;
  for (auto _ : state) {
    Window::Slot& slot = slots[started % depth];
    while (slot.busy.load(std::memory_order_acquire)) {
    }
    slot.busy.store(true, std::memory_order_relaxed);
    tree.client->CreateAsync(tree.dirs[started % kDirs], NextName(), {.mode = 0644}, nullptr)
        .Start(Window::Done, &slot);
    ++started;
  }
  while (window.ended.load(std::memory_order_acquire) < started) {
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BlockingCachedLookup)->UseRealTime();
BENCHMARK(AsyncCachedLookup)->UseRealTime();
BENCHMARK(AsyncCachedLookupOnQueue)->UseRealTime();
BENCHMARK(BlockingCreates)->UseRealTime();
BENCHMARK(CreatesInFlight)->Arg(1)->Arg(64)->UseRealTime();

const bench::Comparison kLookupWalk("cached asynchronous lookups on their queue vs blocking ones",
                                    "AsyncCachedLookupOnQueue/real_time",
                                    "BlockingCachedLookup/real_time", 0);
const bench::Comparison kLookupHop("one cached asynchronous lookup from a plain thread vs blocking",
                                   "AsyncCachedLookup/real_time", "BlockingCachedLookup/real_time",
                                   0);
const bench::Comparison kCreates("64 asynchronous creates in flight vs blocking ones",
                                 "CreatesInFlight/64/real_time", "BlockingCreates/real_time", 0);
const bench::Comparison kOneCreate("one asynchronous create at a time vs blocking ones",
                                   "CreatesInFlight/1/real_time", "BlockingCreates/real_time", 0);

}  // namespace
}  // namespace vekt::fs
