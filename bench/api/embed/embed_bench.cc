// The embedding server's entries through the shared object's tables, each against what a server
// would do without them in the same run: the C file API's writes and reads of the same bytes, or a
// plain lock and map.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vekt/embed.h>
#include <vekt/hdfs.h>
#include <vekt/table.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/support/compare.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/fileserver.pb.h"

namespace vekt::fs {
namespace {

constexpr size_t KiB = 1 << 10, MiB = 1 << 20;
constexpr size_t kPage = 128 * KiB;
// The random bytes that every write takes its page from, and the file that the reads read.
constexpr size_t kFileBytes = 64 * MiB;
constexpr int kReads = 64;
constexpr int kWritesInFlight = 128;

// A benchmark that cannot do its work says which step failed, and stops.
void Require(bool ok, const char* step, int err = 0) {
  if (ok) return;
  fprintf(stderr, "%s failed: %d\n", step, err);
  abort();
}

// Bytes of a round of writes: 64 MiB, enough pages to keep the limit's 128 writes in flight many
// times over; or as many MiB as VEKT_EMBED_BENCH_ROUND_MIB asks, up to 4 GiB. Rounds of 1 GiB, an
// object as large as a server writes, are for a run by hand with one iteration
// (--benchmark_min_time=0.01): the mini cluster keeps the blocks of the growing files in memory.
size_t RoundBytes() {
  const char* mib = getenv("VEKT_EMBED_BENCH_ROUND_MIB");
  const long asked = mib != nullptr ? strtol(mib, nullptr, 10) : 0;
  return static_cast<size_t>(std::clamp<long>(asked > 0 ? asked : 64, 1, 4096)) * MiB;
}
const size_t kRoundBytes = RoundBytes();

std::string Noise(size_t length) {
  std::string bytes(length, '\0');
  std::ranges::generate(bytes, std::mt19937(1));
  return bytes;
}

// Callbacks counted down to zero, each once.
class Countdown {
 public:
  static void Done(void* arg, int err) { static_cast<Countdown*>(arg)->Arrive(err); }

  void Expect(int count) {
    const std::lock_guard lock(mutex_);
    left_ += count;
  }
  void Arrive(int err) {
    const std::lock_guard lock(mutex_);
    if (err != 0) failed_ = err;
    if (--left_ < waitingBelow_) arrived_.notify_all();
  }
  int Wait() { return WaitBelow(1); }
  // Until fewer than `count` callbacks are still to come.
  int WaitBelow(int count) {
    std::unique_lock lock(mutex_);
    waitingBelow_ = count;
    arrived_.wait(lock, [&] { return left_ < count; });
    waitingBelow_ = 1;
    return failed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  int left_ = 0;
  int failed_ = 0;
  int waitingBelow_ = 1;  // Arrive wakes the waiter once fewer are left.
};

// A cluster of incompressible data, and the embedding server's file system on it. The pages of
// shared memory are a setting of the client's start-up, so they are asked for before it.
struct Target {
  Target() {
    setenv("VEKT_CLIENT_ADDITIONAL_SHMEM", "33554432", /*overwrite=*/1);
    SetattrMsg attrs;
    attrs.set_cancompress(false);
    cluster.SetAttr("/", attrs);
    if (dizFileClientCalls.fsAsyncInit(4) != 0) abort();
    Countdown connected;
    connected.Expect(1);
    dizFileClientCalls.getFS(nullptr, true, &fs, Countdown::Done, &connected);
    if (connected.Wait() != 0) abort();
    hdfs = hdfsConnect("default", 0);
    if (hdfs == nullptr) abort();
    hdfsFile file = hdfsOpenFile(hdfs, "/file", O_WRONLY, 0, 0, 0);
    for (size_t offset = 0; offset < kFileBytes; offset += MiB) {
      if (hdfsWrite(hdfs, file, noise.data() + offset, MiB) != MiB) abort();
    }
    if (hdfsCloseFile(hdfs, file) != 0) abort();
  }

  uint64_t Open(const char* path, int flags) {
    uint64_t fh = 0;
    Countdown opened;
    opened.Expect(1);
    dizFileClientCalls.fileOpen(fs, path, flags, 0644, &fh, Countdown::Done, &opened);
    const int err = opened.Wait();
    Require(err == 0, "open", err);
    return fh;
  }
  void Close(uint64_t fh) {
    Countdown closed;
    closed.Expect(1);
    dizFileClientCalls.fileClose(fh, Countdown::Done, &closed);
    if (closed.Wait() != 0) abort();
  }

  MiniCluster cluster{{.observe = false}};
  std::string noise = Noise(kFileBytes);
  // The noise at `offset` of a round, which may be longer than the noise.
  const char* At(size_t offset) const { return noise.data() + offset % kFileBytes; }
  uint64_t fs = 0;
  hdfsFS hdfs = nullptr;
};

Target& TheTarget() {
  static Target target;
  return target;
}

// A round of pages handed over to writes that do not wait, at most 128 of them in flight, then
// the file synced: the data is on the servers when the round ends. A write is in flight until its
// callback, which the library holds back while the file has more writes outstanding than its
// limit: a server waits for callbacks, as it would to bound what it has handed over.
void HandedOverWrites(benchmark::State& state) {
  Target& target = TheTarget();
  uint64_t fh = target.Open("/handed", O_CREAT | O_RDWR);
  size_t end = 0;
  for (auto _ : state) {
    Countdown writes;
    for (size_t offset = 0; offset < kRoundBytes; offset += kPage) {
      const int failed = writes.WaitBelow(kWritesInFlight);
      Require(failed == 0, "handed-over writes", failed);
      uint64_t page = 0;
      int granted = 0;
      int err = ENOMEM;
      // A page comes back to the pool once its write has gone.
      while (err == ENOMEM) {
        Countdown taken;
        taken.Expect(1);
        dizSharedMemoryCalls.getSharedMemPages(1, &page, &granted, Countdown::Done, &taken);
        err = taken.Wait();
        if (err == ENOMEM) std::this_thread::yield();
      }
      Require(err == 0 && granted == 1, "taking a page", err);
      std::memcpy(reinterpret_cast<void*>(page), target.At(offset), kPage);
      iovec iov = {reinterpret_cast<void*>(page), kPage};
      ssize_t written = 0;
      writes.Expect(1);
      dizFileClientCalls.fileWrite(fh, &iov, 1, static_cast<off_t>(end + offset), &written, false,
                                   Countdown::Done, &writes);
    }
    end += kRoundBytes;
    const int written = writes.Wait();
    Require(written == 0, "handed-over writes", written);
    uint64_t lblocks = 0, nblocks = 0, mtime = 0, size = 0;
    Countdown synced;
    synced.Expect(1);
    dizFileClientCalls.syncFileAndConfirm(fh, nullptr, nullptr, 0, &lblocks, &nblocks, &mtime,
                                          &size, Countdown::Done, &synced);
    const int err = synced.Wait();
    Require(err == 0, "sync", err);
  }
  target.Close(fh);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRoundBytes));
}

// The same bytes from one thread through the C file API, 128 KiB a write, then flushed: the C API's
// one way to have the servers hold what was written, which returns once they do. The file grows
// by a round each time, as the other does.
void HdfsWrites(benchmark::State& state) {
  Target& target = TheTarget();
  hdfsFile file = hdfsOpenFile(target.hdfs, "/written", O_WRONLY, 0, 0, 0);
  for (auto _ : state) {
    for (size_t offset = 0; offset < kRoundBytes; offset += kPage) {
      if (hdfsWrite(target.hdfs, file, target.At(offset), kPage) != kPage) abort();
    }
    if (hdfsFlush(target.hdfs, file) != 0) abort();
  }
  hdfsCloseFile(target.hdfs, file);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRoundBytes));
}

// The same bytes over a bare loopback TCP connection, 128 KiB a write from one thread, to a reader
// that answers one byte once it has the round: what moving them costs without a file system.
void LoopbackSocketWrites(benchmark::State& state) {
  Target& target = TheTarget();
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  Require(listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
              listen(listener, 1) == 0 &&
              getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0,
          "listener", errno);
  const int writer = socket(AF_INET, SOCK_STREAM, 0);
  Require(connect(writer, reinterpret_cast<sockaddr*>(&address), length) == 0, "connect", errno);
  const int reader = accept(listener, nullptr, nullptr);
  Require(reader >= 0, "accept", errno);
  std::thread drain([reader] {
    std::vector<char> buffer(kPage);
    size_t got = 0;
    for (;;) {
      const ssize_t n = recv(reader, buffer.data(), buffer.size(), 0);
      if (n <= 0) return;
      got += static_cast<size_t>(n);
      if (got == kRoundBytes) {
        got = 0;
        if (send(reader, "k", 1, 0) != 1) return;
      }
    }
  });
  for (auto _ : state) {
    for (size_t offset = 0; offset < kRoundBytes;) {
      const ssize_t n = send(writer, target.At(offset), kPage - offset % kPage, 0);
      Require(n > 0, "send", errno);
      offset += static_cast<size_t>(n);
    }
    char ack = 0;
    Require(recv(writer, &ack, 1, 0) == 1, "the reader's answer", errno);
  }
  close(writer);
  drain.join();
  close(reader);
  close(listener);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRoundBytes));
}

// 64 reads of 128 KiB in flight on one handle, from one thread that waits for all of them.
void ConcurrentReads(benchmark::State& state) {
  Target& target = TheTarget();
  const uint64_t fh = target.Open("/file", O_RDONLY);
  std::vector<std::string> buffers(kReads, std::string(kPage, '\0'));
  std::vector<ssize_t> counts(kReads);
  size_t round = 0;
  for (auto _ : state) {
    Countdown reads;
    reads.Expect(kReads);
    for (int i = 0; i < kReads; ++i) {
      const size_t offset = ((round * kReads + i) * kPage) % kFileBytes;
      iovec iov = {buffers[i].data(), kPage};
      dizFileClientCalls.fileRead(fh, &iov, 1, static_cast<off_t>(offset), &counts[i],
                                  Countdown::Done, &reads);
    }
    if (reads.Wait() != 0) abort();
    ++round;
  }
  target.Close(fh);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReads * kPage));
}

// The same reads from 64 threads, each an hdfsPread on one shared stream. The threads live
// through the run and meet at a barrier per round, so that no round pays for starting them.
void ThreadedPreads(benchmark::State& state) {
  Target& target = TheTarget();
  hdfsFile file = hdfsOpenFile(target.hdfs, "/file", O_RDONLY, 0, 0, 0);
  std::vector<std::string> buffers(kReads, std::string(kPage, '\0'));
  std::barrier start(kReads + 1), finish(kReads + 1);
  std::atomic<size_t> round = 0;
  std::atomic<bool> stop = false;
  std::vector<std::jthread> readers;
  for (int i = 0; i < kReads; ++i) {
    readers.emplace_back([&, i] {
      for (;;) {
        start.arrive_and_wait();
        if (stop) return;
        const size_t offset = ((round * kReads + i) * kPage) % kFileBytes;
        if (hdfsPread(target.hdfs, file, static_cast<tOffset>(offset), buffers[i].data(), kPage) !=
            kPage) {
          abort();
        }
        finish.arrive_and_wait();
      }
    });
  }
  for (auto _ : state) {
    start.arrive_and_wait();
    finish.arrive_and_wait();
    ++round;
  }
  stop = true;
  start.arrive_and_wait();
  readers.clear();
  hdfsCloseFile(target.hdfs, file);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReads * kPage));
}

// The attributes of an open file whose inode holds them: answered at once, on this thread.
void CachedFidStat(benchmark::State& state) {
  Target& target = TheTarget();
  const uint64_t fh = target.Open("/file", O_RDONLY);
  struct Seen {
    static void Done(void* arg, int err) {
      static_cast<Seen*>(arg)->err.store(err, std::memory_order_release);
    }
    std::atomic<int> err = -1;
  } seen;
  uint64_t lblocks = 0, nblocks = 0, mtime = 0, size = 0;
  for (auto _ : state) {
    seen.err = -1;
    dizFileClientCalls.statFid(fh, nullptr, &lblocks, &nblocks, &mtime, &size, Seen::Done, &seen);
    // Inline while the attributes are fresh; after they age, from the file's queue.
    while (seen.err.load(std::memory_order_acquire) == -1) std::this_thread::yield();
    if (seen.err != 0) abort();
    benchmark::DoNotOptimize(size);
  }
  target.Close(fh);
}

// What a server would do to find a handle's record without the library: a lock and a map.
void LockedMapLookup(benchmark::State& state) {
  std::mutex mutex;
  std::unordered_map<uint64_t, uint64_t> records;
  for (uint64_t i = 0; i < 1024; ++i) records[i * 4096] = i;
  uint64_t key = 0;
  for (auto _ : state) {
    const std::lock_guard lock(mutex);
    benchmark::DoNotOptimize(records.find(key));
    key = (key + 4096) % (1024 * 4096);
  }
}

void PagePair(benchmark::State& state) {
  TheTarget();
  struct Seen {
    static void Done(void* arg, int err) { static_cast<Seen*>(arg)->err = err; }
    int err = -1;
  } seen;
  uint64_t page = 0;
  int granted = 0;
  for (auto _ : state) {
    dizSharedMemoryCalls.getSharedMemPages(1, &page, &granted, Seen::Done, &seen);
    if (seen.err != 0 || granted != 1) abort();
    dizSharedMemoryCalls.freeSharedMemPages(1, &page);
  }
}

// A server's own pool of pages: real 128 KiB pages on a free list that a lock guards, since the
// threads that take pages are not those that give them back. A page is taken under the lock and
// given back under it again, as the library's pool does.
class LockedPagePool {
 public:
  explicit LockedPagePool(size_t pages) : memory_(pages * kPage) {
    for (size_t i = 0; i < pages; ++i) free_.push_back(memory_.data() + i * kPage);
  }
  char* Take() {
    const std::lock_guard lock(mutex_);
    if (free_.empty()) return nullptr;
    char* const page = free_.back();
    free_.pop_back();
    return page;
  }
  void Give(char* page) {
    const std::lock_guard lock(mutex_);
    free_.push_back(page);
  }

 private:
  std::vector<char> memory_;
  std::mutex mutex_;
  std::vector<char*> free_;
};

void LockedPoolPair(benchmark::State& state) {
  LockedPagePool pool(128);
  for (auto _ : state) {
    char* const page = pool.Take();
    if (page == nullptr) abort();
    benchmark::DoNotOptimize(page);
    pool.Give(page);
  }
}

// A table of one family, and a table client made through the flat entries; the C table API's
// sends below go through the same client.
struct TableTarget {
  TableTarget() {
    TheTarget().cluster.CreateTable(kTable, {.families = {{1, "cf"}}});
    dizVdbCalls.cgoCallback = Countdown::Done;
    uint64_t fileClient = 0;
    Require(dizVdbCalls.vdbConnectionCreate(nullptr, nullptr, &conn, &fileClient) == 0, "conn");
    Require(dizVdbCalls.vdbClientCreate(conn, &client) == 0, "table client");
  }

  static constexpr const char* kTable = "/puts";
  uint64_t conn = 0;
  uint64_t client = 0;
};

TableTarget& TheTables() {
  static TableTarget tables;
  return tables;
}

iovec Bytes(const std::string& text) { return {const_cast<char*>(text.data()), text.size()}; }

// One unbuffered put of one 100-byte cell through the flat entries, made, sent and heard; its
// completion destroys it. Every put writes the same cell, so that the row stays as small as the
// first made it.
void FlatPut(TableTarget& tables) {
  static const std::string key = "put-row", family = "cf", qualifier = "q", value(100, 'v');
  static const std::string table = TableTarget::kTable;
  uint64_t put = 0;
  Require(dizVdbCalls.vdbPutCreate(Bytes(key), &put) == 0, "put");
  Require(dizVdbCalls.vdbPutSetTableName(put, Bytes(table)) == 0, "table name");
  Require(dizVdbCalls.vdbPutSetBufferable(reinterpret_cast<void*>(put), false) == 0, "unbuffered");
  Require(dizVdbCalls.vdbPutAddColumn(put, Bytes(family), Bytes(qualifier), Bytes(value)) == 0,
          "column");
  Countdown sent;
  sent.Expect(1);
  DizVdbResultsWA wa{};
  Require(dizVdbCalls.vdbPutSend(tables.client, put, &sent, &wa) == 0, "send");
  Require(sent.Wait() == 0, "put's outcome");
}

// The same put through the C table API on the same client, as a server would send it without the
// flat entries, destroyed once heard.
void DirectPut(TableTarget& tables) {
  static const std::string key = "put-row", family = "cf", qualifier = "q", value(100, 'v');
  const auto heard = [](int32_t err, hb_client_t, hb_mutation_t, hb_result_t result, void* arg) {
    if (result != nullptr) (void)vdb_result_destroy(result);
    Countdown::Done(arg, err);
  };
  const auto bytes = [](const std::string& text) {
    return reinterpret_cast<const byte_t*>(text.data());
  };
  vdb_put_t put = nullptr;
  Require(vdb_put_create(bytes(key), key.size(), &put) == 0, "put");
  Require(vdb_mutation_set_table(put, TableTarget::kTable, strlen(TableTarget::kTable)) == 0,
          "table name");
  Require(vdb_mutation_set_bufferable(put, false) == 0, "unbuffered");
  Require(vdb_put_add_column(put, family.data(), family.size(), bytes(qualifier), qualifier.size(),
                             bytes(value), value.size()) == 0,
          "column");
  Countdown sent;
  sent.Expect(1);
  Require(vdb_mutation_send(reinterpret_cast<vdb_client_t>(tables.client), put, heard, &sent) == 0,
          "send");
  Require(sent.Wait() == 0, "put's outcome");
  (void)vdb_mutation_destroy(put);
}

double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Both puts in turn, in short rounds whose order alternates, so that each side meets the machine as
// the other does; each put counted by the processor time of the whole process from its making to
// its callback (the cluster's nodes are processes of their own, so the wait for the reply costs
// nothing here). Reports each side's puts per processor second; items are both sides' puts.
void PutSendCost(benchmark::State& state) {
  constexpr int kPerSide = 4;
  TableTarget& tables = TheTables();
  double cpu[2] = {0, 0};
  bool flatFirst = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const int side = (turn == 0) == flatFirst ? 0 : 1;
      for (int i = 0; i < kPerSide; ++i) {
        const double start = ProcessCpuSeconds();
        side == 0 ? FlatPut(tables) : DirectPut(tables);
        cpu[side] += ProcessCpuSeconds() - start;
      }
    }
    flatFirst = !flatFirst;
  }
  const double perSide = static_cast<double>(state.iterations()) * kPerSide;
  state.counters["flat_per_cpu_s"] = perSide / cpu[0];
  state.counters["direct_per_cpu_s"] = perSide / cpu[1];
  state.counters["flat_cpu_us"] = cpu[0] / perSide * 1e6;
  state.counters["direct_cpu_us"] = cpu[1] / perSide * 1e6;
  state.SetItemsProcessed(state.iterations() * 2 * kPerSide);
}

BENCHMARK(HandedOverWrites)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(HdfsWrites)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(LoopbackSocketWrites)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ConcurrentReads)->UseRealTime();
BENCHMARK(ThreadedPreads)->UseRealTime();
BENCHMARK(CachedFidStat)->UseRealTime();
BENCHMARK(LockedMapLookup)->UseRealTime();
BENCHMARK(PagePair)->UseRealTime();
BENCHMARK(LockedPoolPair)->UseRealTime();
BENCHMARK(PutSendCost)->UseRealTime()->MinTime(3);

const bench::Comparison kComparisons[] = {
    {"handed-over 128 KiB writes and a sync vs hdfsWrite and hdfsFlush",
     "HandedOverWrites/real_time", "HdfsWrites/real_time", 1.5},
    {"handed-over 128 KiB writes and a sync vs a bare loopback socket moving the bytes",
     "HandedOverWrites/real_time", "LoopbackSocketWrites/real_time", 0.5},
    {"64 reads of 128 KiB in flight on a handle vs 64 threads of hdfsPread",
     "ConcurrentReads/real_time", "ThreadedPreads/real_time", 1.2},
    {"statFid of a cached inode vs a locked map lookup", "CachedFidStat/real_time",
     "LockedMapLookup/real_time", 1.0 / 3},
    {"a page taken and given back vs a locked pool of pages of its own", "PagePair/real_time",
     "LockedPoolPair/real_time", 1.0 / 1.5},
    {"processor time of an unbuffered put, VdbPutSend vs vdb_mutation_send, interleaved",
     "PutSendCost/min_time:3.000/real_time@flat_per_cpu_s",
     "PutSendCost/min_time:3.000/real_time@direct_per_cpu_s", 1.0 / 1.05},
};

}  // namespace
}  // namespace vekt::fs
