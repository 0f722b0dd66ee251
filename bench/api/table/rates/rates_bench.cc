// Single-row gets and buffered puts of 100 bytes through the C table API on the mini cluster, on
// one thread and on four, each against a bare loopback socket that moves the same requests and
// replies in the same pattern in the same run; the puts also against the same rows streamed, and
// sent one small request a row. The cluster has one file server and the table one
// tablet, and the client the C API's one RPC thread: every get and put crosses one connection.
#include <benchmark/benchmark.h>
#include <vekt/table.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/api/table/workload/loopback.h"
#include "bench/api/table/workload/workload.h"
#include "bench/support/compare.h"
#include "minicluster/fixture/mini_cluster.h"

namespace vekt::fs::table_bench {
namespace {

// A table of kRows rows, and one client of the C API on it that every thread shares.
struct World {
  World() {
    if (vdb_connection_create(nullptr, nullptr, &conn, nullptr) != 0) Fail("no connection");
    CreateTable(conn);
    if (vdb_client_create(conn, &client) != 0) Fail("no client");
    for (int i = 0; i < kRows; ++i) keys.push_back(KeyOf("k", i));
    if (PutAll(client, keys, value) != 0) Fail("the rows were not stored");
  }

  MiniCluster cluster{{.servers = 1, .observe = false}};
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

void BM_Gets(benchmark::State& state) {
  World& world = TheWorld();
  TimeGets(state, world.client, world.cluster, world.keys);
}
BENCHMARK(BM_Gets)->Threads(1)->Threads(4)->UseRealTime();

void BM_BufferedPuts(benchmark::State& state) {
  World& world = TheWorld();
  TimeBufferedPuts(state, world.client, world.cluster, world.value);
}
BENCHMARK(BM_BufferedPuts)->Threads(1)->Threads(4)->UseRealTime();

// One thread's kRows gets (GetAll) on the wire.
const Wire& MeasuredGetWire() {
  static const Wire wire = [] {
    World& world = TheWorld();
    Completions completions;
    const Wire busiest = BusiestConnection([&] { GetAll(world.client, world.keys, completions); });
    if (completions.firstError.load() != 0) Fail("the measured gets failed");
    return busiest;
  }();
  return wire;
}

void BM_LoopbackGets(benchmark::State& state) {
  LoopbackGets(state, GetPatternOf(MeasuredGetWire(), kRows, kWindow));
}
BENCHMARK(BM_LoopbackGets)->Threads(1)->Threads(4)->UseRealTime();

void BM_LoopbackPutStream(benchmark::State& state) {
  LoopbackPutStream(state, RowBytesOf(PutKeysOf(state.thread_index())));
}
BENCHMARK(BM_LoopbackPutStream)->Threads(1)->Threads(4)->UseRealTime();

// One thread's kPuts puts and their flush (PutAll) on the wire.
const Wire& MeasuredPutWire() {
  static const Wire wire = [] {
    World& world = TheWorld();
    int32_t err = 0;
    const Wire busiest =
        BusiestConnection([&] { err = PutAll(world.client, PutKeysOf(0), world.value); });
    if (err != 0) Fail("the measured puts failed");
    return busiest;
  }();
  return wire;
}

void BM_LoopbackPuts(benchmark::State& state) {
  LoopbackPuts(state, MeasuredPutWire(), RowBytesOf(PutKeysOf(state.thread_index())));
}
BENCHMARK(BM_LoopbackPuts)->Threads(1)->Threads(4)->UseRealTime();

void BM_LoopbackRowRequests(benchmark::State& state) {
  LoopbackRowRequests(state, kPuts, RowBytesOf(PutKeysOf(state.thread_index())));
}
BENCHMARK(BM_LoopbackRowRequests)->Threads(1)->Threads(4)->UseRealTime();

// The buffered puts carry their targets against two sockets: one small request a row, the pattern
// of a store that takes a row a call, by which the targets were set; and the client's own batched
// requests, a far stronger baseline (the same bytes in requests a thousand times larger).
const bench::Comparison kComparisons[] = {
    {"single-row gets, 256 in flight, 1 thread, vs a bare socket", "BM_Gets/real_time/threads:1",
     "BM_LoopbackGets/real_time/threads:1", 0.16},
    {"single-row gets, 256 in flight, 4 threads, vs a bare socket", "BM_Gets/real_time/threads:4",
     "BM_LoopbackGets/real_time/threads:4", 0.1},
    {"buffered puts of 100 B, 1 thread, vs a bare socket", "BM_BufferedPuts/real_time/threads:1",
     "BM_LoopbackPuts/real_time/threads:1", 0.08},
    {"buffered puts of 100 B, 4 threads, vs a bare socket", "BM_BufferedPuts/real_time/threads:4",
     "BM_LoopbackPuts/real_time/threads:4", 0.04},
    {"buffered puts of 100 B, 1 thread, vs their row bytes streamed",
     "BM_BufferedPuts/real_time/threads:1", "BM_LoopbackPutStream/real_time/threads:1", 0},
    {"buffered puts of 100 B, 4 threads, vs their row bytes streamed",
     "BM_BufferedPuts/real_time/threads:4", "BM_LoopbackPutStream/real_time/threads:4", 0},
    {"buffered puts of 100 B, 1 thread, vs one request a row",
     "BM_BufferedPuts/real_time/threads:1", "BM_LoopbackRowRequests/real_time/threads:1", 0.08},
    {"buffered puts of 100 B, 4 threads, vs one request a row",
     "BM_BufferedPuts/real_time/threads:4", "BM_LoopbackRowRequests/real_time/threads:4", 0.04},
};

}  // namespace
}  // namespace vekt::fs::table_bench
