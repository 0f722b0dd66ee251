/*
 * Times an arena, a copy out of an IOVHandler and a cached clock, each beside the plain library
 * call that does the same job. Each pair ends in a Comparison, which names its two benchmarks by
 * their registered strings, so renaming a function means changing its string too. Buffers and the
 * clock are set up before the timed loops, but the arena is made and destroyed inside its loop,
 * because freeing everything at once is part of what it is timed for.
 */
#include <benchmark/benchmark.h>
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/arena.h"
#include "base/clock.h"
#include "base/iov_handler.h"
#include "base/time_keeper.h"
#include "bench/support/compare.h"

namespace vekt::fs {
namespace {

// The small objects of one request: all are made, then all go.
constexpr int kObjects = 256;
// Sizes cycle through 8 to 96 bytes in steps of 8: i = 0 gives 8, 11 gives 96 and 12 gives 8
// again.
constexpr size_t ObjectSize(int i) { return 8 + i % 12 * 8; }

void BM_Arena(benchmark::State& state) {
  for (auto _ : state) {
    Arena arena;
    for (int i = 0; i < kObjects; ++i)
      benchmark::DoNotOptimize(arena.AllocateAligned(ObjectSize(i)));
  }
}
BENCHMARK(BM_Arena);

void BM_Malloc(benchmark::State& state) {
  void* objects[kObjects];
  for (auto _ : state) {
    for (int i = 0; i < kObjects; ++i) benchmark::DoNotOptimize(objects[i] = malloc(ObjectSize(i)));
    for (void* object : objects) free(object);
  }
}
BENCHMARK(BM_Malloc);

// Long enough that a handler which walked its list afresh for each piece would show.
constexpr int kCopyBytes = 16 << 20;

void BM_CopyOut(benchmark::State& state) {
  std::vector<char> flat(kCopyBytes, 1);
  IOVHandler handler;
  handler.AllocInit(kCopyBytes);
  handler.CopyIn(flat.data(), kCopyBytes, 0);
  for (auto _ : state) {
    // The pieces end exactly at the end of flat only while kBufferSize divides kCopyBytes;
    // otherwise the last copy would run past it.
    for (int offset = 0; offset < kCopyBytes; offset += IOVHandler::kBufferSize) {
      handler.CopyOut(&flat[offset], IOVHandler::kBufferSize, offset);
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CopyOut);

void BM_Memcpy(benchmark::State& state) {
  // Both vectors are filled here, so the loop does not pay for touching their pages the first
  // time.
  std::vector<char> from(kCopyBytes, 1), to(kCopyBytes);
  for (auto _ : state) {
    benchmark::DoNotOptimize(memcpy(to.data(), from.data(), kCopyBytes));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Memcpy);

void BM_CachedTime(benchmark::State& state) {
  if (TimeKeeper::Start() != 0) state.SkipWithError("no clock thread");
  for (auto _ : state) benchmark::DoNotOptimize(CurrentTimeMillis());
}
BENCHMARK(BM_CachedTime);

void BM_Gettimeofday(benchmark::State& state) {
  timeval now;
  for (auto _ : state) benchmark::DoNotOptimize(gettimeofday(&now, nullptr));
}
BENCHMARK(BM_Gettimeofday);

const bench::Comparison kArena("arena vs malloc", "BM_Arena", "BM_Malloc", 1.0);
const bench::Comparison kCopy("iovec copy vs memcpy", "BM_CopyOut", "BM_Memcpy", 0);
const bench::Comparison kTime("cached time vs gettimeofday", "BM_CachedTime", "BM_Gettimeofday", 0);

}  // namespace
}  // namespace vekt::fs
