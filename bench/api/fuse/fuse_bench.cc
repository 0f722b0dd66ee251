// A daemon's reads by handle through the shared object, against the C file API's reads of the
// same file in the same run.
#include <sys/uio.h>
#include <vekt/fuse.h>
#include <vekt/fuse_paths.h>
#include <vekt/hdfs.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/support/compare.h"
#include "minicluster/fixture/mini_cluster.h"

namespace vekt::fs {
namespace {

// Times page-handing reads, whose pages the caller must give back, against reads that copy into a
// caller's buffer. The target is built once, on first use: it starts the daemon, writes the file
// and resolves it to a fid, which the page-handing side opens, while the copying side opens the
// same file by path. The slow-server pair instead sets one way of reading against another, on a
// second cluster that relies on the first target having started the daemon. A short or failed read
// aborts the process, so a reported rate covers full pieces only.
constexpr size_t KiB = 1 << 10, MiB = 1 << 20;
constexpr size_t kFileSize = 64 * MiB;
constexpr size_t kPiece = 128 * KiB;

// A daemon connected to one server, and a file of incompressible data there.
struct Target {
  Target() {
    SetattrMsg attrs;
    attrs.set_cancompress(false);
    cluster.SetAttr("/", attrs);
    init_params_t params = {};
    params.ra_sessions = 16;
    // Initialisation has to succeed before the connect; the short circuit skips the connect when
    // it fails.
    if (fuseInit(nullptr, &params) != 0 ||
        fuseConnectCluster(cluster.name().c_str(), &fs, nullptr) != 0) {
      abort();
    }
    // One MiB of noise from a fixed seed, the same bytes in each run, written 64 times over to
    // make the 64 MiB file.
    std::string noise(MiB, '\0');
    std::ranges::generate(noise, std::mt19937(1));
    hdfsFile file = hdfsOpenFile(fs, "/file", O_WRONLY, 0, 0, 0);
    for (size_t offset = 0; offset < kFileSize; offset += MiB) {
      if (hdfsWrite(fs, file, noise.data(), MiB) != MiB) abort();
    }
    if (hdfsCloseFile(fs, file) != 0) abort();
    // open_ll takes a fid rather than a path, so the root is resolved first and the name looked up
    // beneath it.
    FuseFid root;
    FuseFileAttr attr;
    if (getattrpath_ll(fs, "/", &root, &attr) != 0 ||
        lookup_ll(fs, &root, "file", &fid, &attr) != 0) {
      abort();
    }
  }

  MiniCluster cluster{{.name = "pages", .servers = 1, .observe = false}};
  hdfsFS fs = nullptr;
  FuseFid fid = {};
};

Target& TheTarget() {
  // Initialised once even when eight benchmark threads arrive together: the others wait for the
  // first. Callers fetch it before their timed loop, which keeps the set-up out of the figures.
  static Target target;
  return target;
}

// One read of `length` at `offset` as a daemon makes it: the pages are sent on, then given back.
size_t ReadLl(hdfsFS fs, hdfsFile file, uint64_t offset, size_t length, int dora) {
  // 131072 / 8192 + 1 = 17 entries, sized from kPiece and not from `length`, so callers must not
  // ask for more than kPiece.
  iovec iov[kPiece / 8192 + 1];
  void* pages[kPiece / 8192 + 1];
  int count = 0, pread = 0;
  bool eof = false;
  const int n = read_ll(fs, file, iov, &count, offset, static_cast<uint32_t>(length), &eof, pages,
                        &pread, dora, 0);
  if (n < 0) abort();
  // Only the lengths are summed, never the bytes behind them, so the cost is that of handing pages
  // out, without a copy.
  size_t sum = 0;
  for (int i = 0; i < count; ++i) sum += iov[i].iov_len;
  benchmark::DoNotOptimize(sum);
  // Comes after the last use of `iov`, since the pages go back here; `count` and `pread` are
  // passed on as read_ll set them.
  if (count > 0) release_pages(file, pages, count, pread);
  return static_cast<size_t>(n);
}

// The file from start to end and again, in pieces of 128 KiB, with the window asked each time.
void SequentialReadLl(benchmark::State& state) {
  Target& target = TheTarget();
  hdfsFile file =
      open_ll(target.fs, &target.fid, O_RDONLY, 0, nullptr, nullptr, nullptr, nullptr, 0, false);
  if (file == nullptr) abort();
  uint64_t at = 0;
  for (auto _ : state) {
    // The file is exactly 512 pieces, so wrapping before the read at 64 MiB keeps each read full
    // and never asks at the end of the file.
    if (at >= kFileSize) at = 0;
    if (ReadLl(target.fs, file, at, kPiece, 1) != kPiece) abort();
    at += kPiece;
  }
  state.SetBytesProcessed(state.iterations() * kPiece);
  closefile_ll(target.fs, file, false);
}

void SequentialHdfsRead(benchmark::State& state) {
  Target& target = TheTarget();
  hdfsFile file = hdfsOpenFile(target.fs, "/file", O_RDONLY, 0, 0, 0);
  std::string buffer(kPiece, '\0');
  for (auto _ : state) {
    tSize count = hdfsRead(target.fs, file, buffer.data(), kPiece);
    // The stream keeps its own position, so the end shows as a count of 0. Once in 512 pieces an
    // iteration therefore also pays for an empty read and a seek.
    if (count == 0) {
      hdfsSeek(target.fs, file, 0);
      count = hdfsRead(target.fs, file, buffer.data(), kPiece);
    }
    if (count != static_cast<tSize>(kPiece)) abort();
  }
  state.SetBytesProcessed(state.iterations() * kPiece);
  hdfsCloseFile(target.fs, file);
}

// The same cached 128 KiB again and again: handed out as pages, or copied out.
void CachedReadLl(benchmark::State& state) {
  Target& target = TheTarget();
  // Shared by the threads of a run. Thread 0 sets it before the loop, whose start and end are
  // barriers in the benchmark library, so the others may use it only inside the loop.
  static hdfsFile file = nullptr;
  if (state.thread_index() == 0) {
    file =
        open_ll(target.fs, &target.fid, O_RDONLY, 0, nullptr, nullptr, nullptr, nullptr, 0, false);
    // This untimed read brings the piece into the cache before the loop starts.
    if (file == nullptr || ReadLl(target.fs, file, 0, kPiece, 0) != kPiece) abort();
  }
  const bench::CountAllocations allocations(state);
  for (auto _ : state) {
    if (ReadLl(target.fs, file, 0, kPiece, 0) != kPiece) abort();
  }
  state.SetBytesProcessed(state.iterations() * kPiece);
  if (state.thread_index() == 0) closefile_ll(target.fs, file, false);
}

void CachedFuseRead(benchmark::State& state) {
  Target& target = TheTarget();
  static hdfsFile file = nullptr;
  if (state.thread_index() == 0) {
    file = fuseOpenFile(target.fs, "/file", O_RDONLY, 0, 0);
    if (file == nullptr) abort();
  }
  // Each thread copies into a buffer of its own, allocated outside the timing.
  std::string buffer(kPiece, '\0');
  for (auto _ : state) {
    if (fuseRead(target.fs, file, buffer.data(), kPiece, 0, 0, 0) != static_cast<tSize>(kPiece)) {
      abort();
    }
  }
  state.SetBytesProcessed(state.iterations() * kPiece);
  if (state.thread_index() == 0) fuseCloseFile(target.fs, file);
}

// A server that answers each read a millisecond late, and a file that a reader reads ahead in.
struct SlowTarget {
  SlowTarget() {
    SetattrMsg attrs;
    attrs.set_cancompress(false);
    cluster.SetAttr("/", attrs);
    std::string noise(kSize, '\0');
    std::ranges::generate(noise, std::mt19937(2));
    const FidMsg file = cluster.Put("/large", noise);
    fid = {file.cid(), file.cinum(), file.uniq()};
    if (fuseConnectCluster(cluster.name().c_str(), &fs, nullptr) != 0) abort();
    // Set last, so that nothing in the set-up meets the delay.
    cluster.On(FileReadMCProc).Delay(std::chrono::milliseconds(1));
  }

  static constexpr size_t kSize = 24 * MiB;
  // Observation stays on here, unlike in Target, because the delay is a rule and rules need an
  // observed cluster.
  MiniCluster cluster{{.name = "slowpages", .servers = 1}};
  hdfsFS fs = nullptr;
  FuseFid fid = {};
};

SlowTarget& TheSlowTarget() {
  TheTarget();  // Which starts the daemon.
  static SlowTarget target;
  return target;
}

// Sequential reads of 128 KiB, as the window decides or always straight from the server.
void SlowReadLl(benchmark::State& state, bool ahead) {
  SlowTarget& target = TheSlowTarget();
  hdfsFile file =
      open_ll(target.fs, &target.fid, O_RDONLY, 0, nullptr, nullptr, nullptr, nullptr, 0, false);
  if (file == nullptr) abort();
  iovec iov[kPiece / 8192 + 1];
  void* pages[kPiece / 8192 + 1];
  uint64_t at = 0;
  for (auto _ : state) {
    if (at >= SlowTarget::kSize) at = 0;
    int count = 0, pread = 0;
    bool eof = false;
    // The last two arguments are opposites: 1, 0 lets the window decide and 0, 1 goes straight to
    // the server. Direct reads run one at a time and wait at least 1 ms each, so they cannot pass
    // 1000 pieces a second, or 125 MiB/s.
    if (read_ll(target.fs, file, iov, &count, at, kPiece, &eof, pages, &pread, ahead ? 1 : 0,
                ahead ? 0 : 1) != static_cast<int>(kPiece)) {
      abort();
    }
    release_pages(file, pages, count, pread);
    at += kPiece;
  }
  state.SetBytesProcessed(state.iterations() * kPiece);
  closefile_ll(target.fs, file, false);
}

BENCHMARK(SequentialReadLl)->UseRealTime();
BENCHMARK(SequentialHdfsRead)->UseRealTime();
BENCHMARK(CachedReadLl)->UseRealTime();
BENCHMARK(CachedFuseRead)->UseRealTime();
BENCHMARK(CachedReadLl)->Threads(8)->UseRealTime();
BENCHMARK(CachedFuseRead)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(SlowReadLl, ahead, true)->UseRealTime();
BENCHMARK_CAPTURE(SlowReadLl, direct, false)->UseRealTime();

// The strings must match the names the library builds from the registrations above: function,
// capture name, real_time, then the thread count.
const bench::Comparison kComparisons[] = {
    {"read_ll vs hdfsRead, sequential 128 KiB", "SequentialReadLl/real_time",
     "SequentialHdfsRead/real_time", 1.0},
    {"cached read_ll vs fuseRead, 128 KiB", "CachedReadLl/real_time", "CachedFuseRead/real_time",
     1.0},
    {"cached read_ll vs fuseRead, 8 threads", "CachedReadLl/real_time/threads:8",
     "CachedFuseRead/real_time/threads:8", 1.0},
    {"slow server: read_ll read ahead vs direct", "SlowReadLl/ahead/real_time",
     "SlowReadLl/direct/real_time", 1.5},
};

}  // namespace
}  // namespace vekt::fs
