#include "bench/api/table/workload/workload.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

namespace vekt::fs::table_bench {
namespace {

const byte_t* B(const std::string& text) { return reinterpret_cast<const byte_t*>(text.data()); }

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

}  // namespace

std::string KeyOf(const char* prefix, int i) {
  char key[32];
  snprintf(key, sizeof key, "%s%06d", prefix, i);
  return key;
}

void Fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  abort();
}

std::vector<std::string> PutKeysOf(int thread) {
  const std::string prefix = "p" + std::to_string(thread) + "-";
  std::vector<std::string> keys;
  keys.reserve(kPuts);
  for (int i = 0; i < kPuts; ++i) keys.push_back(KeyOf(prefix.c_str(), i));
  return keys;
}

size_t RowBytesOf(const std::vector<std::string>& keys) {
  size_t bytes = 0;
  for (const std::string& key : keys) bytes += key.size() + kValue;
  return bytes;
}

void CreateTable(vdb_connection_t conn) {
  vdb_admin_t admin = nullptr;
  vdb_columndesc family = nullptr;
  if (vdb_admin_create(conn, &admin) != 0 ||
      vdb_coldesc_create(reinterpret_cast<const byte_t*>("f"), 1, &family) != 0 ||
      vdb_coldesc_set_maxversions(family, 1) != 0 ||
      vdb_admin_table_create(admin, nullptr, kTable, &family, 1) != 0) {
    Fail("no table");
  }
  vdb_coldesc_destroy(family);
}

void Completions::Done(int32_t err) {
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

void Completions::WaitFor(uint32_t callbacks) {
  awaited.store(callbacks);
  std::unique_lock hold(lock);
  ended.wait(hold, [&] { return done.load() >= callbacks; });
}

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

// The sender counts its sends in a local and reads the callbacks' count only when the window it
// last saw is full; then it waits for kRefill more callbacks at once, so that neither side wakes
// the other for every get.
void GetAll(vdb_client_t client, const std::vector<std::string>& keys, Completions& completions) {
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

CpuSeconds CpuSeconds::Now(MiniCluster& cluster) {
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
    const double used = (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
    now.byServer[node.name] = used;
    now.servers += used;
  }
  return now;
}

double ThreadSeconds() {
  timespec ts{};
  (void)clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double FlusherSeconds() { return ThreadsSeconds("WrFlusher"); }

namespace {

// Each thread of this process whose name begins with `prefix`: its id, name and processor seconds.
struct TaskSeconds {
  long tid;
  std::string name;
  double seconds;
};
std::vector<TaskSeconds> TasksNamed(std::string_view prefix) {
  std::vector<TaskSeconds> found;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return found;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::string name;
    if (!std::getline(std::ifstream(task + "/comm"), name) || !name.starts_with(prefix)) {
      continue;
    }
    uint64_t runNanos = 0;
    std::ifstream(task + "/schedstat") >> runNanos;
    found.push_back({std::atol(entry->d_name), name, static_cast<double>(runNanos) / 1e9});
  }
  closedir(tasks);
  return found;
}

}  // namespace

double ThreadsSeconds(std::string_view prefix) {
  double seconds = 0;
  for (const TaskSeconds& task : TasksNamed(prefix)) seconds += task.seconds;
  return seconds;
}

PoolSeconds WorkerSeconds() {
  // Both pools name their workers "DBClntPool" and a number from 0, the normal pool's made first.
  // Thread ids rise as threads are made and wrap at the kernel's most, so of two workers of one
  // name the later made, the high-priority pool's, is the one less than half the ids above the
  // other: across a wrap too, where its id is the lower.
  static const long idSpace = [] {
    long most = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> most;
    return most > 1 ? most : long{1} << 22;
  }();
  const auto madeBefore = [](long a, long b) {
    const long ahead = ((b - a) % idSpace + idSpace) % idSpace;
    return ahead != 0 && ahead < idSpace / 2;
  };
  std::vector<TaskSeconds> workers = TasksNamed("DBClntPool");
  std::sort(workers.begin(), workers.end(),
            [](const TaskSeconds& a, const TaskSeconds& b) { return a.name < b.name; });
  PoolSeconds seconds;
  for (size_t i = 0; i < workers.size();) {
    size_t end = i + 1;
    while (end < workers.size() && workers[end].name == workers[i].name) ++end;
    // The first made of the name is the normal pool's.
    size_t first = i;
    for (size_t j = i + 1; j < end; ++j) {
      if (madeBefore(workers[j].tid, workers[first].tid)) first = j;
    }
    for (size_t j = i; j < end; ++j) {
      (j == first ? seconds.normal : seconds.highPriority) += workers[j].seconds;
    }
    i = end;
  }
  return seconds;
}

void TimeGets(benchmark::State& state, vdb_client_t client, MiniCluster& cluster,
              const std::vector<std::string>& keys) {
  Completions completions;
  const CpuSeconds start = CpuSeconds::Now(cluster);
  for (auto _ : state) GetAll(client, keys, completions);
  if (const int32_t err = completions.firstError.load()) {
    state.SkipWithError(("a get failed: " + std::to_string(err)).c_str());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
  if (state.thread_index() == 0) {
    const CpuSeconds end = CpuSeconds::Now(cluster);
    const double gets = static_cast<double>(state.iterations()) * static_cast<double>(keys.size()) *
                        state.threads();
    state.counters["client_us"] = (end.client - start.client) * 1e6 / gets;
    state.counters["node_us"] = (end.servers - start.servers) * 1e6 / gets;
  }
}

void TimeBufferedPuts(benchmark::State& state, vdb_client_t client, MiniCluster& cluster,
                      const std::string& value) {
  const std::vector<std::string> keys = PutKeysOf(state.thread_index());
  const size_t bytes = RowBytesOf(keys);
  const double flushersAtStart = FlusherSeconds();
  const PoolSeconds workersAtStart = WorkerSeconds();
  const CpuSeconds start = CpuSeconds::Now(cluster);
  const double senderAtStart = ThreadSeconds();
  for (auto _ : state) {
    if (const int32_t err = PutAll(client, keys, value)) {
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
    const PoolSeconds workers = WorkerSeconds();
    state.counters["worker_us"] = (workers.normal - workersAtStart.normal) * 1e6 / puts;
    state.counters["hipri_us"] = (workers.highPriority - workersAtStart.highPriority) * 1e6 / puts;
    state.counters["node_us"] = (CpuSeconds::Now(cluster).servers - start.servers) * 1e6 / puts;
  }
}

}  // namespace vekt::fs::table_bench
