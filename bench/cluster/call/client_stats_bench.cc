#include <atomic>
#include <cstdint>

#include "bench/support/compare.h"
#include "cluster/call/client_stats.h"
#include "cluster/call/proc.h"

namespace vekt::fs {
namespace {

// A read to a file server moves three pairs of counters: every RPC's, the program's and the
// procedure's. By hand that is nine additions to shared counters.
void BM_StatsStartAndEnd(benchmark::State& state) {
  bench::CountAllocations allocations(state);
  for (auto _ : state) {
    ClientStatsRpcStart(kFileServerProgram, 22);
    ClientStatsRpcEnd(kFileServerProgram, 22);
  }
}

struct alignas(64) PlainCounters {
  std::atomic<uint64_t> values[6];
};
PlainCounters g_plain;

void BM_NineAtomicAdditions(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) g_plain.values[2 * i].fetch_add(1, std::memory_order_relaxed);
    for (int i = 0; i < 3; ++i) {
      g_plain.values[2 * i].fetch_sub(1, std::memory_order_relaxed);
      g_plain.values[2 * i + 1].fetch_add(1, std::memory_order_relaxed);
    }
  }
}

BENCHMARK(BM_StatsStartAndEnd)->Threads(1)->Threads(8);
BENCHMARK(BM_NineAtomicAdditions)->Threads(1)->Threads(8);

const bench::Comparison kOne("RPC statistics vs nine atomic additions",
                             "BM_StatsStartAndEnd/threads:1", "BM_NineAtomicAdditions/threads:1",
                             0.5);
const bench::Comparison kEight("RPC statistics vs nine atomic additions, 8 threads",
                               "BM_StatsStartAndEnd/threads:8", "BM_NineAtomicAdditions/threads:8",
                               0.5);

}  // namespace
}  // namespace vekt::fs
