// The single-row gets and buffered puts of 100 bytes that the table rate programs time through the
// C table API, and the processor time that they report a get or a put. A program makes its own
// cluster, table and client; any of its threads may run these, each with keys of its own.
#pragma once

#include <benchmark/benchmark.h>
#include <vekt/table.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "minicluster/fixture/mini_cluster.h"

namespace vekt::fs::table_bench {

constexpr int kRows = 10'000;     // Stored rows; each thread's gets read all of them.
constexpr int kPuts = 20'000;     // Buffered puts of each thread, then a flush.
constexpr int kWindow = 256;      // Gets in flight on each thread.
constexpr uint32_t kRefill = 16;  // Callbacks that a full window's sender waits for at once.
constexpr size_t kValue = 100;    // Bytes of each cell's value.
constexpr char kTable[] = "/t";

// The prefix followed by `i` in six digits.
std::string KeyOf(const char* prefix, int i);

[[noreturn]] void Fail(const char* what);

// The keys of a putting thread's rows, "p<thread>-NNNNNN", and the bytes of those rows (keys and
// values).
std::vector<std::string> PutKeysOf(int thread);
size_t RowBytesOf(const std::vector<std::string>& keys);

// Makes kTable with the one family "f", which keeps one version of each cell, as a hash store that
// the same puts overwrite keeps one value of each field: every round's puts replace the last
// round's instead of piling up behind them.
void CreateTable(vdb_connection_t conn);

// The callbacks of one sender's operations (a round of puts and its flush, or a thread's gets), and
// the first failure any of them reported, on lines of their own. Only the threads that call back
// write them while the operations are sent: the sender counts its sends in a local and comes here
// only to wait, so the count costs it nothing an operation. It sleeps until the callback that
// brings the count to the one it waits for wakes it, the only one that takes the lock.
struct alignas(64) Completions {
  void Done(int32_t err);
  void WaitFor(uint32_t callbacks);

  std::atomic<uint32_t> done{0};
  std::atomic<uint32_t> awaited{UINT32_MAX};
  std::atomic<int32_t> firstError{0};
  std::mutex lock;
  std::condition_variable ended;
};

// Puts of one 100-byte cell f:c of each key, buffered, then a flush of the client, waited for with
// every put's callback. A put that finds the buffer full (ENOBUFS) is sent again. Returns the first
// error.
int32_t PutAll(vdb_client_t client, const std::vector<std::string>& keys, const std::string& value);

// Gets every row of `keys` once, one row a get, with up to kWindow in flight; each get is made,
// sent and destroyed as a caller of the API does. Every get of the rounds before on `completions`
// must have called back.
void GetAll(vdb_client_t client, const std::vector<std::string>& keys, Completions& completions);

// Processor seconds that this process, and the cluster's file servers, have used so far.
struct CpuSeconds {
  static CpuSeconds Now(MiniCluster& cluster);

  double client = 0, servers = 0;
  std::map<std::string, double> byServer;  // Each file server's, by its name.
};

// The calling thread's processor time.
double ThreadSeconds();

// Processor seconds that this process's write-queue flushers have run so far, from the scheduler's
// count of each thread.
double FlusherSeconds();
// The same of the threads whose names begin with `prefix`.
double ThreadsSeconds(std::string_view prefix);
// The same of the library's two worker pools: the normal pool, which runs the mutations that the
// senders leave to it, and the high-priority pool, which runs the completions of the buffered puts.
struct PoolSeconds {
  double normal = 0;
  double highPriority = 0;
};
PoolSeconds WorkerSeconds();

// Each thread's gets of every row of `keys` once an iteration (GetAll). The first thread also
// reports the processor time of the whole process and of the file servers, in microseconds a get
// of every thread's, over the timed loop (`client_us`, `node_us`): what a rate at a given load
// comes from.
void TimeGets(benchmark::State& state, vdb_client_t client, MiniCluster& cluster,
              const std::vector<std::string>& keys);

// Each thread's kPuts puts of its keys (PutKeysOf) and their flush an iteration (PutAll). The
// first thread also reports the processor time of the write-queue flushers and of the file
// servers, in microseconds a put of every thread's, over the timed loop (`flusher_us`,
// `node_us`), and of the normal and the high-priority pool's workers (`worker_us`, `hipri_us`);
// `sender_us` is a putting thread's own processor time a put, the average of the threads.
void TimeBufferedPuts(benchmark::State& state, vdb_client_t client, MiniCluster& cluster,
                      const std::string& value);

}  // namespace vekt::fs::table_bench
