// The round of Java puts and C gets on one table. A virtual machine runs the Java harness, whose
// blocking puts through the Java natives write rows of their own keys, each value naming its key
// and its sequence number, which is also its time; it says what it tries and how each try ended.
// Meanwhile readers of this process get those rows through the C table API, and every value they
// find must be one that the harness writes for that key, while Chaos deals out faults and splits,
// merges and moves the table's tablets. Once the cluster is healthy and the harness has ended,
// each row's newest version is its last acknowledged put, or a later one that failed but may
// have happened.
#include <vekt/table.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "minicluster/fixture/mini_cluster.h"
#include "proto/dbserver.pb.h"
#include "tests/api/jni/java_run.h"
#include "tests/integration/chaos.h"
#include "tests/integration/resources.h"
#include "tests/integration/run.h"
#include "tests/integration/soak.h"
#include "tests/integration/tables/table_calls.h"
#include "vekt/version.h"

namespace vekt::soak {
namespace {

constexpr char kJavaTable[] = "/soak/java";
constexpr char kPrefix[] = "j/";
constexpr int kJavaKeys = 40;
const char* const kPlantValue = "planted: answered as stored, never stored";

// The value that the harness puts for `key` with `seq`, as TableSoakScenarios.value builds it.
std::string ValueOf(const std::string& key, int64_t seq) {
  return key + ":" + std::to_string(seq) + ":" +
         std::string(static_cast<size_t>(seq * 37 % 200), static_cast<char>('a' + seq % 26));
}

// What the harness said of each key: its tries in order and how each ended. Thread-safe.
class JavaModel {
 public:
  // Takes one line of the harness's output; false for a line that does not read.
  bool Take(const std::string& line) {
    std::istringstream words(line);
    std::string verb, key;
    int64_t seq = 0;
    words >> verb;
    if (verb != "try" && verb != "done") return true;
    if (!(words >> key >> seq)) return false;
    const std::lock_guard lock(mutex_);
    Key& known = keys_[key];
    if (verb == "try") {
      known.tried.insert(seq);
      return true;
    }
    int code = 0;
    if (!(words >> code) || !known.tried.contains(seq)) return false;
    if (code == 0) {
      known.acknowledged = std::max(known.acknowledged, seq);
      ++acknowledged_;
    } else {
      ++failed_[code];
    }
    return true;
  }

  // Whether a row of `key` is there for a split: one of its puts was acknowledged.
  bool Holds(const std::string& key) {
    const std::lock_guard lock(mutex_);
    const auto found = keys_.find(key);
    return found != keys_.end() && found->second.acknowledged > 0;
  }

  // What the newest version of `key` may be, once every try has ended: the last acknowledged
  // sequence number, or a later one; none (0) only if no try was acknowledged.
  std::pair<int64_t, std::set<int64_t>> Allowed(const std::string& key) {
    const std::lock_guard lock(mutex_);
    const Key& known = keys_[key];
    std::set<int64_t> later(known.tried.upper_bound(known.acknowledged), known.tried.end());
    return {known.acknowledged, later};
  }

  std::vector<std::string> Keys() {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> keys;
    for (const auto& [key, known] : keys_) keys.push_back(key);
    return keys;
  }
  uint64_t acknowledged() {
    const std::lock_guard lock(mutex_);
    return acknowledged_;
  }
  uint64_t failed() {
    const std::lock_guard lock(mutex_);
    uint64_t sum = 0;
    for (const auto& [code, count] : failed_) sum += count;
    return sum;
  }
  // The codes of the failed puts, with their counts.
  std::string Failures() {
    const std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& [code, count] : failed_) {
      text += (text.empty() ? "" : ", ") + std::to_string(count) + " with " + std::to_string(code);
    }
    return text.empty() ? "none" : text;
  }

 private:
  struct Key {
    std::set<int64_t> tried;
    int64_t acknowledged = 0;  // The newest acknowledged sequence number; 0 for none.
  };
  std::mutex mutex_;
  std::map<std::string, Key> keys_;
  uint64_t acknowledged_ = 0;
  std::map<int, uint64_t> failed_;  // By the code that the natives returned.
};

class JavaRun : public SoakRun {
 public:
  using SoakRun::SoakRun;

  std::atomic<uint64_t> gets = 0, found = 0, callbacks = 0, sends = 0;
};

// Gets rows of the harness's keys through the C table API.
class Reader {
 public:
  Reader(JavaRun& run, int index, vdb_client_t client)
      : run_(run), client_(client), random_(run.options.seed * 7919 + index) {}

  Slot& slot() { return slot_; }

  void Work(Clock::time_point until) {
    while (Clock::now() < until && !run_.failed()) {
      const std::string key = kPrefix + std::to_string(Uniform(0, kJavaKeys - 1));
      if (const auto row = Get(key); row && !row->empty()) Judge(key, *row);
      ++run_.operations;
    }
  }

  // The newest version of `key`: none for a row without cells; nullopt if the get failed.
  std::optional<TableRow> Get(const std::string& key) {
    vdb_get_t get = nullptr;
    int err = vdb_get_create(B(key), key.size(), &get);
    if (err == 0) err = vdb_get_set_table(get, kJavaTable, strlen(kJavaTable));
    if (err == 0) err = vdb_get_set_num_versions(get, 1);
    if (err != 0) {
      (void)vdb_get_destroy(get);
      run_.Fail(Describe("making a get", err));
      return std::nullopt;
    }
    Reading done{.callbacks = &run_.callbacks};
    {
      Timed timed(slot_, "get " + key);
      ++run_.sends;
      err = vdb_get_send(client_, get, GetDone, &done);
      if (err == 0) done.completion.Wait();
    }
    ++run_.gets;
    std::optional<TableRow> row;
    if (err != 0) {
      run_.Fail(Describe("get send", err));
    } else if (done.completion.err != 0) {
      run_.Refused("get", done.completion.err);
    } else if (!done.completion.wrong.empty() || done.completion.rows.size() > 1) {
      run_.Fail("a get of " + key + " gave a result that does not read: " + done.completion.wrong);
    } else if (done.completion.rows.empty()) {
      row.emplace();
    } else if (done.completion.rows.front().first != key &&
               !done.completion.rows.front().second.empty()) {
      run_.Fail("a get of " + key + " gave the row " + done.completion.rows.front().first);
    } else {
      row = done.completion.rows.front().second;
    }
    if (done.completion.Calls() != 1) run_.Fail("a get called back more than once");
    if (const int e = vdb_get_destroy(get); e != 0) run_.Fail(Describe("get destroy", e));
    return row;
  }

  // A row read while the harness writes: one version, which the harness put for that key.
  void Judge(const std::string& key, const TableRow& row) {
    ++run_.found;
    if (!row.g.empty() || row.f.size() != 1 || !row.f.contains("c") || row.f.at("c").size() != 1) {
      return run_.Fail("a get of " + key + " found cells that the harness never puts");
    }
    const auto& [time, value] = *row.f.at("c").begin();
    if (time <= 0 || value != ValueOf(key, time)) {
      run_.Fail("a get of " + key + " found at time " + std::to_string(time) + " " +
                std::to_string(value.size()) + " bytes that the harness did not put there");
    }
  }

 private:
  int Uniform(int low, int high) { return std::uniform_int_distribution(low, high)(random_); }

  JavaRun& run_;
  vdb_client_t client_;
  std::mt19937_64 random_;
  Slot slot_;
};

}  // namespace

SoakResult RunJavaTableSoak(const SoakOptions& options) {
  fs::MiniCluster cluster({.zivus = 2});
  SoakResult result;
  if (options.secure) {
    result.failures.push_back("the harness's client of a secure cluster is not set up here");
    return result;
  }
  cluster.MakeDir("/soak");
  std::vector<std::string> splitKeys;
  for (int i = 1; i < kJavaKeys; i += 3) splitKeys.push_back(kPrefix + std::to_string(i));
  std::ranges::sort(splitKeys);
  const fs::FidMsg table =
      cluster.CreateTable(kJavaTable, {.families = {{1, "f"}}}).front().table();
  // A tablet in each server's container from the start, so that the readers' warm-up reaches
  // every server that the faults may later move a tablet to.
  std::vector<std::string> warmKeys = {kPrefix + std::string("0")};
  {
    const uint32_t names = cluster.Stat("/").fid.cid();
    const size_t servers = cluster.Nodes().size() - 2;  // Less the two ZIVU nodes.
    for (size_t i = 1; i <= servers; ++i) {
      const std::string key = kPrefix + std::to_string(10 * i + 5);
      cluster.Split(cluster.Tablets(table).back().fid(), key, names + static_cast<uint32_t>(i));
      warmKeys.push_back(key);
    }
  }
  JavaRun run(options, cluster);
  JavaModel model;

  vdb_connection_t connection = nullptr;
  vdb_client_t client = nullptr;
  if (int err = vdb_connection_create(nullptr, nullptr, &connection, nullptr);
      err != 0 || (err = vdb_client_create(connection, &client)) != 0) {
    result.failures.push_back(Describe("connect", err));
    return result;
  }
  // With the plant, the servers answer the put that carries its value as stored and drop it.
  if (options.plantDroppedRow) {
    cluster.On(fs::PutProc)
        .Where([](const fs::minicluster::ObservedCall& call) {
          return call.data.find(kPlantValue) != std::string::npos;
        })
        .Answer<fs::PutRequest, fs::PutResponse>(
            [](const fs::PutRequest& request, fs::PutResponse& reply) {
              reply.set_status(0);
              for (int i = 0; i < request.compressedrows_size(); ++i) reply.add_row_status(0);
            });
  }

  std::vector<std::unique_ptr<Reader>> readers;
  std::vector<Slot*> slots;
  for (int i = 0; i < options.workers; ++i) {
    readers.push_back(std::make_unique<Reader>(run, i, client));
    slots.push_back(&readers.back()->slot());
  }
  Slot harnessSlot;
  slots.push_back(&harnessSlot);
  Clock::time_point until;
  Clock::time_point worked;
  uint64_t faults = 0;
  std::string faultSummary, output;
  int status = -1;
  {
    Watchdog watchdog(run, slots);
    for (const std::string& key : warmKeys) {
      if (const auto row = readers.front()->Get(key); !row || !row->empty()) {
        run.Fail("the warm-up's get of " + key + " found what nobody put");
      }
    }
    const Holdings start = Count();
    const fs::MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
    const auto millis = static_cast<int64_t>(options.seconds * 1000);
    std::optional<test::Subprocess> java;
    // The virtual machine's own threads are fixed in number, so that those of the library are
    // what its count of threads follows: one collector thread and compiler threads from the start.
    java.emplace(
        fs::Java({"table-soak-puts", cluster.name(), fs::DottedAddress(zivu.ip),
                  std::to_string(zivu.port), getVektBuildVersion(), getVektBuildVersionId(),
                  kJavaTable, std::to_string(options.seed), std::to_string(millis), kPrefix,
                  std::to_string(kJavaKeys), options.plantDroppedRow ? kPlantValue : "-"},
                 {}, true, {"-XX:+UseSerialGC", "-XX:-UseDynamicNumberOfCompilerThreads"}),
        fs::JavaEnvironment());
    // Every line is taken as it comes, so that the harness never waits on a full pipe. Each put
    // is timed on its own, from the harness's word that it tries it to its word that it ended.
    bool ended = false;
    const auto take = [&](const std::string& line) {
      output += line + "\n";
      if (line.starts_with("> ") && !model.Take(line.substr(2))) {
        run.Fail("the harness said what does not read: " + line);
      }
      if (line.starts_with("> try ")) harnessSlot.Enter("the harness's put of " + line.substr(6));
      if (line.starts_with("> done ")) harnessSlot.Leave();
      ended |= line.starts_with("> ended ");
    };
    // The next line, or false at the end of the output. An empty line is taken for that end,
    // after which the rest comes at once.
    const auto next = [&](std::string* line) {
      if (!(*line = java->ReadLine()).empty()) return true;
      std::istringstream rest(java->ReadAll());
      for (std::string each; std::getline(rest, each);) take(each);
      return false;
    };
    // What the virtual machine holds: its descriptors and threads, and the library's pools as
    // the harness tells them; empty once its output has ended.
    const auto counted = [&]() -> std::optional<Holdings> {
      Holdings held = CountOf(java->pid());
      java->Write("count\n");
      for (std::string line; next(&line);) {
        take(line);
        long long heap = 0, segment = 0, lost = 0;
        if (sscanf(line.c_str(), "> pools heap=%lld segment=%lld lost=%lld", &heap, &segment,
                   &lost) == 3) {
          held.heapPages = heap;
          held.freeSegmentPages = segment;
          held.lostSegmentPages = lost;
          return held;
        }
      }
      return std::nullopt;
    };
    bool started = false;
    std::optional<Holdings> javaStart;
    {
      Timed timed(harnessSlot, "the harness's start");
      for (std::string line; !started && next(&line);) {
        take(line);
        started = line == "> started";
      }
      if (started) javaStart = counted();
    }
    if (!javaStart) run.Fail("the harness did not start");
    if (javaStart) java->Write("go\n");
    std::thread harness([&] {
      for (std::string line; javaStart && !ended && next(&line);) take(line);
    });

    Chaos chaos(cluster,
                {.seed = options.seed,
                 .table = table,
                 .splitKeys = splitKeys,
                 .splittable = [&model](const std::string& key) { return model.Holds(key); },
                 .record = options.record,
                 .replay = options.replay});
    chaos.Start();
    until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(options.seconds));
    std::vector<std::thread> threads;
    if (!run.failed()) {
      for (auto& reader : readers) threads.emplace_back([&reader, until] { reader->Work(until); });
    }
    std::this_thread::sleep_until(until);
    chaos.Stop();
    watchdog.Healthy();
    for (std::thread& thread : threads) thread.join();
    harness.join();
    worked = Clock::now();
    faults = chaos.total();
    faultSummary = chaos.Summary();

    run.healthy = true;
    if (!ended) {
      run.Fail("the harness's output ended before its puts did");
    } else if (!run.failed()) {
      // The virtual machine's holdings, once its puts have ended. An output that ends here is
      // counted as the start's, and the harness's status says why it ended.
      const std::string leak = Returned(*javaStart, [&] { return counted().value_or(*javaStart); });
      if (!leak.empty()) run.Fail("the virtual machine: " + leak);
    }
    {
      Timed timed(harnessSlot, "the harness's end");
      java->CloseInput();
      for (std::string line; next(&line);) take(line);
      status = java->Wait();
    }
    java.reset();
    if (status != 0) {
      run.Fail("the harness ended with " + std::to_string(status) + ": " +
               output.substr(output.size() > 2000 ? output.size() - 2000 : 0));
    } else if (output.find("WARNING") != std::string::npos) {
      run.Fail("a complaint of the JNI checks: " + output.substr(output.find("WARNING"), 300));
    }
    for (const std::string& key : model.Keys()) {
      if (run.failed()) break;
      const std::optional<TableRow> row = readers.front()->Get(key);
      if (!row) continue;
      const auto [acknowledged, later] = model.Allowed(key);
      const std::string what = "the row " + key + ", put by the harness and acknowledged at " +
                               std::to_string(acknowledged);
      if (row->empty()) {
        if (acknowledged > 0) run.Fail(what + ", is missing");
        continue;
      }
      readers.front()->Judge(key, *row);
      const int64_t newest = row->f.contains("c") ? row->f.at("c").begin()->first : 0;
      if (newest != acknowledged && !later.contains(newest)) {
        run.Fail(what + ", has the put of " + std::to_string(newest) + " as its newest");
      }
    }
    if (!run.failed()) {
      if (const std::string leak = Returned(start); !leak.empty()) run.Fail(leak);
    }
  }
  const std::atomic<uint64_t> noMutations = 0;
  Flushed gone{.callbacks = &run.callbacks, .completed = &noMutations};
  ++run.sends;
  if (const int err = vdb_client_destroy(client, FlushDone, &gone); err != 0) {
    run.Fail(Describe("client destroy", err));
  } else {
    gone.completion.Wait();
  }
  if (const int err = vdb_connection_destroy(connection); err != 0) {
    run.Fail(Describe("connection destroy", err));
  }
  if (run.sends != run.callbacks) {
    run.Fail(std::to_string(run.sends.load()) + " sends had " + std::to_string(run.callbacks) +
             " callbacks");
  }
  std::pair<Clock::duration, std::string> longest;
  for (Slot* slot : slots) longest = std::max(longest, slot->Longest());
  result.operations = run.operations + model.acknowledged() + model.failed();
  result.faults = faults;
  result.summary = std::to_string(model.acknowledged()) + " Java puts acknowledged and " +
                   std::to_string(model.failed()) + " failed (" + model.Failures() + "), " +
                   std::to_string(run.gets.load()) + " C gets of which " +
                   std::to_string(run.found.load()) + " found the row, " + faultSummary +
                   "; failed calls:" + run.Refusals() + "; work ended " + Seconds(worked - until) +
                   " s late, the longest call took " + Seconds(longest.first) + " s (" +
                   longest.second + ")";
  result.failures = run.failures();
  return result;
}

}  // namespace vekt::soak
