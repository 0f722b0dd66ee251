// A daemon's getattrs through the shared object: one thread that keeps many in flight, against one
// that waits for each, with and without a fixed delay at the server.
#include <vekt/fuse_async.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support/compare.h"
#include "minicluster/fixture/mini_cluster.h"

namespace vekt::fs {
namespace {

constexpr int kFiles = 64;
constexpr std::chrono::milliseconds kServerDelay{1};
constexpr uint32_t kReadSize = 128 << 10;
constexpr uint64_t kBigFile = 16 << 20;
constexpr int kReadPages = kReadSize / 8192 + 1;

// One cluster that answers at once, unobserved, and one whose server answers each getattr late,
// which takes a rule and so an observed cluster. The daemon starts as in asynchronous mode.
struct Target {
  struct Side {
    explicit Side(const MiniCluster::Options& options) : cluster(options) {}

    MiniCluster cluster;
    hdfsFS fs = nullptr;
    std::vector<FuseFid> files;
  };

  Target() {
    init_params_t params = {};
    params.ra_sessions = 16;
    params.asyncMode = true;
    if (fuseInit(nullptr, &params) != 0) abort();
    late.cluster.On(FSProg::GetattrProc).Delay(kServerDelay);
    for (Side* side : {&immediate, &late}) {
      for (int i = 0; i < kFiles; ++i) {
        const FidMsg fid = side->cluster.Put("/f" + std::to_string(i), "");
        side->files.push_back({fid.cid(), fid.cinum(), fid.uniq()});
      }
      if (fuseConnectCluster(side->cluster.name().c_str(), &side->fs, nullptr) != 0) abort();
    }
  }

  Side& Of(int64_t delayed) { return delayed != 0 ? late : immediate; }

  // A file read in order through one handle, for the reads.
  hdfsFile Reader() {
    if (reader == nullptr) {
      const FidMsg fid = immediate.cluster.Put("/big", std::string(kBigFile, 'b'));
      FuseFid big = {fid.cid(), fid.cinum(), fid.uniq()};
      reader =
          open_ll(immediate.fs, &big, O_RDONLY, 0, nullptr, nullptr, nullptr, nullptr, 0, false);
      if (reader == nullptr) abort();
    }
    return reader;
  }
  hdfsFile reader = nullptr;

  Side immediate{{.name = "getattrs", .servers = 1, .observe = false}};
  Side late{{.name = "late", .servers = 1}};
};

Target& TheTarget() {
  static Target target;
  return target;
}

// From the server each time: a closed file is never answered from this process's inode table.
void Serial(benchmark::State& state) {
  Target::Side& target = TheTarget().Of(state.range(0));
  FuseFileAttr attr;
  int i = 0;
  bench::CountAllocations allocations(state);
  for (auto _ : state) {
    if (getattr_ll(target.fs, &target.files[i++ % kFiles], &attr, nullptr, DEFAULT) != 0) abort();
  }
  state.SetItemsProcessed(state.iterations());
}

// Keeps `state.range(0)` getattrs in flight; each slot is started again once its callback ran.
struct Slot {
  static void Done(void* arg, int err) {
    auto* slot = static_cast<Slot*>(arg);
    if (err != 0) abort();
    slot->busy.store(false, std::memory_order_release);
    slot->ended->fetch_add(1, std::memory_order_release);
  }

  FuseFid fid;
  FuseFileAttr attr;
  std::atomic<bool> busy = false;
  std::atomic<int64_t>* ended = nullptr;
};

void InFlight(benchmark::State& state) {
  Target::Side& target = TheTarget().Of(state.range(1));
  const int64_t depth = state.range(0);
  std::atomic<int64_t> ended = 0;
  std::vector<Slot> slots(depth);
  for (int64_t i = 0; i < depth; ++i) {
    slots[i].ended = &ended;
    slots[i].fid = target.files[i % kFiles];
  }
  int64_t started = 0;
  const auto start = [&] {
    Slot& slot = slots[started % depth];
    while (slot.busy.load(std::memory_order_acquire)) {
    }
    slot.busy.store(true, std::memory_order_relaxed);
    getattr_async_ll(target.fs, &slot.fid, &slot.attr, nullptr, DEFAULT, nullptr, Slot::Done, &slot,
                     nullptr);
    ++started;
  };
  // The first round fills the pools.
  for (int64_t i = 0; i < depth; ++i) start();
  while (ended.load(std::memory_order_acquire) < depth) {
  }
  ended = 0;
  started = 0;
  bench::CountAllocations allocations(state);
  for (auto _ : state) start();  // Waits for its slot to be free.
  while (ended.load(std::memory_order_acquire) < started) {
  }
  state.SetItemsProcessed(state.iterations());
}

// Sequential 128 KiB reads through the page cache, their pages given back at once: blocking, and
// without blocking one at a time.
void ReadBlocking(benchmark::State& state) {
  Target& target = TheTarget();
  hdfsFile file = target.Reader();
  iovec iov[kReadPages];
  void* pages[kReadPages];
  uint64_t offset = 0;
  bench::CountAllocations allocations(state);
  for (auto _ : state) {
    int count = 0, pread = 0;
    bool eof = false;
    if (read_ll(target.immediate.fs, file, iov, &count, offset, kReadSize, &eof, pages, &pread, 0,
                0) != static_cast<int>(kReadSize)) {
      abort();
    }
    release_pages(file, pages, count, pread);
    offset = (offset + kReadSize) % kBigFile;
  }
  state.SetBytesProcessed(state.iterations() * kReadSize);
}

struct ReadSlot {
  static void Done(void* arg, int n) {
    auto* slot = static_cast<ReadSlot*>(arg);
    slot->n = n;
    slot->done.store(true, std::memory_order_release);
  }

  iovec iov[kReadPages];
  void* pages[kReadPages];
  int count = 0, pread = 0, n = 0;
  bool eof = false;
  std::atomic<bool> done = false;
};

void ReadAsync(benchmark::State& state) {
  Target& target = TheTarget();
  hdfsFile file = target.Reader();
  ReadSlot slot;
  uint64_t offset = 0;
  bench::CountAllocations allocations(state);
  for (auto _ : state) {
    slot.done.store(false, std::memory_order_relaxed);
    read_async_ll(target.immediate.fs, file, slot.iov, &slot.count, offset, kReadSize, &slot.eof,
                  slot.pages, &slot.pread, 0, 0, nullptr, ReadSlot::Done, &slot, nullptr);
    while (!slot.done.load(std::memory_order_acquire)) {
    }
    if (slot.n != static_cast<int>(kReadSize)) abort();
    release_pages(file, slot.pages, slot.count, slot.pread);
    offset = (offset + kReadSize) % kBigFile;
  }
  state.SetBytesProcessed(state.iterations() * kReadSize);
}

BENCHMARK(ReadBlocking)->UseRealTime();
BENCHMARK(ReadAsync)->UseRealTime();

BENCHMARK(Serial)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(InFlight)->Args({1, 0})->Args({64, 0})->Args({64, 1})->UseRealTime();

const bench::Comparison kDeep("64 getattr_async_ll in flight vs getattr_ll, server at once",
                              "InFlight/64/0/real_time", "Serial/0/real_time", 4.0);
const bench::Comparison kDelayed("64 getattr_async_ll in flight vs getattr_ll, server 1 ms late",
                                 "InFlight/64/1/real_time", "Serial/1/real_time", 4.0);
const bench::Comparison kReads("cached 128 KiB read_async_ll, one at a time, vs read_ll",
                               "ReadAsync/real_time", "ReadBlocking/real_time", 0);
const bench::Comparison kOne("one getattr_async_ll at a time vs getattr_ll",
                             "InFlight/1/0/real_time", "Serial/0/real_time", 0);

}  // namespace
}  // namespace vekt::fs
