// A stream's sequential writes on the asynchronous machines against the blocking ones, in one
// process: the machines are switched on at start-up, and off for the baseline.
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>

#include "base/stats.h"
#include "bench/support/compare.h"
#include "cluster/call/client_stats.h"
#include "file/handle/inode_plus.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

// A multiple of both write lengths, so a round ends exactly at the end of the file: 64 writes of 1
// MiB or 16'384 of 4 KiB.
constexpr size_t kFileSize = 64 << 20;

// One open file and one output stream, reused by all the runs, so that opening and cache set-up
// are not timed. The order of the members matters, as each relies on those above it.
struct Target {
  Target() {
    SetattrMsg attrs;
    attrs.set_chunksize(16 << 20);
    cluster.Put("/file", "", attrs);
    if (client->Open("/file", &file) != 0) abort();
    stream = std::make_unique<InodePlus>(*client, InodeRef::Share(*file),
                                         StreamOptions{.type = OUTPUT_STREAM});
    if (stream->createRACache(stream->getCacheSize()) != 0) abort();
    // A fixed seed gives the same bytes in every process, so runs write equal data.
    std::ranges::generate(noise, std::mt19937(1));
  }
  // Runs before any member is destroyed, so the last flush still has its client and cluster.
  ~Target() { (void)stream->closeFile(/*flush=*/true); }

  // Before the client, whose start-up reads it.
  bool switchedOn = setenv("VEKT_USE_ASYNC_DATA_PROCS", "1", 1) == 0;
  MiniCluster cluster{{.servers = 1, .observe = false}};
  TestClient client{cluster};
  InodeRef file;
  std::unique_ptr<InodePlus> stream;
  std::string noise = std::string(kFileSize, '\0');
};

Target& TheTarget() {
  static Target target;
  // Set on each call, after the target is built, so it holds for the run whatever start-up left
  // there.
  g_settings.configuredLocalIO = false;
  return target;
}

// Rounds of the whole file, each ended by a flush, so that nothing still buffered counts.
void StreamWrite(benchmark::State& state, bool async, size_t length) {
  Target& target = TheTarget();
  if (!g_settings.useAsyncDataProcs && async) return state.SkipWithError("no asynchronous mode");
  // The mode changes only between runs. Each round before this ended in a flush, so no buffered
  // write is begun in one mode and finished in the other.
  g_settings.useAsyncDataProcs = async;
  ClientStats& counters = ClientCounters();
  // The counters run on across benchmarks, so a run reports the difference from these starting
  // values, divided by its rounds: 128 more RPCs over two rounds show as 64.
  const uint64_t setattrs = counters.setattrrpcscompleted, writes = counters.writerpcscompleted;
  for (auto _ : state) {
    for (size_t offset = 0; offset < kFileSize; offset += length) {
      // A short write counts as a failure too, since the next offset assumes that the full length
      // was taken.
      if (target.stream->write(true, target.noise.data() + offset, offset, length) !=
          static_cast<int>(length)) {
        abort();
      }
    }
    if (target.stream->flushBuffers() != 0) abort();
  }
  g_settings.useAsyncDataProcs = true;
  state.SetBytesProcessed(state.iterations() * kFileSize);
  const auto perRound = benchmark::Counter::kAvgIterations;
  state.counters["setattrs"] =
      benchmark::Counter(static_cast<double>(counters.setattrrpcscompleted - setattrs), perRound);
  state.counters["writeRpcs"] =
      benchmark::Counter(static_cast<double>(counters.writerpcscompleted - writes), perRound);
}

// Wall time, as work done on other threads or waited for is missing from this thread's CPU time.
// It also puts "/real_time" into the names that kComparisons uses.
BENCHMARK_CAPTURE(StreamWrite, blocking1m, false, 1 << 20)->UseRealTime();
BENCHMARK_CAPTURE(StreamWrite, async1m, true, 1 << 20)->UseRealTime();
BENCHMARK_CAPTURE(StreamWrite, blocking4k, false, 4 << 10)->UseRealTime();
BENCHMARK_CAPTURE(StreamWrite, async4k, true, 4 << 10)->UseRealTime();

const bench::Comparison kComparisons[] = {
    {"sequential 1 MiB writes, asynchronous vs blocking", "StreamWrite/async1m/real_time",
     "StreamWrite/blocking1m/real_time", 0.9},
    {"sequential 4 KiB writes, asynchronous vs blocking", "StreamWrite/async4k/real_time",
     "StreamWrite/blocking4k/real_time", 0.9},
};

}  // namespace
}  // namespace vekt::fs
