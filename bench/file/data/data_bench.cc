// Reads and writes of incompressible data, against a bare socket and a bare copy.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/sync_wrapper.h"
#include "base/unique_fd.h"
#include "bench/support/compare.h"
#include "dispatch/task_executor.h"
#include "file/data/page_batch.h"
#include "file/handle/async_stream_reads.h"
#include "file/handle/inode_plus.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

// The offsets below wrap with `% kFileSize`, which suits strides that divide 64 MiB: after the
// request at 63 MiB, a 1 MiB stride gives 64 MiB % 64 MiB = 0. A stride that does not divide it
// would in time ask for bytes past the end, and a short read aborts the run.
constexpr size_t kRequest = 128 << 10;
constexpr size_t kLarge = 1 << 20;
constexpr size_t kFileSize = 64 << 20;

// The generator has a fixed seed, so each call gives the same sequence and a shorter result is a
// prefix of a longer one. Every byte takes the low eight bits of one generator output.
std::string Noise(size_t length) {
  std::string bytes(length, '\0');
  std::ranges::generate(bytes, std::mt19937(1));
  return bytes;
}

// A server on this host, so that the setting alone chooses the road.
struct Target {
  // Fills the whole file and flushes it before a benchmark runs, so that reads find data at each
  // offset below 64 MiB. The members are initialised before this body, in the order of their
  // declaration: the client needs the cluster, and the body needs both.
  Target() {
    cluster.Put("/file", "");
    if (client->Open("/file", &file) != 0) abort();
    for (size_t offset = 0; offset < kFileSize; offset += kLarge) {
      if (!Write(offset, kLarge)) abort();
    }
    if (file->FlushBuffers(0, true) != 0) abort();
  }

  // Callers may let `offset` grow without limit: the place in the file wraps at 64 MiB and the
  // place in the noise at 1 MiB. The noise is 2 MiB long so that any start below 1 MiB leaves room
  // for 1 MiB more. An append at 1,048,500 takes noise up to 1,048,600, past the first MiB but
  // inside the buffer.
  bool Write(uint64_t offset, size_t length, const WriteOptions& options = {}) {
    const iovec iov = {noise.data() + offset % kLarge, length};
    return client->WriteBuffered(*file, offset % kFileSize, length, {&iov, 1}, options) > 0;
  }

  std::string noise = Noise(2 * kLarge);
  MiniCluster cluster{{.servers = 1, .local = true, .observe = false}};
  TestClient client{cluster};
  InodeRef file;
};

// One target serves all benchmarks here, so each call sets the road and the compression again
// instead of relying on what the previous benchmark left. Compression is changed twice, in the
// cluster's attributes and in those held by the open file.
Target& TheTarget(bool local, bool compress = false) {
  static Target target;
  g_settings.configuredLocalIO = local;
  SetattrMsg attrs;
  attrs.set_cancompress(compress);
  target.cluster.SetAttr("/file", attrs);
  target.file->EditAttrs([&](VekClntFileAttr& fattr) { fattr.canCompress = compress; });
  return target;
}

// The second number in statm is the resident size in pages, hence the page size: 25,600 pages of 4
// KiB give 100 MiB. If the file cannot be read, the result is 0.
double ResidentMiB() {
  size_t total = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> total >> resident;
  return static_cast<double>(resident) * getpagesize() / (1 << 20);
}

// One thread writes, another reads.
void Loopback(benchmark::State& state) {
  // Port 0 lets the kernel pick a free port. getsockname() then writes that port into `address`,
  // so it must run after bind() and before connect().
  sockaddr_in address = {AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
  auto* const generic = reinterpret_cast<sockaddr*>(&address);
  socklen_t size = sizeof(address);
  // Both sockets are declared before the receiver thread, so they outlive it: the thread is joined
  // first, and `listener` stays open while it accepts. The connect() below can finish before
  // anyone accepts, because the listening socket queues the connection.
  const UniqueFd listener(socket(AF_INET, SOCK_STREAM, 0)), out(socket(AF_INET, SOCK_STREAM, 0));
  if (bind(listener.get(), generic, size) != 0 || listen(listener.get(), 1) != 0 ||
      getsockname(listener.get(), generic, &size) != 0 || connect(out.get(), generic, size) != 0) {
    return state.SkipWithError("no loopback");
  }
  const std::jthread receiver([&] {
    const UniqueFd in(accept(listener.get(), nullptr, nullptr));
    std::string buffer(kRequest, '\0');
    // MSG_WAITALL gathers a whole request before returning, however the stream was cut up. The
    // loop ends when the sender shuts down, or on an error.
    while (recv(in.get(), buffer.data(), buffer.size(), MSG_WAITALL) > 0) {
    }
  });
  const std::string file = Noise(kFileSize);
  size_t offset = 0;
  for (auto _ : state) {
    if (send(out.get(), file.data() + offset, kRequest, 0) != kRequest) abort();
    offset = (offset + kRequest) % kFileSize;
  }
  // Ends the receiver's loop. The thread is joined when this function returns, before `out` is
  // closed, so without the shutdown it would wait in recv() and the join would never finish.
  shutdown(out.get(), SHUT_WR);
  state.SetBytesProcessed(state.iterations() * kRequest);
}

// With several threads, as read-ahead has several requests under way.
void Read(benchmark::State& state, bool local, size_t length) {
  Target& target = TheTarget(local);
  std::string buffer(length, '\0');
  SecondaryFid sfid;
  // The threads interleave over the file. With four threads and 512 KiB requests, thread 1 reads
  // at 0.5 MiB, then 2.5 MiB, then 4.5 MiB, and no other thread reads those ranges in the same
  // pass.
  uint64_t offset = state.thread_index() * length;
  for (auto _ : state) {
    iovec iov = {buffer.data(), length};
    const int result = target.client->ReadRPC({.inode = target.file.get(),
                                               .startOff = offset,
                                               .reqLength = static_cast<uint32_t>(length),
                                               .iov = {&iov, 1},
                                               .sfid = &sfid});
    // A short read counts as a failure, so iterations times `length` is exactly the number of
    // bytes read.
    if (result != static_cast<int>(length)) abort();
    offset = (offset + state.threads() * length) % kFileSize;
  }
  state.SetBytesProcessed(state.iterations() * length);
}

// The same on the asynchronous machines: `state.range(0)` reads started from one thread, then
// awaited.
void ReadAsync(benchmark::State& state, bool local, size_t length) {
  Target& target = TheTarget(local);
  const auto depth = static_cast<size_t>(state.range(0));
  // Each read in flight has a buffer, an iovec, a result and a completion of its own. The vectors
  // get their full size here and are not resized, because the operations started below keep
  // pointers to their elements until they end.
  std::vector<std::string> buffers(depth, std::string(length, '\0'));
  std::vector<iovec> iov(depth);
  std::vector<int> nread(depth);
  std::vector<SyncWrapper> ended(depth);
  uint64_t offset = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < depth; ++i) {
      iov[i] = {buffers[i].data(), length};
      target.client
          ->FileReadAsync({.inode = target.file.get(),
                           .startOff = offset,
                           .reqLength = static_cast<uint32_t>(length),
                           .iov = {&iov[i], 1}},
                          &nread[i])
          .Start(SyncWrapper::Signal, &ended[i]);
      offset = (offset + length) % kFileSize;
    }
    // Waits for the whole round before any slot is used again, so a slow read holds back the next
    // round. With a depth of 16 and 512 KiB requests, a round covers 8 MiB and eight rounds cover
    // the file.
    for (size_t i = 0; i < depth; ++i) {
      if (ended[i].Wait() != 0 || nread[i] != static_cast<int>(length)) abort();
    }
  }
  state.SetBytesProcessed(state.iterations() * depth * length);
}

// Into pages of the segment, as a stream's cache reads: a local server fills those itself.
void ReadPages(benchmark::State& state, bool local) {
  constexpr uint32_t kLength = 64 * BlockSize;
  Target& target = TheTarget(local);
  PageBatch pages;
  // The pages are taken once, ahead of the loop, and every read fills the same ones, so obtaining
  // them is not part of the measured time.
  pages.Reserve(kLength / BlockSize);
  std::vector<iovec> iov(pages.pages().begin(), pages.pages().end());
  uint64_t offset = 0;
  for (auto _ : state) {
    const ReadArgs args = {target.file.get(), offset, kLength, iov};
    if (target.client->ReadRPC(args) != kLength) abort();
    offset = (offset + kLength) % kFileSize;
  }
  state.SetBytesProcessed(state.iterations() * kLength);
}

// 128 KiB handed out in pages, from a stream's cache that already holds them or read into pages
// of their own.
void ReadvPages(benchmark::State& state, bool cached) {
  constexpr uint32_t kLength = 16 * BlockSize;
  Target& target = TheTarget(false);
  if (AsyncTaskExecutor::Init(2) != 0) return state.SkipWithError("no executor");
  InodePlus stream(*target.client, InodeRef::Share(*target.file), {.type = INPUT_STREAM});
  if (stream.createRACache(stream.getCacheSize()) != 0) return state.SkipWithError("no cache");
  std::vector<iovec> iov(kLength / BlockSize);
  std::vector<Page*> pages(iov.size());
  // Reads the same range at offset 0 each time, so that the cached variant finds its pages after
  // the first call. The two variants differ only in the operation started and in the flag given
  // when the pages are dropped.
  const auto read = [&] {
    int count = 0, result = 0;
    Async op = cached
                   ? AsyncStreamReads::ReadvllAsync(stream, *target.client, 0, kLength, iov.data(),
                                                    &count, pages.data(), nullptr, &result)
                   : AsyncStreamReads::PreadvllAsync(stream, *target.client, 0, kLength, iov.data(),
                                                     &count, pages.data(), nullptr, &result);
    if (std::move(op).Wait() != 0 || result != static_cast<int>(kLength)) abort();
    // The pages go back after every read. Otherwise each iteration would keep another 16 of them.
    stream.dropPages({pages.data(), static_cast<size_t>(count)}, !cached);
  };
  read();  // Fills the cache.
  for (auto _ : state) read();
  state.SetBytesProcessed(state.iterations() * kLength);
  if (stream.closeFile(false) != 0) abort();
}

// Each round ends with a flush, so nothing that is still buffered counts.
void Write(benchmark::State& state, bool local, bool compress, bool flushInline) {
  Target& target = TheTarget(local, compress);
  // Taken before the first round, so "grownMiB" includes whatever the pools and buffers take while
  // they fill. Sustained() takes its baseline after a round instead.
  const double resident = ResidentMiB();
  const bench::CountAllocations allocations(state);
  for (auto _ : state) {
    for (size_t offset = 0; offset < kFileSize; offset += kLarge) {
      if (!target.Write(offset, kLarge, {.flushInline = flushInline})) abort();
    }
    if (target.file->FlushBuffers(0, true) != 0) abort();
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
  state.counters["grownMiB"] = ResidentMiB() - resident;
}

// 10 GiB written and as much read back, in rounds over the same 64 MiB. What the process holds
// once the first round has filled its pools must not grow.
void Sustained(benchmark::State& state) {
  Target& target = TheTarget(/*local=*/false);
  std::string buffer(kLarge, '\0');
  double resident = 0;
  for (auto _ : state) {
    for (size_t offset = 0; offset < kFileSize; offset += kLarge) {
      if (!target.Write(offset, kLarge)) abort();
    }
    if (target.file->FlushBuffers(0, true) != 0) abort();
    for (size_t offset = 0; offset < kFileSize; offset += kLarge) {
      iovec iov = {buffer.data(), kLarge};
      const ReadArgs args = {target.file.get(), offset, kLarge, {&iov, 1}};
      if (target.client->ReadRPC(args) != static_cast<int>(kLarge)) abort();
    }
    // Set once, after the first full round of writes and reads, so that later growth alone shows
    // in the counter.
    if (resident == 0) resident = ResidentMiB();
  }
  // Doubled because each round writes the 64 MiB and reads them back.
  state.SetBytesProcessed(state.iterations() * kFileSize * 2);
  state.counters["grownMiB"] = ResidentMiB() - resident;
}

// Adds small pieces one after another, and Write() wraps the growing offset. The flush comes after
// the loop, so the last buffered bytes are written outside the measured time.
void Append(benchmark::State& state) {
  Target& target = TheTarget(/*local=*/true);
  uint64_t offset = 0;
  for (auto _ : state) {
    if (!target.Write(offset, 100)) abort();
    offset += 100;
  }
  if (target.file->FlushBuffers(0, true) != 0) abort();
}

void LockedCopy(benchmark::State& state) {
  // The extra 100 bytes give room for a copy that starts just below 1 MiB: the one at 1,048,500
  // ends at 1,048,600, and the next starts at 24.
  std::string to(kLarge + 100, '\0');
  const std::string from = Noise(100);
  std::mutex mutex;
  size_t offset = 0;
  for (auto _ : state) {
    const std::lock_guard lock(mutex);
    benchmark::DoNotOptimize(std::memcpy(to.data() + offset, from.data(), from.size()));
    offset = (offset + 100) % kLarge;
  }
}

// The first argument after the function becomes part of the benchmark's name, and the options add
// to it: Arg(16) with UseRealTime() gives "ReadAsync/socket512k/16/real_time".
BENCHMARK(Loopback)->UseRealTime();
BENCHMARK_CAPTURE(Read, socket, false, kLarge)->UseRealTime();
BENCHMARK_CAPTURE(Read, socket128k, false, kRequest)->UseRealTime();
BENCHMARK_CAPTURE(Read, ahead, false, kLarge / 2)->UseRealTime()->Threads(4);
BENCHMARK_CAPTURE(Read, shared, true, kLarge)->UseRealTime();
BENCHMARK_CAPTURE(Read, socket512k, false, kLarge / 2)->UseRealTime();
BENCHMARK_CAPTURE(ReadAsync, socket512k, false, kLarge / 2)->Arg(1)->Arg(16)->UseRealTime();
BENCHMARK_CAPTURE(ReadvPages, cached, true)->UseRealTime();
BENCHMARK_CAPTURE(ReadvPages, direct, false)->UseRealTime();
BENCHMARK_CAPTURE(ReadPages, socket, false)->UseRealTime();
BENCHMARK_CAPTURE(ReadPages, shared, true)->UseRealTime();
BENCHMARK_CAPTURE(Write, socket, false, false, false)->UseRealTime();
BENCHMARK_CAPTURE(Write, compressing, false, true, false)->UseRealTime();
BENCHMARK_CAPTURE(Write, inline, false, false, true)->UseRealTime();
BENCHMARK_CAPTURE(Write, shared, true, false, false)->UseRealTime();
// 10 * 1024 / 64 gives 160 rounds of 64 MiB, which is 10 GiB each way. The count is fixed so that
// the amount of data does not depend on the speed of the machine.
BENCHMARK(Sustained)->UseRealTime()->Iterations(10 * 1024 / (kFileSize >> 20));
BENCHMARK(Append)->UseRealTime();
BENCHMARK(LockedCopy)->UseRealTime();

// Refers to benchmarks by their full names, so a change to a capture name, an argument or a thread
// count above must be made here too.
const bench::Comparison kComparisons[] = {
    {"1 MiB reads vs a bare socket", "Read/socket/real_time", "Loopback/real_time", 0.5},
    {"128 KiB reads, one at a time, vs a bare socket", "Read/socket128k/real_time",
     "Loopback/real_time", 0},
    {"512 KiB reads, four at a time, vs a bare socket", "Read/ahead/real_time/threads:4",
     "Loopback/real_time", 0.5},
    {"asynchronous 512 KiB reads vs blocking ones", "ReadAsync/socket512k/1/real_time",
     "Read/socket512k/real_time", 0.9},
    {"16 asynchronous 512 KiB reads in flight vs blocking ones",
     "ReadAsync/socket512k/16/real_time", "Read/socket512k/real_time", 1},
    {"asynchronous vectored reads, cached vs direct", "ReadvPages/cached/real_time",
     "ReadvPages/direct/real_time", 1},
    {"buffered writes vs a bare socket", "Write/socket/real_time", "Loopback/real_time", 0.35},
    {"the same, trying to compress", "Write/compressing/real_time", "Loopback/real_time", 0.35},
    {"buffered vs inline writes", "Write/socket/real_time", "Write/inline/real_time", 1},
    {"page reads by shared memory vs by socket", "ReadPages/shared/real_time",
     "ReadPages/socket/real_time", 1},
    {"the same into memory outside the segment", "Read/shared/real_time", "Read/socket/real_time",
     1},
    {"writes by shared memory vs by socket", "Write/shared/real_time", "Write/socket/real_time", 1},
    {"100-byte appends vs a locked copy", "Append/real_time", "LockedCopy/real_time", 0},
};

}  // namespace
}  // namespace vekt::fs
