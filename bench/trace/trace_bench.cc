/*
 * Times a trace statement in three situations (filtered out, written to the buffer, written and
 * printed) and the XorCrc32 checksum, next to plain baselines that do comparable work. Each
 * function is registered with the benchmark library, and the Comparison objects then pair two runs
 * by their registered names. Those names are strings, so renaming a function or changing an Arg
 * means changing the matching Comparison as well.
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "base/check.h"
#include "bench/support/compare.h"
#include "trace/gtrace.h"
#include "trace/trace.h"
#include "trace/xor_crc32.h"

namespace vekt::fs {
namespace {

using bench::Comparison;

// A macro because BM_Snprintf joins it to neighbouring string literals, which a constant would not
// allow.
#define SAMPLE_MESSAGE "Read of %s at offset %ld, %d bytes, failed with %d"
constexpr char kPath[] = "/volumes/logs/part-00017";

void BM_LoadAndBranch(benchmark::State& state) {
  std::atomic<uint8_t> level = 0;
  for (auto _ : state) {
    if (level.load(std::memory_order_relaxed) > 3) [[unlikely]] {
      state.SkipWithError("the level changed");
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LoadAndBranch);

void BM_TraceFiltered(benchmark::State& state) {
  for (auto _ : state) {
    VEKT_TRACE(Client, Debug, SAMPLE_MESSAGE, kPath, state.iterations(), 8192, EIO);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TraceFiltered);
const Comparison kFiltered("filtered trace vs a load and a branch", "BM_TraceFiltered",
                           "BM_LoadAndBranch", 0.5);

// The line that the record would print, given its time stamp ready made.
void BM_Snprintf(benchmark::State& state) {
  char line[256];
  long offset = 0;
  for (auto _ : state) {
    // The offset grows by 8192 a pass, as in BM_TraceWritten, so both format the same sequence of
    // numbers.
    snprintf(line, sizeof(line), "%s %s %s %s:%u Thread: %ld " SAMPLE_MESSAGE "\n",
             "2024-03-05 14:07:09,1234", "ERROR", "Client", __FILE__, __LINE__, 123456L, kPath,
             offset += 8192, 8192, EIO);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_Snprintf);

// With argument 0 the records are dropped before the buffer fills; with 1 they are also printed.
void BM_TraceWritten(benchmark::State& state) {
  VEKT_CHECK(GT().Initialize({.buffer = {.size = 256 << 10, .logFile = "/dev/null"}}) == 0);
  // Comes before CountAllocations is constructed, so the first record's setup is kept out of the
  // loop's figures.
  VEKT_TRACE(Client, Fatal, "%200s", "allocates the buffer and the line");
  const bool printed = state.range(0) != 0;
  long records = 0;
  const bench::CountAllocations allocations(state);
  for (auto _ : state) {
    VEKT_TRACE(Client, Err, SAMPLE_MESSAGE, kPath, ++records * 8192, 8192, EIO);
    // 256 KiB over 1024 records leaves 256 bytes for each, so the reset comes in time while
    // records stay below that on average.
    if (!printed && records % 1024 == 0) GT().Reset();
  }
}
BENCHMARK(BM_TraceWritten)->Arg(0)->Arg(1);
const Comparison kWritten("written trace vs snprintf", "BM_TraceWritten/0", "BM_Snprintf", 1.0);
const Comparison kPrinted("written and printed trace vs snprintf", "BM_TraceWritten/1",
                          "BM_Snprintf", 0);

void BM_Memcpy(benchmark::State& state) {
  const std::vector<char> from(state.range(0), 'x');
  std::vector<char> to(from.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(memcpy(to.data(), from.data(), from.size()));
    // Makes the copied bytes count as observed, so the compiler cannot drop the memcpy.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(8 << 10)->Arg(64 << 10);

void BM_XorCrc32(benchmark::State& state) {
  const std::vector<char> bytes(state.range(0), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(XorCrc32::Of(bytes.data(), bytes.size()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_XorCrc32)->Arg(8 << 10)->Arg(64 << 10);
const Comparison kPage("XorCrc32 vs memcpy, 8 KiB", "BM_XorCrc32/8192", "BM_Memcpy/8192", 0.8);
const Comparison kBlock("XorCrc32 vs memcpy, 64 KiB", "BM_XorCrc32/65536", "BM_Memcpy/65536", 0.8);

}  // namespace
}  // namespace vekt::fs
