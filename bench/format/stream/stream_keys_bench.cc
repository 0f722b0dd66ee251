// A message key built and read again, against printf and scanf of the same fields.

#include <cinttypes>
#include <cstdio>

#include "base/arena.h"
#include "bench/support/compare.h"
#include "format/stream/keys.h"

namespace vekt::fs {
namespace {

constexpr char kTopic[] = "orders-2026";
constexpr int kKeysPerArena = 1024;

void BM_MessageKey(benchmark::State& state) {
  Arena arena;
  RunnelKeyFormat keys(&arena);
  int64_t seq = 1;
  int n = 0;
  const bench::CountAllocations allocations(state);
  for (auto _ : state) {
    const StringRef key = keys.EncodeMsgKey(kTopic, 5, 0x1a2b, seq++, true);
    StringRef topic;
    int feed, uniq;
    int64_t back;
    if (RunnelKeyFormat::DecodeMsgKey(key, &topic, &feed, &uniq, nullptr, &back) !=
            RUNNEL_MSG_KEY_SEQNUM ||
        RunnelKeyFormat::DecodeMsgCount(key) != 0) {
      state.SkipWithError("failed");
    }
    benchmark::DoNotOptimize(back);
    if (++n == kKeysPerArena) arena.FreeMem(), n = 0;
  }
}
BENCHMARK(BM_MessageKey);

void BM_MessageKeyPrintf(benchmark::State& state) {
  char key[64];
  int64_t seq = 1;
  for (auto _ : state) {
    snprintf(key, sizeof key, "%c%s%03x%s%s:%08x%016" PRIx64, 3, "p", 5, "t", kTopic, 0x1a2b,
             seq++);
    char topic[32];
    unsigned feed, uniq;
    uint64_t back;
    if (sscanf(key + 2, "%3x t%31[^:]:%8x%16" SCNx64, &feed, topic, &uniq, &back) != 4) {
      state.SkipWithError("failed");
    }
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_MessageKeyPrintf);

// Our encode and decode take at most half the time of printf and scanf.
const bench::Comparison kComparison("message key vs printf", "BM_MessageKey", "BM_MessageKeyPrintf",
                                    2.0);

}  // namespace
}  // namespace vekt::fs
