// Single-row gets and buffered puts of 100 bytes through the C table API on the mini cluster, on
// one thread and on four, each against a bare loopback socket that moves the same requests and
// replies in the same pattern in the same run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vekt/table.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/compare.h"
#include "minicluster/fixture/mini_cluster.h"

namespace vekt::fs {
namespace {

constexpr int kRows = 10'000;     // Stored rows; each thread's gets read all of them.
constexpr int kPuts = 20'000;     // Buffered puts of each thread, then a flush.
constexpr int kWindow = 256;      // Gets in flight on each thread.
constexpr uint32_t kRefill = 16;  // Callbacks that a full window's sender waits for at once.
constexpr size_t kValue = 100;    // Bytes of each cell's value.
constexpr char kTable[] = "/t";

const byte_t* B(const std::string& text) { return reinterpret_cast<const byte_t*>(text.data()); }

std::string KeyOf(const char* prefix, int i) {
  char key[32];
  snprintf(key, sizeof key, "%s%06d", prefix, i);
  return key;
}

void Fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  abort();
}

// The callbacks of one sender's operations (a round of puts and its flush, or a thread's gets), and
// the first failure any of them reported, on lines of their own. Only the threads that call back
// write them while the operations are sent: the sender counts its sends in a local and comes here
// only to wait, so the count costs it nothing an operation. It sleeps until the callback that
// brings the count to the one it waits for wakes it, the only one that takes the lock.
struct alignas(64) Completions {
  void Done(int32_t err) {
    if (err != 0) {
      int32_t none = 0;
      firstError.compare_exchange_strong(none, err);
    }
    // In the one total order of seq_cst, either this callback sees the count that the sender
    // awaits, or the sender, after saying it, sees this callback's.
    if (done.fetch_add(1) + 1 == awaited.load()) {
      std::lock_guard hold(lock);
      ended.notify_one();
    }
  }
  void WaitFor(uint32_t callbacks) {
    awaited.store(callbacks);
    std::unique_lock hold(lock);
    ended.wait(hold, [&] { return done.load() >= callbacks; });
  }

  std::atomic<uint32_t> done{0};
  std::atomic<uint32_t> awaited{UINT32_MAX};
  std::atomic<int32_t> firstError{0};
  std::mutex lock;
  std::condition_variable ended;
};

// What a put's callback is given: written before the round and only read while it runs, so every
// thread that calls back keeps its own copy of the line. `refused` is the sender's: a put refused
// with ENOBUFS is called back on the sending thread, before its send returns.
struct alignas(64) PutRound {
  Completions* completions;
  bool* refused;
};

void Flushed(int32_t err, hb_client_t, void* extra) { static_cast<Completions*>(extra)->Done(err); }

void Mutated(int32_t err, hb_client_t, hb_mutation_t mutation, hb_result_t result, void* extra) {
  const auto* round = static_cast<const PutRound*>(extra);
  if (result != nullptr) vdb_result_destroy(result);
  if (err == ENOBUFS) {
    *round->refused = true;
    return;
  }
  vdb_mutation_destroy(mutation);
  round->completions->Done(err);
}

// Puts of one 100-byte cell f:c of each key, buffered, then a flush of the client, waited for with
// every put's callback. A put that finds the buffer full (ENOBUFS) is sent again.
int32_t PutAll(vdb_client_t client, const std::vector<std::string>& keys,
               const std::string& value) {
  static const std::string family = "f", qualifier = "c";
  Completions completions;
  bool refused = false;
  PutRound round{&completions, &refused};
  uint32_t sent = 0;
  for (const std::string& key : keys) {
    vdb_put_t put = nullptr;
    if (vdb_put_create(B(key), key.size(), &put) != 0 ||
        vdb_put_add_column(put, family.data(), family.size(), B(qualifier), qualifier.size(),
                           B(value), value.size()) != 0 ||
        vdb_mutation_set_table(put, kTable, sizeof kTable - 1) != 0 ||
        vdb_mutation_set_bufferable(put, true) != 0) {
      Fail("no put");
    }
    for (bool first = true; first || refused; first = false) {
      if (!first) std::this_thread::yield();
      refused = false;
      if (vdb_mutation_send(client, put, Mutated, &round) != 0) Fail("no send");
    }
    ++sent;
  }
  if (vdb_client_flush(client, Flushed, &completions) != 0) Fail("no flush");
  completions.WaitFor(sent + 1);
  return completions.firstError.load();
}

// A table of kRows rows, and one client of the C API on it that every thread shares. Its family
// keeps one version of each cell, as a hash store that the same puts overwrite keeps one value of
// each field: every round's puts replace the last round's instead of piling up behind them, which a
// family that keeps every version stores as well (so the store grows by each round).
struct World {
  World() {
    if (vdb_connection_create(nullptr, nullptr, &conn, nullptr) != 0) Fail("no connection");
    vdb_admin_t admin = nullptr;
    vdb_columndesc family = nullptr;
    if (vdb_admin_create(conn, &admin) != 0 ||
        vdb_coldesc_create(reinterpret_cast<const byte_t*>("f"), 1, &family) != 0 ||
        vdb_coldesc_set_maxversions(family, 1) != 0 ||
        vdb_admin_table_create(admin, nullptr, kTable, &family, 1) != 0) {
      Fail("no table");
    }
    vdb_coldesc_destroy(family);
    if (vdb_client_create(conn, &client) != 0) Fail("no client");
    for (int i = 0; i < kRows; ++i) keys.push_back(KeyOf("k", i));
    if (PutAll(client, keys, value) != 0) Fail("the rows were not stored");
  }

  MiniCluster cluster{{.servers = 1, .observe = false}};
  vdb_connection_t conn = nullptr;
  vdb_client_t client = nullptr;
  std::vector<std::string> keys;
  const std::string value = std::string(kValue, 'v');
};

// Never destroyed: the library's pool workers may still run when the program exits.
World& TheWorld() {
  static auto* const world = new World();
  return *world;
}

// Processor seconds that this process, and the cluster's file servers together, have used so far.
struct CpuSeconds {
  static CpuSeconds Now(MiniCluster& cluster) {
    CpuSeconds now;
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    now.client = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    for (const MiniCluster::Node& node : cluster.Nodes()) {
      if (!node.name.starts_with("fsrv") || node.pid == 0) continue;
      std::ifstream stat("/proc/" + std::to_string(node.pid) + "/stat");
      std::string field;
      // The command, in parentheses, has no space in it; user and system time are fields 14, 15.
      for (int i = 1; i < 14 && stat >> field; ++i) {
      }
      double user = 0, system = 0;
      stat >> user >> system;
      now.servers += (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return now;
  }

  double client = 0, servers = 0;
};

// Processor seconds that this process's write-queue flushers have run so far, from the
// scheduler's count of each thread.
// The calling thread's processor time.
double ThreadSeconds() {
  timespec ts{};
  (void)clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double FlusherSeconds() {
  double seconds = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::string name;
    if (!std::getline(std::ifstream(task + "/comm"), name) || !name.starts_with("WrFlusher")) {
      continue;
    }
    uint64_t runNanos = 0;
    std::ifstream(task + "/schedstat") >> runNanos;
    seconds += static_cast<double>(runNanos) / 1e9;
  }
  closedir(tasks);
  return seconds;
}

void GotRow(int32_t err, hb_client_t, hb_get_t get, hb_result_t result, void* extra) {
  size_t cells = 0;
  if (err == 0 &&
      (result == nullptr || vdb_result_get_cell_count(result, &cells) != 0 || cells != 1)) {
    err = EIO;
  }
  if (result != nullptr) vdb_result_destroy(result);
  vdb_get_destroy(get);
  static_cast<Completions*>(extra)->Done(err);
}

// Gets every stored row once, one row a get, with up to kWindow in flight; each get is made, sent
// and destroyed as a caller of the API does. The sender counts its sends in a local and reads the
// callbacks' count only when the window it last saw is full; then it waits for kRefill more
// callbacks at once, so that neither side wakes the other for every get.
void GetAll(vdb_client_t client, const std::vector<std::string>& keys, Completions& completions) {
  // Every get of the rounds before has called back.
  constexpr uint32_t kMost = kWindow;
  uint32_t sent = completions.done.load();
  uint32_t seen = sent;
  for (const std::string& key : keys) {
    if (sent - seen >= kMost) {
      seen = completions.done.load();
      if (sent - seen >= kMost) completions.WaitFor(sent - kMost + kRefill);
      seen = completions.done.load();
    }
    vdb_get_t get = nullptr;
    if (vdb_get_create(B(key), key.size(), &get) != 0 ||
        vdb_get_set_table(get, kTable, sizeof kTable - 1) != 0) {
      Fail("no get");
    }
    ++sent;
    if (vdb_get_send(client, get, GotRow, &completions) != 0) Fail("no send");
  }
  completions.WaitFor(sent);
}

// Each thread gets every stored row once an iteration (GetAll).
//
// The first thread also reports the processor time of the whole process and of the node, in
// microseconds a get of every thread's, over the timed loop: what a rate at a given load comes
// from.
void BM_Gets(benchmark::State& state) {
  World& world = TheWorld();
  Completions completions;
  const CpuSeconds start = CpuSeconds::Now(world.cluster);
  for (auto _ : state) GetAll(world.client, world.keys, completions);
  if (const int32_t err = completions.firstError.load()) {
    state.SkipWithError(("a get failed: " + std::to_string(err)).c_str());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  if (state.thread_index() == 0) {
    const CpuSeconds end = CpuSeconds::Now(world.cluster);
    const double gets = static_cast<double>(state.iterations()) * kRows * state.threads();
    state.counters["client_us"] = (end.client - start.client) * 1e6 / gets;
    state.counters["node_us"] = (end.servers - start.servers) * 1e6 / gets;
  }
}
BENCHMARK(BM_Gets)->Threads(1)->Threads(4)->UseRealTime();

// Each thread puts rows of its own. The first thread also reports the processor time of the
// write-queue flushers and of the node, in microseconds a put of every thread's, over the timed
// loop; `sender_us` is a putting thread's own processor time a put, the average of the threads.
void BM_BufferedPuts(benchmark::State& state) {
  World& world = TheWorld();
  std::vector<std::string> keys;
  size_t bytes = 0;
  const std::string prefix = "p" + std::to_string(state.thread_index()) + "-";
  for (int i = 0; i < kPuts; ++i) {
    keys.push_back(KeyOf(prefix.c_str(), i));
    bytes += keys.back().size() + kValue;
  }
  const double flushersAtStart = FlusherSeconds();
  const CpuSeconds start = CpuSeconds::Now(world.cluster);
  const double senderAtStart = ThreadSeconds();
  for (auto _ : state) {
    if (const int32_t err = PutAll(world.client, keys, world.value)) {
      state.SkipWithError(("a put or the flush failed: " + std::to_string(err)).c_str());
      break;
    }
  }
  state.counters["sender_us"] = benchmark::Counter(
      (ThreadSeconds() - senderAtStart) * 1e6 / (static_cast<double>(state.iterations()) * kPuts),
      benchmark::Counter::kAvgThreads);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  if (state.thread_index() == 0) {
    const double puts = static_cast<double>(state.iterations()) * kPuts * state.threads();
    state.counters["flusher_us"] = (FlusherSeconds() - flushersAtStart) * 1e6 / puts;
    state.counters["node_us"] =
        (CpuSeconds::Now(world.cluster).servers - start.servers) * 1e6 / puts;
  }
}
BENCHMARK(BM_BufferedPuts)->Threads(1)->Threads(4)->UseRealTime();

// A connected pair of loopback sockets.
struct SocketPair {
  SocketPair() {
    sockaddr_in address = {AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
    auto* const generic = reinterpret_cast<sockaddr*>(&address);
    socklen_t size = sizeof address;
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    out = socket(AF_INET, SOCK_STREAM, 0);
    if (bind(listener, generic, size) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, generic, &size) != 0 || connect(out, generic, size) != 0) {
      Fail("no loopback");
    }
    in = accept(listener, nullptr, nullptr);
    close(listener);
    const int one = 1;
    setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(in, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~SocketPair() {
    close(in);
    close(out);
  }

  int in = -1, out = -1;
};

// What the client's connection to the node carried while `run` ran, read from the kernel's counts
// of the process's connections (TCP_INFO) around it: the bytes of its requests and of their
// replies. Only the busiest connection counts: every other one of the client (the cluster's, the
// table's lookups) carries next to nothing.
struct Wire {
  uint64_t requestBytes = 0;
  uint64_t replyBytes = 0;
};

std::map<int, Wire> TcpCounts() {
  std::map<int, Wire> counts;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) Fail("no /proc/self/fd");
  while (const dirent* entry = readdir(fds)) {
    const int fd = atoi(entry->d_name);
    tcp_info info = {};
    socklen_t size = sizeof info;
    if (fd > 2 && getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
        size >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
      counts[fd] = {info.tcpi_bytes_acked, info.tcpi_bytes_received};
    }
  }
  closedir(fds);
  return counts;
}

template <typename Run>
Wire BusiestConnection(Run run) {
  std::map<int, Wire> before = TcpCounts();
  run();
  Wire busiest;
  for (const auto& [fd, after] : TcpCounts()) {
    const Wire& start = before[fd];
    if (after.requestBytes - start.requestBytes > busiest.requestBytes) {
      busiest = {after.requestBytes - start.requestBytes, after.replyBytes - start.replyBytes};
    }
  }
  return busiest;
}

// One thread's kRows gets (GetAll) on the wire.
const Wire& MeasuredGetWire() {
  static const Wire wire = [] {
    World& world = TheWorld();
    Completions completions;
    const Wire busiest = BusiestConnection([&] { GetAll(world.client, world.keys, completions); });
    if (completions.firstError.load() != 0) Fail("the measured gets failed");
    return busiest;
  }();
  return wire;
}

// Get requests a write, as the client's connection wrote them in this benchmark (traced on a
// nearly idle machine: 9.0 a write on average; under load fewer, 1.6 to 3.7). Its writer may
// take up to 64 queued gets in one `sendmsg`, but a get sent while the writer is idle goes alone
// from its caller's thread, so the socket writes what the client wrote, not the writer's ceiling.
constexpr int kGetsPerWrite = 9;

// The gets' pattern on a bare socket of each thread: requests and replies of the bytes that the
// client's connection carried for the same gets (MeasuredGetWire), up to kWindow unanswered. The
// client writes the requests that the window has room for, as the client's connection writes the
// requests queued for it: at most kGetsPerWrite in one write. The peer answers the requests of each
// of its reads in one write, as a server answers a pipelined connection, and each side reads
// whatever has come.
void BM_LoopbackGets(benchmark::State& state) {
  const Wire& wire = MeasuredGetWire();
  const size_t request = std::max<uint64_t>(1, (wire.requestBytes + kRows / 2) / kRows);
  const size_t reply = std::max<uint64_t>(1, (wire.replyBytes + kRows / 2) / kRows);
  SocketPair pair;
  std::jthread peer([&] {
    std::vector<char> requests(kWindow * request);
    const std::string replies(kWindow * reply, 'r');
    size_t partial = 0;
    for (;;) {
      const ssize_t n = recv(pair.in, requests.data(), requests.size(), 0);
      if (n <= 0) return;
      partial += static_cast<size_t>(n);
      const size_t bytes = partial / request * reply;
      partial %= request;
      if (bytes > 0 && send(pair.in, replies.data(), bytes, 0) != static_cast<ssize_t>(bytes)) {
        return;
      }
    }
  });
  const std::string requests(kGetsPerWrite * request, 'q');
  std::vector<char> replies(kWindow * reply);
  for (auto _ : state) {
    int sent = 0, answered = 0;
    size_t partial = 0;
    while (answered < kRows) {
      while (sent < kRows && sent - answered < kWindow) {
        const int n = std::min({kGetsPerWrite, kRows - sent, kWindow - (sent - answered)});
        const size_t bytes = static_cast<size_t>(n) * request;
        if (send(pair.out, requests.data(), bytes, 0) != static_cast<ssize_t>(bytes)) {
          Fail("no send");
        }
        sent += n;
      }
      const ssize_t n = recv(pair.out, replies.data(), replies.size(), 0);
      if (n <= 0) Fail("no reply");
      partial += static_cast<size_t>(n);
      answered += static_cast<int>(partial / reply);
      partial %= reply;
    }
  }
  shutdown(pair.out, SHUT_WR);
  peer.join();
  // Each get's, on each thread.
  const auto each = benchmark::Counter::kAvgThreads;
  state.counters["request_bytes"] = benchmark::Counter(static_cast<double>(request), each);
  state.counters["reply_bytes"] = benchmark::Counter(static_cast<double>(reply), each);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_LoopbackGets)->Threads(1)->Threads(4)->UseRealTime();

// The puts' row bytes on a bare socket of each thread, streamed in 128 KiB writes and answered with
// one byte once all have arrived: a socket far stronger than the client's pattern on the wire
// (below), kept to show how far ours is from streaming the bare bytes.
void BM_LoopbackPutStream(benchmark::State& state) {
  size_t total = 0;
  const std::string prefix = "p" + std::to_string(state.thread_index()) + "-";
  for (int i = 0; i < kPuts; ++i) total += KeyOf(prefix.c_str(), i).size() + kValue;
  constexpr size_t kWrite = 128 << 10;
  SocketPair pair;
  std::jthread peer([&] {
    std::string buffer(kWrite, '\0');
    for (;;) {
      for (size_t got = 0; got < total;) {
        const ssize_t n = recv(pair.in, buffer.data(), std::min(kWrite, total - got), 0);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
      if (send(pair.in, "k", 1, 0) != 1) return;
    }
  });
  const std::string bytes(total, 'r');
  char ack = 0;
  for (auto _ : state) {
    for (size_t sent = 0; sent < total; sent += kWrite) {
      const size_t piece = std::min(kWrite, total - sent);
      if (send(pair.out, bytes.data() + sent, piece, 0) != static_cast<ssize_t>(piece)) {
        Fail("no send");
      }
    }
    if (recv(pair.out, &ack, 1, MSG_WAITALL) != 1) Fail("no answer");
  }
  shutdown(pair.out, SHUT_WR);
  peer.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_LoopbackPutStream)->Threads(1)->Threads(4)->UseRealTime();

// One thread's kPuts puts and their flush (PutAll) on the wire.
const Wire& MeasuredPutWire() {
  static const Wire wire = [] {
    World& world = TheWorld();
    std::vector<std::string> keys;
    for (int i = 0; i < kPuts; ++i) keys.push_back(KeyOf("p0-", i));
    int32_t err = 0;
    const Wire busiest = BusiestConnection([&] { err = PutAll(world.client, keys, world.value); });
    if (err != 0) Fail("the measured puts failed");
    return busiest;
  }();
  return wire;
}

// The put requests' pattern as the client makes it, on a bare socket of each thread: the bytes that
// the client's connection carried for the same puts (MeasuredPutWire), cut into requests of
// kPutRequest bytes, the size of a full 128 KiB buffer's request as the client sends it (traced:
// one `sendmsg` of a flusher each), with at most kPutsInFlight unanswered among all the threads.
// The client may hold up to 256 unanswered (a table's 32 MiB of unflushed buffers of 128 KiB),
// but it held at most 13 at once, 2.5 on average, on one thread (traced), so the socket keeps the
// eight it kept before. The peer answers each request once it has all of it, with the measured
// reply bytes shared out among the requests, and the iteration ends when every request is
// answered, as the flush does.
constexpr uint64_t kPutRequest = 148'799;
constexpr int kPutsInFlight = 8;

void BM_LoopbackPuts(benchmark::State& state) {
  size_t rowBytes = 0;
  const std::string prefix = "p" + std::to_string(state.thread_index()) + "-";
  for (int i = 0; i < kPuts; ++i) rowBytes += KeyOf(prefix.c_str(), i).size() + kValue;
  const Wire& wire = MeasuredPutWire();
  const uint64_t requests =
      std::max<uint64_t>(1, (wire.requestBytes + kPutRequest - 1) / kPutRequest);
  const size_t reply = std::max<uint64_t>(1, wire.replyBytes / requests);
  const int window = std::max(1, kPutsInFlight / state.threads());
  auto requestSize = [&](uint64_t i) {
    return static_cast<size_t>(i + 1 < requests ? kPutRequest
                                                : wire.requestBytes - i * kPutRequest);
  };
  SocketPair pair;
  std::jthread peer([&] {
    std::string buffer(kPutRequest, '\0');
    const std::string answer(reply, 'a');
    for (;;) {
      for (uint64_t i = 0; i < requests; ++i) {
        const size_t size = requestSize(i);
        if (recv(pair.in, buffer.data(), size, MSG_WAITALL) != static_cast<ssize_t>(size)) return;
        if (send(pair.in, answer.data(), reply, 0) != static_cast<ssize_t>(reply)) return;
      }
    }
  });
  const std::string bytes(kPutRequest, 'r');
  std::string answers(reply, '\0');
  for (auto _ : state) {
    uint64_t answered = 0;
    for (uint64_t sent = 0; sent < requests; ++sent) {
      for (; sent - answered >= static_cast<uint64_t>(window); ++answered) {
        if (recv(pair.out, answers.data(), reply, MSG_WAITALL) != static_cast<ssize_t>(reply)) {
          Fail("no answer");
        }
      }
      const size_t size = requestSize(sent);
      if (send(pair.out, bytes.data(), size, 0) != static_cast<ssize_t>(size)) Fail("no send");
    }
    for (; answered < requests; ++answered) {
      if (recv(pair.out, answers.data(), reply, MSG_WAITALL) != static_cast<ssize_t>(reply)) {
        Fail("no answer");
      }
    }
  }
  shutdown(pair.out, SHUT_WR);
  peer.join();
  // Each thread's, not their sum.
  const auto each = benchmark::Counter::kAvgThreads;
  state.counters["requests"] = benchmark::Counter(static_cast<double>(requests), each);
  state.counters["request_bytes"] =
      benchmark::Counter(static_cast<double>(wire.requestBytes), each);
  state.counters["reply_bytes"] = benchmark::Counter(static_cast<double>(reply), each);
  state.counters["window"] = benchmark::Counter(static_cast<double>(window), each);
  // The same unit as ours: the rows' bytes that the iteration puts.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rowBytes));
}
BENCHMARK(BM_LoopbackPuts)->Threads(1)->Threads(4)->UseRealTime();

const bench::Comparison kComparisons[] = {
    {"single-row gets, 256 in flight, 1 thread, vs a bare socket", "BM_Gets/real_time/threads:1",
     "BM_LoopbackGets/real_time/threads:1", 0.16},
    {"single-row gets, 256 in flight, 4 threads, vs a bare socket", "BM_Gets/real_time/threads:4",
     "BM_LoopbackGets/real_time/threads:4", 0.1},
    {"buffered puts of 100 B, 1 thread, vs a bare socket", "BM_BufferedPuts/real_time/threads:1",
     "BM_LoopbackPuts/real_time/threads:1", 0.08},
    {"buffered puts of 100 B, 4 threads, vs a bare socket", "BM_BufferedPuts/real_time/threads:4",
     "BM_LoopbackPuts/real_time/threads:4", 0.04},
    {"buffered puts of 100 B, 1 thread, vs their row bytes streamed",
     "BM_BufferedPuts/real_time/threads:1", "BM_LoopbackPutStream/real_time/threads:1", 0},
    {"buffered puts of 100 B, 4 threads, vs their row bytes streamed",
     "BM_BufferedPuts/real_time/threads:4", "BM_LoopbackPutStream/real_time/threads:4", 0},
};

}  // namespace
}  // namespace vekt::fs
