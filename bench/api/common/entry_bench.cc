// What the exported entry adds to a stream's own read and write: the prologue, the checks and the
// exception barrier.
#include <vekt/hdfs.h>

#include <cstdlib>
#include <string>

#include "api/common/handles.h"
#include "bench/support/compare.h"
#include "file/handle/inode_plus.h"
#include "minicluster/fixture/mini_cluster.h"

namespace vekt::fs {
namespace {

constexpr tSize kLength = 4096;
constexpr tOffset kWriteSpan = 64 << 20;

struct Target {
  Target() {
    cluster.Put("/in", std::string(1 << 20, 'x'));
    fs = hdfsConnect("default", 0);
    in = hdfsOpenFile(fs, "/in", O_RDONLY, 0, 0, 0);
    out = hdfsOpenFile(fs, "/out", O_WRONLY, 0, 0, 0);
    if (in == nullptr || out == nullptr || hdfsRead(fs, in, buffer, kLength) != kLength) abort();
  }

  MiniCluster cluster{{.servers = 1, .observe = false}};
  hdfsFS fs = nullptr;
  hdfsFile in = nullptr, out = nullptr;
  char buffer[kLength] = {};
};

Target& TheTarget() {
  static Target target;
  return target;
}

// The same cached page, again and again.
void Read(benchmark::State& state, bool throughEntry) {
  Target& target = TheTarget();
  InodePlus& stream = *target.in->file;
  const bench::CountAllocations allocations(state);
  for (auto _ : state) {
    tSize count = 0;
    if (throughEntry) {
      count = hdfsSeek(target.fs, target.in, 0) == 0
                  ? hdfsRead(target.fs, target.in, target.buffer, kLength)
                  : -1;
    } else {
      stream.Seek(0);
      count = stream.read(target.buffer, kLength);
    }
    if (count != kLength) abort();
  }
  state.SetBytesProcessed(state.iterations() * kLength);
}

// Into the write buffers, which a full one sends on; the file wraps round so as not to grow.
void Write(benchmark::State& state, bool throughEntry) {
  Target& target = TheTarget();
  InodePlus& stream = *target.out->file;
  for (auto _ : state) {
    if (stream.curPos() >= kWriteSpan) hdfsSeek(target.fs, target.out, 0);
    const tSize count = throughEntry ? hdfsWrite(target.fs, target.out, target.buffer, kLength)
                                     : stream.write(false, target.buffer, 0, kLength);
    if (count != kLength) abort();
  }
  if (hdfsFlush(target.fs, target.out) != 0) abort();
  state.SetBytesProcessed(state.iterations() * kLength);
}

BENCHMARK_CAPTURE(Read, entry, true)->UseRealTime();
BENCHMARK_CAPTURE(Read, stream, false)->UseRealTime();
BENCHMARK_CAPTURE(Write, entry, true)->UseRealTime();
BENCHMARK_CAPTURE(Write, stream, false)->UseRealTime();

const bench::Comparison kComparisons[] = {
    // Two entries, seek and read, against a copy from a cached page.
    {"cached 4 KiB hdfsRead vs the stream's read", "Read/entry/real_time", "Read/stream/real_time",
     0.5},
    {"buffered 4 KiB hdfsWrite vs the stream's write", "Write/entry/real_time",
     "Write/stream/real_time", 0.8},
};

}  // namespace
}  // namespace vekt::fs
