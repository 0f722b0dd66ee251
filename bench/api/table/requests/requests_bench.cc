// The request functions of the C table API on the mini cluster, each against a baseline measured
// in the same run: a multi-row get against single gets, a sent get against the operation layer's
// blocking read, a put's making against copying its strings, scan delivery against a bare loopback
// socket moving the same bytes, and an unbuffered put against a call of the same size through the
// RPC layer to a peer that answers at once (and, for orientation, a bare socket's round trip and
// the same put sent by the operation layer on the caller's thread). The sent get and the put are
// timed from the send to the first instruction of their callback, as their baselines end when the
// reply is on the caller's thread; the same calls timed until the sender has been woken again are
// kept beside them, with the pool's bare hop and a bare wake of a waiting thread, to show what
// each hand-off costs. The calls' counter "sleeps" is their count of thread hand-offs in this
// process, which the load does not move.
#include <netinet/in.h>
#include <semaphore.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/table/runtime/client.h"
#include "api/table/runtime/connection.h"
#include "api/table/runtime/mutation_handle.h"
#include "base/unique_fd.h"
#include "bench/rpc/protocol.h"
#include "bench/support/compare.h"
#include "client/vek_client.h"
#include "dispatch/task_executor.h"
#include "dispatch/thread_pool.h"
#include "file/writeback/write_queue.h"
#include "proto/security.pb.h"
#include "rpc/front/rpc_thr.h"
#include "table/ops/get_calls.h"
#include "table/ops/gets.h"
#include "table/ops/op_table.h"
#include "table/ops/puts.h"
#include "table/request/get.h"
#include "table/request/put.h"
#include "tests/rpc/echo/echo_peer.h"
#include "tests/rpc/echo/echo_program.h"
#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/subprocess.h"
#include "tests/support/test_client.h"
#include "vekt/table.h"

namespace vekt::db {
namespace {

using fs::UniqueFd;

constexpr int kKeys = 100;
constexpr int kScanRows = 2000;
constexpr size_t kScanValue = 1000;  // With key and cell overhead, about 1 KiB a row.
constexpr char kGets[] = "/g";
constexpr char kScans[] = "/s";

const byte_t* B(const std::string& text) { return reinterpret_cast<const byte_t*>(text.data()); }

// Reports, as the counter "sleeps", how often a thread of this process gave up its processor to
// wait per iteration while this object lived: the hand-offs between threads that a call costs,
// each a wake-up, whatever the load makes them cost in time. Put it just before the measured loop.
class CountSleeps {
 public:
  explicit CountSleeps(benchmark::State& state) : state_(state), start_(Now()) {}
  ~CountSleeps() {
    state_.counters["sleeps"] =
        benchmark::Counter(static_cast<double>(Now() - start_), benchmark::Counter::kAvgIterations);
  }

 private:
  // Summed over every thread of the process.
  static int64_t Now() {
    rusage usage{};
    (void)getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
  }

  benchmark::State& state_;
  const int64_t start_;
};

// Reports, as the counter `name`, the processor time in microseconds that these processes spent
// per iteration while this object lived, all their threads together: this process's own
// ("client_us"), or the cluster's nodes' ("node_us"), which the client's counters do not show.
// Put it just before the measured loop.
class CountProcessorTime {
 public:
  CountProcessorTime(benchmark::State& state, const char* name, const std::vector<int>& pids)
      : state_(state), name_(name) {
    for (const int pid : pids) {
      clockid_t clock;
      if (clock_getcpuclockid(pid, &clock) == 0) clocks_.push_back(clock);
    }
    start_ = Now();
  }
  ~CountProcessorTime() {
    state_.counters[name_] = benchmark::Counter(static_cast<double>(Now() - start_) / 1000,
                                                benchmark::Counter::kAvgIterations);
  }

 private:
  int64_t Now() const {
    int64_t total = 0;
    for (const clockid_t clock : clocks_) {
      timespec now{};
      if (clock_gettime(clock, &now) == 0) total += int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
    }
    return total;
  }

  benchmark::State& state_;
  const char* const name_;
  std::vector<clockid_t> clocks_;
  int64_t start_ = 0;
};

using Clock = std::chrono::steady_clock;

// Waits for one callback; `err` is what it got.
struct Done {
  std::binary_semaphore called{0};
  int32_t err = 0;
  Clock::time_point entered;  // Read first thing in a get's or a mutation's callback.

  void Wait() {
    called.acquire();
    if (err != 0) abort();
  }
  static void Mutation(int32_t err, hb_client_t, hb_mutation_t, hb_result_t result, void* x) {
    static_cast<Done*>(x)->entered = Clock::now();
    if (result != nullptr) (void)vdb_result_destroy(result);
    Signal(err, x);
  }
  static void Get(int32_t err, hb_client_t, hb_get_t, hb_result_t result, void* x) {
    static_cast<Done*>(x)->entered = Clock::now();
    if (result == nullptr) err = err != 0 ? err : ENOENT;
    if (result != nullptr) (void)vdb_result_destroy(result);
    Signal(err, x);
  }
  static void MultiGet(int32_t err, hb_client_t, hb_multiget_t get, hb_result_t* results, void* x) {
    for (int32_t i = 0; results != nullptr && i < vdb_multiget_get_batch_size(get); ++i) {
      if (results[i] == nullptr) err = ENOENT;
      if (results[i] != nullptr) (void)vdb_result_destroy(results[i]);
    }
    Signal(err, x);
  }
  static void Flushed(int32_t err, void*, void* x) { Signal(err, x); }
  static void Signal(int32_t err, void* x) {
    auto* self = static_cast<Done*>(x);
    self->err = err;
    self->called.release();
  }
};

// The wait for a scan's callbacks, which sleeps at once, as the bare socket's reader does in recv.
// std::binary_semaphore spins and yields before it sleeps, and a yield on a processor shared with a
// busy thread hands that thread the rest of its time slice: with two busy loops pinned beside the
// benchmark, a scan of 33 batches took 136 ms instead of 10.
class Wakeup {
 public:
  Wakeup() { sem_init(&sem_, 0, 0); }
  ~Wakeup() { sem_destroy(&sem_); }
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void Post() { sem_post(&sem_); }
  void Wait() {
    while (sem_wait(&sem_) != 0) continue;
  }

 private:
  sem_t sem_;
};

// One batch of a scan: its row count, the results destroyed.
struct Batch {
  Wakeup called;
  int32_t err = 0;
  size_t rows = 0;
  size_t bytes = 0;

  static void Next(int32_t err, hb_scanner_t, hb_result_t* results, size_t n, void* x) {
    auto* self = static_cast<Batch*>(x);
    self->err = err;
    self->rows = n;
    for (size_t i = 0; i < n; ++i) {
      const hb_cell_t** cells = nullptr;
      size_t count = 0;
      if (vdb_result_get_cells(results[i], &cells, &count) == 0) {
        for (size_t c = 0; c < count; ++c) self->bytes += cells[c]->value_len;
      }
      (void)vdb_result_destroy(results[i]);
    }
    self->called.Post();
  }
};

// The processor time of this process and of the cluster's nodes per iteration, as "client_us" and
// "node_us". Put it just before the measured loop.
struct CountBothSides {
  explicit CountBothSides(benchmark::State& state, fs::MiniCluster& cluster)
      : client(state, "client_us", {getpid()}), node(state, "node_us", NodePids(cluster)) {}
  static std::vector<int> NodePids(fs::MiniCluster& cluster) {
    std::vector<int> pids;
    for (const fs::MiniCluster::Node& each : cluster.Nodes()) pids.push_back(each.pid);
    return pids;
  }
  const CountProcessorTime client, node;
};

// Two tables: kKeys rows of one small cell, and kScanRows rows of about 1 KiB.
struct Rig {
  Rig() {
    // What a connection made through the C API starts: the handles' pools and the executor that
    // a scan flushes puts on; and the flushers of a batched get.
    if (fs::VektThreadPool::Init() != 0 || fs::AsyncTaskExecutor::Init(2) != 0 ||
        fs::g_WriteQueue().Init(4) != 0) {
      abort();
    }
    cluster.CreateTable(kGets, {.families = {{1, "cf"}}});
    cluster.CreateTable(kScans, {.families = {{1, "cf"}}});
    // Handed to the C API by the handle that its own create would have given it.
    if (!conn.Publish(CKind::kConnection) || vdb_client_create(conn.cHandle(), &client) != 0) {
      abort();
    }
    for (int i = 0; i < kKeys; ++i) keys.push_back("key" + std::to_string(1000 + i));
    Fill(kGets, keys, value);
    for (int i = 0; i < kScanRows; ++i) scanKeys.push_back("row" + std::to_string(100000 + i));
    Fill(kScans, scanKeys, scanValue);
    VektDBTableInode* entry = nullptr;
    if (conn.getVektTableInode(kGets, &entry) != 0) abort();
    getsTable = entry;
  }

  // Buffered puts, called back once the flush has sent them.
  void Fill(const char* table, const std::vector<std::string>& rows, const std::string& cell) {
    std::vector<vdb_put_t> puts;
    std::deque<Done> dones(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      vdb_put_t put = nullptr;
      if (vdb_put_create(B(rows[i]), rows[i].size(), &put) != 0 ||
          vdb_mutation_set_table(put, table, std::strlen(table)) != 0 ||
          vdb_put_add_column(put, "cf", 2, B(qualifier), qualifier.size(), B(cell), cell.size()) !=
              0 ||
          vdb_mutation_send(client, put, Done::Mutation, &dones[i]) != 0) {
        abort();
      }
      puts.push_back(put);
    }
    Done flushed;
    if (vdb_client_flush(client, Done::Flushed, &flushed) != 0) abort();
    flushed.Wait();
    for (Done& done : dones) done.Wait();
    for (vdb_put_t put : puts) (void)vdb_mutation_destroy(put);
  }

  fs::MiniCluster cluster{{.servers = 1, .observe = false}};
  fs::TestClient fileClient{cluster};
  VektDBConnectionHandle conn{fileClient.get(), nullptr};
  vdb_client_t client = nullptr;
  std::vector<std::string> keys, scanKeys;
  const std::string qualifier = "q";
  const std::string value = std::string(100, 'v');
  const std::string scanValue = std::string(kScanValue, 's');
  VektDBTableInode* getsTable = nullptr;  // Held open for the blocking read.
};

// Made once and never destroyed: the pools it starts outlive every benchmark.
Rig& TheRig() {
  static Rig* const rig = new Rig();
  return *rig;
}

void BM_MultiGet100(benchmark::State& state) {
  Rig& rig = TheRig();
  std::vector<const byte_t*> rks;
  std::vector<size_t> lens;
  for (const std::string& key : rig.keys) {
    rks.push_back(B(key));
    lens.push_back(key.size());
  }
  vdb_multiget_t get = nullptr;
  if (vdb_multiget_create(rks.data(), lens.data(), kKeys, &get) != 0 ||
      vdb_multiget_set_table(get, kGets, std::strlen(kGets)) != 0) {
    abort();
  }
  const CountSleeps sleeps(state);
  for (auto _ : state) {
    Done done;
    if (vdb_multiget_send(rig.client, get, Done::MultiGet, &done) != 0) abort();
    done.Wait();
  }
  (void)vdb_multiget_destroy(get);
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_MultiGet100)->UseRealTime();

void BM_SingleGets100(benchmark::State& state) {
  Rig& rig = TheRig();
  std::vector<vdb_get_t> gets;
  for (const std::string& key : rig.keys) {
    vdb_get_t get = nullptr;
    if (vdb_get_create(B(key), key.size(), &get) != 0 ||
        vdb_get_set_table(get, kGets, std::strlen(kGets)) != 0) {
      abort();
    }
    gets.push_back(get);
  }
  const CountSleeps sleeps(state);
  for (auto _ : state) {
    for (vdb_get_t get : gets) {
      Done done;
      if (vdb_get_send(rig.client, get, Done::Get, &done) != 0) abort();
      done.Wait();
    }
  }
  for (vdb_get_t get : gets) (void)vdb_get_destroy(get);
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_SingleGets100)->UseRealTime();

const bench::Comparison kMultiGet("a multi-row get of 100 rows vs 100 single gets",
                                  "BM_MultiGet100/real_time", "BM_SingleGets100/real_time", 5.0);

// Where an iteration of a sent call ends: at the first instruction of its callback (the call as
// its target counts it; the benchmark's manual time), or once this thread has been woken by it.
enum class Until { kCallback, kWoken };

// Waits for the callback of a call sent at `start`; with kCallback, times the iteration from
// `start` to the callback's entry, leaving this thread's wake-up out.
void Finish(benchmark::State& state, Until until, Clock::time_point start, Done& done) {
  done.Wait();
  if (until == Until::kCallback) {
    state.SetIterationTime(std::chrono::duration<double>(done.entered - start).count());
  }
}

// One get, sent and called back on a worker.
void GetSend(benchmark::State& state, Until until) {
  Rig& rig = TheRig();
  vdb_get_t get = nullptr;
  if (vdb_get_create(B(rig.keys[0]), rig.keys[0].size(), &get) != 0 ||
      vdb_get_set_table(get, kGets, std::strlen(kGets)) != 0) {
    abort();
  }
  const CountSleeps sleeps(state);
  const CountBothSides times(state, rig.cluster);
  for (auto _ : state) {
    Done done;
    const Clock::time_point start = Clock::now();
    if (vdb_get_send(rig.client, get, Done::Get, &done) != 0) abort();
    Finish(state, until, start, done);
  }
  (void)vdb_get_destroy(get);
  state.SetItemsProcessed(state.iterations());
}
void BM_GetSend(benchmark::State& state) { GetSend(state, Until::kCallback); }
BENCHMARK(BM_GetSend)->UseManualTime();
void BM_GetSendAndWake(benchmark::State& state) { GetSend(state, Until::kWoken); }
BENCHMARK(BM_GetSendAndWake)->UseRealTime();

// Reads the get table's first row through the operation layer, blocking, as a sent get's worker
// does, and frees what it read.
void ReadFirstRow(Rig& rig, fs::OpTable& table) {
  const std::string& key = rig.keys[0];
  fs::VektCGet get;
  get.setRow(B(key), key.size());
  get.setTable(kGets, std::strlen(kGets));
  if (fs::apiCommonGet({&get}, /*shouldFlush=*/true, table, /*userArena=*/nullptr,
                       /*isChangelog=*/false, /*vektGetsFreeMem=*/true) != 0 ||
      get.getResult() == nullptr) {
    abort();
  }
  fs::apiCommonFreeArenas(get.getAllocator());
}

fs::OpTable GetsTable(Rig& rig) {
  fs::VekClient& client = *rig.fileClient.get();
  return {client, client.TableStateOf(*rig.getsTable->getInode())};
}

// The same row read by the operation layer on this thread, blocking.
void BM_BlockingGet(benchmark::State& state) {
  Rig& rig = TheRig();
  fs::OpTable table = GetsTable(rig);
  const CountSleeps sleeps(state);
  const CountBothSides times(state, rig.cluster);
  for (auto _ : state) ReadFirstRow(rig, table);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockingGet)->UseRealTime();

const bench::Comparison kGetSend("a sent get vs a blocking read on the caller's thread",
                                 "BM_GetSend/manual_time", "BM_BlockingGet/real_time", 1.0 / 1.3);
const bench::Comparison kGetSendWoken("a sent get, sender woken, vs a blocking read",
                                      "BM_GetSendAndWake/real_time", "BM_BlockingGet/real_time", 0);

// A handle that notes when a worker starts it, runs `work` there and notes when that ends.
struct Hop final : fs::ClientAsyncHandle {
  void doWork() override {
    entered = Clock::now();
    if (work) work();
    finished = Clock::now();
    done.release();
  }
  std::function<void()> work;
  Clock::time_point entered, finished;
  std::binary_semaphore done{0};
};

// The hop that a send makes: a handle queued on the normal pool, timed from just before the
// enqueue to the worker's first instruction in it.
void BM_PoolHop(benchmark::State& state) {
  TheRig();  // Starts the pools.
  Hop hop;
  const CountSleeps sleeps(state);
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    if (!fs::VektThreadPool::EnqueueHandle(&hop, /*failIfQueueFull=*/false)) abort();
    hop.done.acquire();
    state.SetIterationTime(std::chrono::duration<double>(hop.entered - start).count());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolHop)->UseManualTime();

// The blocking read run by a worker of the normal pool, as a sent get runs it, timed on the
// worker: whether a read costs more there than on the caller's thread.
void BM_BlockingGetOnWorker(benchmark::State& state) {
  Rig& rig = TheRig();
  fs::OpTable table = GetsTable(rig);
  Hop hop;
  hop.work = [&] { ReadFirstRow(rig, table); };
  const CountSleeps sleeps(state);
  const CountBothSides times(state, rig.cluster);
  for (auto _ : state) {
    if (!fs::VektThreadPool::EnqueueHandle(&hop, /*failIfQueueFull=*/false)) abort();
    hop.done.acquire();
    state.SetIterationTime(std::chrono::duration<double>(hop.finished - hop.entered).count());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockingGetOnWorker)->UseManualTime();

const bench::Comparison kReadOnWorker("a blocking read on a pool worker vs on the caller's thread",
                                      "BM_BlockingGetOnWorker/manual_time",
                                      "BM_BlockingGet/real_time", 0);

// The least a hop can cost: a thread asleep on a semaphore of its own, as the pool's idle workers
// are, timed from just before the post to its first instruction after the wait. Neither side
// spins, so each iteration is a real wake-up.
void BM_BareWake(benchmark::State& state) {
  sem_t go, back;
  sem_init(&go, 0, 0);
  sem_init(&back, 0, 0);
  Clock::time_point entered;
  bool stop = false;
  std::jthread waiter([&] {
    for (;;) {
      while (sem_wait(&go) != 0) continue;
      entered = Clock::now();
      const bool last = stop;
      sem_post(&back);
      if (last) return;
    }
  });
  const CountSleeps sleeps(state);
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    sem_post(&go);
    while (sem_wait(&back) != 0) continue;
    state.SetIterationTime(std::chrono::duration<double>(entered - start).count());
  }
  stop = true;
  sem_post(&go);
  while (sem_wait(&back) != 0) continue;
  waiter.join();
  sem_destroy(&go);
  sem_destroy(&back);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareWake)->UseManualTime();

const bench::Comparison kPoolHop("the pool's hop vs a bare wake of a waiting thread",
                                 "BM_PoolHop/manual_time", "BM_BareWake/manual_time", 0);

// Ten cells' family, qualifier and value, as a caller holds them.
struct TenCells {
  TenCells() {
    for (int i = 0; i < 10; ++i) {
      qualifiers.push_back("qualifier-" + std::to_string(i));
      values.push_back("a value of 32 bytes, number " + std::to_string(1000 + i));
    }
  }
  const std::string family = "cf";
  std::vector<std::string> qualifiers, values;
};

void BM_MakePut10(benchmark::State& state) {
  const TenCells cells;
  const std::string key = "row-of-ten";
  const bench::CountAllocations allocs(state);
  for (auto _ : state) {
    vdb_put_t put = nullptr;
    if (vdb_put_create(B(key), key.size(), &put) != 0) abort();
    for (int i = 0; i < 10; ++i) {
      if (vdb_put_add_column(put, cells.family.data(), cells.family.size(), B(cells.qualifiers[i]),
                             cells.qualifiers[i].size(), B(cells.values[i]),
                             cells.values[i].size()) != 0) {
        abort();
      }
    }
    (void)vdb_mutation_destroy(put);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MakePut10)->UseRealTime();

void BM_CopyStrings30(benchmark::State& state) {
  const TenCells cells;
  const bench::CountAllocations allocs(state);
  for (auto _ : state) {
    std::vector<std::string> copied;
    for (int i = 0; i < 10; ++i) {
      copied.push_back(cells.family);
      copied.push_back(cells.qualifiers[i]);
      copied.push_back(cells.values[i]);
    }
    benchmark::DoNotOptimize(copied.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyStrings30)->UseRealTime();

const bench::Comparison kMakePut("a 10-cell put made and destroyed vs copying its 30 strings",
                                 "BM_MakePut10/real_time", "BM_CopyStrings30/real_time", 1.0);

// A connected pair of loopback sockets whose far end answers each `in` bytes with `back` bytes.
bool PingPong(size_t in, size_t back, UniqueFd* out, std::jthread* server) {
  sockaddr_in address = {AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
  auto* const generic = reinterpret_cast<sockaddr*>(&address);
  socklen_t size = sizeof(address);
  auto listener = std::make_shared<UniqueFd>(socket(AF_INET, SOCK_STREAM, 0));
  *out = UniqueFd(socket(AF_INET, SOCK_STREAM, 0));
  if (bind(listener->get(), generic, size) != 0 || listen(listener->get(), 1) != 0 ||
      getsockname(listener->get(), generic, &size) != 0 ||
      connect(out->get(), generic, size) != 0) {
    return false;
  }
  *server = std::jthread([listener, in, back] {
    const UniqueFd fd(accept(listener->get(), nullptr, nullptr));
    std::string request(in, '\0'), reply(back, 'r');
    while (recv(fd.get(), request.data(), in, MSG_WAITALL) == static_cast<ssize_t>(in)) {
      if (send(fd.get(), reply.data(), back, 0) != static_cast<ssize_t>(back)) return;
    }
  });
  return true;
}

// `rounds` exchanges of `in` bytes out and `back` bytes in per iteration.
void Exchange(benchmark::State& state, size_t in, size_t back, int rounds) {
  UniqueFd out;
  std::jthread server;
  if (!PingPong(in, back, &out, &server)) return state.SkipWithError("no loopback");
  std::string request(in, 'q'), reply(back, '\0');
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      if (send(out.get(), request.data(), in, 0) != static_cast<ssize_t>(in) ||
          recv(out.get(), reply.data(), back, MSG_WAITALL) != static_cast<ssize_t>(back)) {
        abort();
      }
    }
  }
  shutdown(out.get(), SHUT_WR);
}

// A whole scan asked for from inside its batch callback, as an asynchronous reader streams: each
// batch's rows read by their cells and destroyed, the next batch asked for at once, and `done`
// posted when the empty batch ends the scan or a batch fails.
struct Stream {
  Wakeup done;
  int32_t err = 0;
  size_t rows = 0;
  size_t bytes = 0;

  static void Next(int32_t err, hb_scanner_t scanner, hb_result_t* results, size_t n, void* x) {
    auto* self = static_cast<Stream*>(x);
    self->rows += n;
    for (size_t i = 0; i < n; ++i) {
      const hb_cell_t** cells = nullptr;
      size_t count = 0;
      if (vdb_result_get_cells(results[i], &cells, &count) == 0) {
        for (size_t c = 0; c < count; ++c) self->bytes += cells[c]->value_len;
      }
      (void)vdb_result_destroy(results[i]);
    }
    if (err == 0 && n != 0 && vdb_scanner_next(scanner, Next, x) == 0) return;
    self->err = err;
    self->done.Post();
  }
};

// Every row of the scan table in batches of 100, each read by its cells and destroyed. `chained`:
// each batch is asked for from inside the last one's callback, rather than by the thread that
// waited for it.
void ScanDelivery(benchmark::State& state, bool chained) {
  Rig& rig = TheRig();
  size_t bytes = 0;
  std::vector<int> nodes;
  for (const fs::MiniCluster::Node& node : rig.cluster.Nodes()) nodes.push_back(node.pid);
  const CountSleeps sleeps(state);
  const CountProcessorTime clientTime(state, "client_us", {getpid()});
  const CountProcessorTime nodeTime(state, "node_us", nodes);
  for (auto _ : state) {
    vdb_scanner_t scanner = nullptr;
    if (vdb_scanner_create(rig.client, &scanner) != 0 ||
        vdb_scanner_set_table(scanner, kScans, std::strlen(kScans)) != 0 ||
        vdb_scanner_set_num_max_rows(scanner, 100) != 0) {
      abort();
    }
    size_t rows = 0;
    bytes = 0;
    if (chained) {
      Stream stream;
      if (vdb_scanner_next(scanner, Stream::Next, &stream) != 0) abort();
      stream.done.Wait();
      if (stream.err != 0) {
        fprintf(stderr, "batch err %d after %zu rows\n", stream.err, stream.rows);
        abort();
      }
      rows = stream.rows;
      bytes = stream.bytes;
    }
    while (!chained) {
      Batch batch;
      if (vdb_scanner_next(scanner, Batch::Next, &batch) != 0) abort();
      batch.called.Wait();
      if (batch.err != 0) {
        fprintf(stderr, "batch err %d after %zu rows\n", batch.err, rows);
        abort();
      }
      if (batch.rows == 0) break;
      rows += batch.rows;
      bytes += batch.bytes;
    }
    Done gone;
    if (rows != kScanRows) fprintf(stderr, "rows %zu\n", rows);
    if (rows != kScanRows || vdb_scanner_destroy(scanner, Done::Flushed, &gone) != 0) abort();
    gone.Wait();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

void BM_ScanDelivery(benchmark::State& state) { ScanDelivery(state, /*chained=*/false); }
BENCHMARK(BM_ScanDelivery)->UseRealTime();

void BM_ScanDeliveryChained(benchmark::State& state) { ScanDelivery(state, /*chained=*/true); }
BENCHMARK(BM_ScanDeliveryChained)->UseRealTime();

// The same bytes in the same 100-row chunks over a bare socket.
void BM_ScanLoopback(benchmark::State& state) {
  const size_t chunk = 100 * kScanValue;
  Exchange(state, 64, chunk, kScanRows / 100);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kScanRows * kScanValue));
}
BENCHMARK(BM_ScanLoopback)->UseRealTime();

const bench::Comparison kScan("scan delivery of 1 KiB rows in 100-row batches vs a bare socket",
                              "BM_ScanDelivery/real_time", "BM_ScanLoopback/real_time", 0.5);
const bench::Comparison kScanChained(
    "scan delivery, each batch asked for in its callback, vs a bare socket",
    "BM_ScanDeliveryChained/real_time", "BM_ScanLoopback/real_time", 0.5);

// One unbuffered put of one 100-byte cell, sent and called back; made before the send and
// destroyed after the callback, outside the timed part. Every put writes the same cell at the same
// time, so that it replaces the last one and the row stays as small as the first put made it,
// however many iterations run. A `gap` after each put leaves the client idle until the next.
void UnbufferedPut(benchmark::State& state, Until until,
                   std::chrono::microseconds gap = std::chrono::microseconds(0)) {
  Rig& rig = TheRig();
  std::string key = "put-row", family = "cf", qualifier = rig.qualifier, value = rig.value;
  const hb_cell_t cell = {.row = reinterpret_cast<byte_t*>(key.data()),
                          .row_len = key.size(),
                          .family = reinterpret_cast<byte_t*>(family.data()),
                          .family_len = family.size(),
                          .qualifier = reinterpret_cast<byte_t*>(qualifier.data()),
                          .qualifier_len = qualifier.size(),
                          .value = reinterpret_cast<byte_t*>(value.data()),
                          .value_len = value.size(),
                          .ts = 5};
  const CountSleeps sleeps(state);
  const CountBothSides times(state, rig.cluster);
  const bench::CountAllocations allocs(state);
  for (auto _ : state) {
    vdb_put_t put = nullptr;
    if (vdb_put_create(cell.row, cell.row_len, &put) != 0 ||
        vdb_mutation_set_table(put, kGets, std::strlen(kGets)) != 0 ||
        vdb_mutation_set_bufferable(put, false) != 0 || vdb_put_add_cell(put, &cell) != 0) {
      abort();
    }
    Done done;
    const Clock::time_point start = Clock::now();
    if (vdb_mutation_send(rig.client, put, Done::Mutation, &done) != 0) abort();
    Finish(state, until, start, done);
    (void)vdb_mutation_destroy(put);
    if (gap.count() > 0) std::this_thread::sleep_for(gap);
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_UnbufferedPut(benchmark::State& state) { UnbufferedPut(state, Until::kCallback); }
BENCHMARK(BM_UnbufferedPut)->UseManualTime();
// One put a millisecond: each finds the pools' workers asleep, and its "client_us" holds the
// processor time that they spend after it, idle, before they sleep.
void BM_UnbufferedPutEveryMs(benchmark::State& state) {
  UnbufferedPut(state, Until::kCallback, std::chrono::milliseconds(1));
}
BENCHMARK(BM_UnbufferedPutEveryMs)->UseManualTime();
// As the put was timed before: from its making to its destroy, the sender woken in between.
void BM_UnbufferedPutAndWake(benchmark::State& state) { UnbufferedPut(state, Until::kWoken); }
BENCHMARK(BM_UnbufferedPutAndWake)->UseRealTime();

// The same put sent by the operation layer on this thread, which waits for the reply as the
// blocking read does: the put's own cost, without the API's hop to a worker and back.
void BM_PutOnCallerThread(benchmark::State& state) {
  Rig& rig = TheRig();
  std::string key = "put-row", family = "cf", qualifier = rig.qualifier, value = rig.value;
  const hb_cell_t cell = {.row = reinterpret_cast<byte_t*>(key.data()),
                          .row_len = key.size(),
                          .family = reinterpret_cast<byte_t*>(family.data()),
                          .family_len = family.size(),
                          .qualifier = reinterpret_cast<byte_t*>(qualifier.data()),
                          .qualifier_len = qualifier.size(),
                          .value = reinterpret_cast<byte_t*>(value.data()),
                          .value_len = value.size(),
                          .ts = 5};
  fs::VekClient& client = *rig.fileClient.get();
  fs::OpTable table{client, client.TableStateOf(*rig.getsTable->getInode())};
  const CountSleeps sleeps(state);
  const CountBothSides times(state, rig.cluster);
  const bench::CountAllocations allocs(state);
  for (auto _ : state) {
    vdb_put_t made = nullptr;
    if (vdb_put_create(cell.row, cell.row_len, &made) != 0 ||
        vdb_mutation_set_table(made, kGets, std::strlen(kGets)) != 0 ||
        vdb_put_add_cell(made, &cell) != 0) {
      abort();
    }
    auto* handle = Live<VektDBMutationHandle>(made, CKind::kMutation);
    handle->vdbClient = LiveClient(rig.client);
    fs::VektCRowConstraint* const rcs[] = {&handle->vektMut->getRowConstraint()};
    if (handle->prepareForEnqueue(kGets, rcs, true) != 0) abort();
    auto* put = dynamic_cast<fs::VektCPut*>(handle->vektMut.get());
    int outcome = -1;
    put->setCallBackParam(&outcome);
    put->setCallBackMethod([](int err, void* x) { *static_cast<int*>(x) = err; });
    std::vector<fs::ApiCommonPut*> puts = {put};
    if (fs::apiCommonPutOrDelete(puts, table, client.putBuffers(), true, false, false, nullptr,
                                 fs::PutSender::kThisThread) != 0 ||
        outcome != 0) {
      abort();
    }
    handle->ReleaseTable();
    (void)vdb_mutation_destroy(made);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PutOnCallerThread)->UseRealTime();

const bench::Comparison kPutHere("an unbuffered put vs the same put sent on the caller's thread",
                                 "BM_UnbufferedPut/manual_time", "BM_PutOnCallerThread/real_time",
                                 0);

// What the put's request carries on the wire, header and row, as the stand-in receives it.
constexpr size_t kPutRequestBytes = 220;

// The put's payload out and a small reply back over a bare socket: orientation only, since the
// put's request crosses the RPC layer and its threads.
void BM_PutPingPong(benchmark::State& state) {
  Exchange(state, kPutRequestBytes, 32, 1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PutPingPong)->UseRealTime();

// A peer process whose RPC thread answers every call at once with the call's own message.
struct EchoPeer {
  EchoPeer() : process({test::BuildDir() + "/bin/rpc_bench_peer"}) {
    const auto rpcPort = static_cast<uint16_t>(std::stoi(process.ReadLine()));
    binding = fs::BindToPort(rpcPort);
    // A message that makes the call's frame as long as the put's request.
    request.set_key(std::string(kPutRequestBytes - 62, 'x'));
  }
  test::Subprocess process;
  fs::RpcBinding* binding = nullptr;
  fs::Key request;
};

// The put's payload through this library's RPC call path, as a blocking call on this thread, to
// a procedure that replies at once.
void BM_PutRpcPingPong(benchmark::State& state) {
  TheRig();  // The RPC layer is the client's, started with the rig's.
  static EchoPeer* const peer = new EchoPeer();
  fs::Key reply;
  const CountSleeps sleeps(state);
  const CountProcessorTime clientTime(state, "client_us", {getpid()});
  const CountProcessorTime peerTime(state, "node_us", {peer->process.pid()});
  const bench::CountAllocations allocs(state);
  for (auto _ : state) {
    if (fs::RpcThr::SendRequest(peer->binding, fs::kEchoProgram, bench::kSmall, &peer->request,
                                &reply) != 0) {
      abort();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PutRpcPingPong)->UseRealTime();

// Unbuffered puts and RPC ping-pongs of their payload in turn, eight of each an iteration, each
// call timed on its own (a put from its send to its callback, as BM_UnbufferedPut does). The two
// rows above run seconds apart, and on a shared machine the cost of a wake-up changes within
// seconds, so their ratio swings by more than a change of the put is worth; here both kinds of call
// see the same moments. In runs of eight, so that only the first call of a run follows the other
// kind, while whose calls its own peer and threads sat idle: with one of each in turn, every call
// came after such a wait and the put lost more by it than the ping-pong. A median all but passes
// over one call in eight. Reports the medians ("put_us", "pingpong_us") and "ratio", the
// ping-pong's median over the put's, in the sense of the comparison of the two rows (at least 0.67
// for a put within 1.5 ping-pongs).
void BM_PutAndPingPongInterleaved(benchmark::State& state) {
  constexpr int kRun = 8;
  Rig& rig = TheRig();
  static EchoPeer* const peer = new EchoPeer();
  std::string key = "put-row", family = "cf", qualifier = rig.qualifier, value = rig.value;
  const hb_cell_t cell = {.row = reinterpret_cast<byte_t*>(key.data()),
                          .row_len = key.size(),
                          .family = reinterpret_cast<byte_t*>(family.data()),
                          .family_len = family.size(),
                          .qualifier = reinterpret_cast<byte_t*>(qualifier.data()),
                          .qualifier_len = qualifier.size(),
                          .value = reinterpret_cast<byte_t*>(value.data()),
                          .value_len = value.size(),
                          .ts = 5};
  fs::Key reply;
  std::vector<double> puts, pings;
  for (auto _ : state) {
    double elapsed = 0;
    for (int i = 0; i < kRun; ++i) {
      vdb_put_t put = nullptr;
      if (vdb_put_create(cell.row, cell.row_len, &put) != 0 ||
          vdb_mutation_set_table(put, kGets, std::strlen(kGets)) != 0 ||
          vdb_mutation_set_bufferable(put, false) != 0 || vdb_put_add_cell(put, &cell) != 0) {
        abort();
      }
      Done done;
      const Clock::time_point start = Clock::now();
      if (vdb_mutation_send(rig.client, put, Done::Mutation, &done) != 0) abort();
      done.Wait();
      puts.push_back(std::chrono::duration<double>(done.entered - start).count());
      elapsed += puts.back();
      (void)vdb_mutation_destroy(put);
    }
    for (int i = 0; i < kRun; ++i) {
      const Clock::time_point start = Clock::now();
      if (fs::RpcThr::SendRequest(peer->binding, fs::kEchoProgram, bench::kSmall, &peer->request,
                                  &reply) != 0) {
        abort();
      }
      pings.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      elapsed += pings.back();
    }
    state.SetIterationTime(elapsed);
  }
  const auto median = [](std::vector<double>& times) {
    if (times.empty()) return 0.0;
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
  };
  const double putMedian = median(puts), pingMedian = median(pings);
  state.counters["put_us"] = putMedian * 1e6;
  state.counters["pingpong_us"] = pingMedian * 1e6;
  state.counters["ratio"] = putMedian > 0 ? pingMedian / putMedian : 0;
}
BENCHMARK(BM_PutAndPingPongInterleaved)->UseManualTime();

const bench::Comparison kPut("an unbuffered put vs an RPC ping-pong of its payload",
                             "BM_UnbufferedPut/manual_time", "BM_PutRpcPingPong/real_time",
                             1.0 / 1.5);
const bench::Comparison kPutWoken("an unbuffered put, made to woken, vs an RPC ping-pong",
                                  "BM_UnbufferedPutAndWake/real_time",
                                  "BM_PutRpcPingPong/real_time", 0);
const bench::Comparison kPutBare("an unbuffered put vs a bare loopback ping-pong of its payload",
                                 "BM_UnbufferedPut/manual_time", "BM_PutPingPong/real_time", 0);

}  // namespace
}  // namespace vekt::db
