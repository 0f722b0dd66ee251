// The four-thread gets and buffered puts of the table rates, with the work spread as a cluster
// spreads it: four file servers, the table split into four tablets that sit on different servers,
// and a client of four RPC threads. The gets of each thread read rows of every tablet in turn, and
// each putting thread's keys fall in a tablet of their own. Each is measured against the bare
// loopback sockets of the rates program, four pairs and four peer threads, in the same run.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <vekt/table.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench/api/table/workload/loopback.h"
#include "bench/api/table/workload/workload.h"
#include "bench/support/compare.h"
#include "minicluster/fixture/mini_cluster.h"

namespace vekt::fs::table_bench {
namespace {

constexpr int kSpread = 4;  // Servers, tablets, the client's RPC threads, and threads.

// The starts of the tablets after the first: so tablet t holds the keys "p<t>-...", the puts of
// thread t and a quarter of the stored rows.
const char* const kSplitKeys[] = {"p1-", "p2-", "p3-"};

// The stored row i, in tablet i % 4: consecutive gets go to different tablets.
std::string RowKey(int i) { return KeyOf(("p" + std::to_string(i % kSpread) + "-g").c_str(), i); }

// A table of kRows rows in four tablets, one on each file server, and one client of the C API of
// four RPC threads that every thread shares.
//
// The client's RPC threads are named after the thread that starts them, cut to the kernel's 15
// characters: so that they can be told from that thread, it is given a short name while it
// connects. The test sandbox, which every benchmark program runs in, drops the `VEKT_` variables,
// so the number of RPC threads is set here, before the first connection starts them.
struct World {
  World() {
    setenv("VEKT_CLIENT_NUM_RPC_THREADS", std::to_string(kSpread).c_str(), /*overwrite=*/1);
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    pthread_setname_np(pthread_self(), "spread");
    if (vdb_connection_create(nullptr, nullptr, &conn, nullptr) != 0) Fail("no connection");
    CreateTable(conn);
    const FidMsg table = cluster.Stat(kTable).fid;
    for (const char* key : kSplitKeys) cluster.Split(cluster.Tablets(table).back().fid(), key);
    std::set<std::string> servers;
    for (const auto& tablet : cluster.Tablets(table)) {
      servers.insert(cluster.MasterOf(tablet.fid().cid()));
    }
    if (servers.size() != kSpread) Fail("the tablets do not sit on four servers");
    if (vdb_client_create(conn, &client) != 0) Fail("no client");
    for (int i = 0; i < kRows; ++i) keys.push_back(RowKey(i));
    if (PutAll(client, keys, value) != 0) Fail("the rows were not stored");
    pthread_setname_np(pthread_self(), name);
  }

  MiniCluster cluster{{.servers = kSpread, .observe = false}};
  vdb_connection_t conn = nullptr;
  vdb_client_t client = nullptr;
  std::vector<std::string> keys;
  const std::string value = std::string(kValue, 'v');
};

// Never destroyed: the library's pool workers may still run when the program exits.
World& TheWorld() {
  static auto* const world = new World();
  return *world;
}

// Nanoseconds on a processor of each of this process's RPC threads so far, by the scheduler's
// accounts, by thread id.
std::map<std::string, uint64_t> RpcThreadsRunTime() {
  std::map<std::string, uint64_t> times;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    uint64_t onProcessor = 0;
    std::ifstream(task.path() / "comm") >> name;
    std::ifstream(task.path() / "schedstat") >> onProcessor;
    if (name.find("RpcThr") != std::string::npos) {
      times[task.path().filename().string()] = onProcessor;
    }
  }
  return times;
}

// What shows that the work was spread, counted by the first thread around the timed loop: how
// many of the client's RPC threads and how many file servers were on a processor for at least a
// fiftieth of the time (`busyRpcThreads`, `servers`), and, where asked, the whole process's
// processor time in microseconds an operation of every thread's (`client_us`).
class SpreadCount {
 public:
  explicit SpreadCount(MiniCluster& cluster)
      : cluster_(cluster),
        start_(std::chrono::steady_clock::now()),
        rpcThreads_(RpcThreadsRunTime()),
        cpu_(CpuSeconds::Now(cluster)) {}

  void Report(benchmark::State& state, double operations, bool withClient) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const CpuSeconds cpu = CpuSeconds::Now(cluster_);
    int rpcThreads = 0;
    for (const auto& [task, onProcessor] : RpcThreadsRunTime()) {
      const auto old = rpcThreads_.find(task);
      rpcThreads += (onProcessor - (old != rpcThreads_.end() ? old->second : 0)) > seconds * 2e7;
    }
    int servers = 0;
    for (const auto& [server, used] : cpu.byServer) {
      const auto old = cpu_.byServer.find(server);
      servers += used - (old != cpu_.byServer.end() ? old->second : 0) > seconds / 50;
    }
    state.counters["busyRpcThreads"] = rpcThreads;
    state.counters["servers"] = servers;
    if (withClient) state.counters["client_us"] = (cpu.client - cpu_.client) * 1e6 / operations;
  }

 private:
  MiniCluster& cluster_;
  const std::chrono::steady_clock::time_point start_;
  const std::map<std::string, uint64_t> rpcThreads_;
  const CpuSeconds cpu_;
};

void BM_SpreadGets(benchmark::State& state) {
  World& world = TheWorld();
  SpreadCount spread(world.cluster);
  TimeGets(state, world.client, world.cluster, world.keys);
  if (state.thread_index() == 0) {
    spread.Report(state, static_cast<double>(state.iterations()) * kRows * state.threads(),
                  /*withClient=*/false);
  }
}
BENCHMARK(BM_SpreadGets)->Threads(kSpread)->UseRealTime();

void BM_SpreadBufferedPuts(benchmark::State& state) {
  World& world = TheWorld();
  SpreadCount spread(world.cluster);
  TimeBufferedPuts(state, world.client, world.cluster, world.value);
  if (state.thread_index() == 0) {
    spread.Report(state, static_cast<double>(state.iterations()) * kPuts * state.threads(),
                  /*withClient=*/true);
  }
}
BENCHMARK(BM_SpreadBufferedPuts)->Threads(kSpread)->UseRealTime();

// One thread's kRows gets (GetAll) on the wire, over the four servers' connections together.
const Wire& MeasuredGetWire() {
  static const Wire wire = [] {
    World& world = TheWorld();
    Completions completions;
    const Wire all = AllConnections([&] { GetAll(world.client, world.keys, completions); });
    if (completions.firstError.load() != 0) Fail("the measured gets failed");
    return all;
  }();
  return wire;
}

void BM_LoopbackGets(benchmark::State& state) {
  LoopbackGets(state, GetPatternOf(MeasuredGetWire(), kRows, kWindow));
}
BENCHMARK(BM_LoopbackGets)->Threads(kSpread)->UseRealTime();

// One thread's kPuts puts and their flush (PutAll) on the wire.
const Wire& MeasuredPutWire() {
  static const Wire wire = [] {
    World& world = TheWorld();
    int32_t err = 0;
    const Wire all = AllConnections([&] { err = PutAll(world.client, PutKeysOf(0), world.value); });
    if (err != 0) Fail("the measured puts failed");
    return all;
  }();
  return wire;
}

void BM_LoopbackPuts(benchmark::State& state) {
  LoopbackPuts(state, MeasuredPutWire(), RowBytesOf(PutKeysOf(state.thread_index())));
}
BENCHMARK(BM_LoopbackPuts)->Threads(kSpread)->UseRealTime();

const bench::Comparison kComparisons[] = {
    {"single-row gets, 256 in flight, 4 threads spread over 4 servers, vs a bare socket",
     "BM_SpreadGets/real_time/threads:4", "BM_LoopbackGets/real_time/threads:4", 0.1},
    {"buffered puts of 100 B, 4 threads spread over 4 servers, vs a bare socket",
     "BM_SpreadBufferedPuts/real_time/threads:4", "BM_LoopbackPuts/real_time/threads:4", 0.04},
};

}  // namespace
}  // namespace vekt::fs::table_bench
