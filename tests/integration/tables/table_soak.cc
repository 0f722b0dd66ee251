// The table soak. Each worker owns the rows "w<index>/r<NN>" of one table, and acts through a
// client of its own on a connection of one of two users; beside the C API it runs check-and-puts
// of its rows and bulk loads into a second table, in bulk-load mode, through the table client that
// the workers share. A worker awaits what it sends before it reads, so that every read has one
// right answer; a mutation that failed is judged against the row as the servers store it, which
// must be the row before it or after it, and no other. A bulk load that succeeded holds each of
// its rows once; one that failed holds each of them whole or not at all.
#include <unistd.h>
#include <vekt/table.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "minicluster/fixture/mini_cluster.h"
#include "proto/dbserver.pb.h"
#include "tests/integration/chaos.h"
#include "tests/integration/resources.h"
#include "tests/integration/run.h"
#include "tests/integration/soak.h"
#include "tests/integration/tables/direct_calls.h"
#include "tests/integration/tables/table_calls.h"
#include "tests/integration/tables/table_model.h"

namespace vekt::soak {
namespace {

using namespace std::chrono_literals;

constexpr char kTable[] = "/soak/t";
constexpr char kBulkTable[] = "/soak/b";
constexpr int kLoadedRows = 24;  // Of each worker and load, at most.
constexpr int kRows = 24;        // Of each worker.
constexpr int kVersions = 1000;  // That every read asks for, more than a row gathers.
const char* const kColumns[] = {"c0", "c1", "c2", "c3"};

std::string KeyOf(int worker, int row) {
  char key[16];
  snprintf(key, sizeof(key), "w%d/r%02d", worker, row);
  return key;
}

// What the table soak's workers share. Thread-safe.
class TableRun : public SoakRun {
 public:
  TableRun(const SoakOptions& options, fs::MiniCluster& cluster, const fs::FidMsg& table,
           const fs::FidMsg& bulkTable, DirectTables& direct)
      : SoakRun(options, cluster), table(table), bulkTable(bulkTable), direct(direct) {}

  // The row as the servers store it, read without calls that rules see; of the bulk-load table
  // with `loaded`.
  TableRow Stored(const std::string& key, bool loaded = false) {
    TableRow row;
    const auto stored = cluster.Row(loaded ? bulkTable : table, key);
    if (!stored) return row;
    for (const auto& family : stored->families()) {
      for (const auto& column : family.columns()) {
        int64_t newest = INT64_MIN;
        for (const auto& cell : column.cells()) {
          if (family.id() == 1) {
            row.f[column.name()][cell.time()] = cell.payload();
          } else if (family.id() == 2 && cell.time() > newest) {
            newest = cell.time();
            row.g[column.name()] = cell.payload();
          }
        }
      }
    }
    return row;
  }

  const fs::FidMsg table;
  const fs::FidMsg bulkTable;
  DirectTables& direct;
  std::atomic<uint64_t> sends = 0, callbacks = 0;
  std::atomic<uint64_t> buffered = 0, flushes = 0, scanned = 0;
  std::atomic<uint64_t> checks = 0, checksApplied = 0, loads = 0, loadsFailed = 0;
  // The put whose rows the servers answer as taken without storing them, once the first worker
  // has sent it (before the faults begin): the key of its row, the tag that its value carries,
  // how many tries of it were so answered, and what its callback reported. Written by that
  // worker's thread before the others start, read once they have ended.
  std::string plantedKey, plantedTag;
  std::shared_ptr<std::atomic<uint64_t>> plantedAnswers =
      std::make_shared<std::atomic<uint64_t>>(0);
  std::optional<int> plantedErr;
};

class TableWorker {
 public:
  TableWorker(TableRun& run, int index, vdb_connection_t connection)
      : run_(run),
        index_(index),
        connection_(connection),
        random_(run.options.seed * 1000003 + index) {
    for (int row = 0; row < kRows; ++row) keys_.push_back(KeyOf(index, row));
  }
  TableWorker(const TableWorker&) = delete;
  TableWorker& operator=(const TableWorker&) = delete;

  Slot& slot() { return slot_; }

  // Makes the worker's client and uses each kind of call once, so that the library has started
  // what it keeps.
  void Begin() {
    if (const int err = vdb_client_create(connection_, &client_); err != 0) {
      return run_.Fail(Describe("client create", err));
    }
    Apply({MakePut()}, false);
    Apply({MakePut()}, true);
    if (index_ == 0 && run_.options.plantDroppedRow) PlantDroppedRow();
    Apply({MakeCounter(Mutation::kIncrement)}, false);
    Check();
    Load();
    Get(keys_[0], {});
    MultiGet({keys_[0], keys_[1]}, {});
    Scan({});
  }

  void Work(Clock::time_point until) {
    while (Clock::now() < until && !run_.failed()) {
      Step();
      ++run_.operations;
    }
  }

  // With the cluster healthy: the servers hold the model, and the library reads it back.
  void Verify() {
    for (const std::string& key : keys_) {
      Compare(key);
      Get(key, {});
    }
    if (index_ == 0 && !run_.plantedKey.empty()) Compare(run_.plantedKey);
    for (const std::string& key : loaded_.Keys()) {
      if (const std::string difference = Difference(loaded_.Row(key), run_.Stored(key, true));
          !difference.empty()) {
        run_.Fail("the servers' bulk-loaded row " + key + " differs from the model: " + difference);
      }
    }
    MultiGet(keys_, {});
    Scan({});
  }

  void Compare(const std::string& key) {
    const TableRow stored = run_.Stored(key);
    if (const std::string difference = Difference(model_.Row(key), stored); !difference.empty()) {
      run_.Fail("the servers' row " + key + " differs from the model: " + difference);
    }
  }

  void End() {
    if (client_ == nullptr) return;
    Flushed gone{.callbacks = &run_.callbacks, .completed = &completed_};
    Timed timed(slot_, "client destroy");
    ++run_.sends;
    if (const int err = vdb_client_destroy(client_, FlushDone, &gone); err != 0) {
      return run_.Fail(Describe("client destroy", err));
    }
    gone.completion.Wait();
    if (gone.completion.err != 0) run_.Fail(Describe("client destroy", gone.completion.err));
    client_ = nullptr;
  }

 private:
  template <typename T>
  T Uniform(T low, T high) {
    return std::uniform_int_distribution<T>(low, high)(random_);
  }
  bool OneIn(int n) { return Uniform(1, n) == 1; }

  std::string Bytes(size_t length) {
    std::string bytes(length, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random_());
    return bytes;
  }

  std::string PickKey() { return keys_[Uniform<size_t>(0, keys_.size() - 1)]; }
  std::vector<std::string> PickKeys(size_t count) {
    std::vector<std::string> keys = keys_;
    std::shuffle(keys.begin(), keys.end(), random_);
    keys.resize(std::min(count, keys.size()));
    return keys;
  }

  void Step() {
    const int choice = Uniform(0, 99);
    if (choice < 14) return Apply({MakeMutation(false)}, false);
    if (choice < 24) return Apply(MakeMutations(Uniform(2, 6), false), false);
    if (choice < 34) return Apply(MakeMutations(Uniform(2, 8), true), true);
    if (choice < 42) return Check();
    if (choice < 44) return Load();
    if (choice < 62) return Get(PickKey(), PickRead());
    if (choice < 75) {
      return MultiGet(PickKeys(Uniform(2, 6)), PickRead());
    }
    return Scan(PickRead());
  }

  TableRead PickRead() {
    TableRead read;
    if (OneIn(3)) read.family = OneIn(2) ? "f" : "g";
    switch (Uniform(0, 5)) {
      case 0:
        read.filter = TableFilter::kPrefix;
        read.argument = KeyOf(index_, Uniform(0, kRows - 1)).substr(0, 5);
        break;
      case 1:
        read.filter = TableFilter::kColumnPrefix;
        read.argument = OneIn(3) ? "c" : OneIn(2) ? "n" : kColumns[Uniform(0, 3)];
        break;
      case 2:
        read.filter = TableFilter::kQualifier;
        read.argument = OneIn(3) ? "a" : kColumns[Uniform(0, 3)];
        break;
      default:
        break;
    }
    return read;
  }

  // A version of "f" that the row has, if it has one.
  std::optional<std::pair<std::string, int64_t>> PickVersion(const TableRow& row) {
    if (row.f.empty()) return std::nullopt;
    auto column = row.f.begin();
    std::advance(column, Uniform<size_t>(0, row.f.size() - 1));
    auto version = column->second.begin();
    std::advance(version, Uniform<size_t>(0, column->second.size() - 1));
    return std::pair{column->first, version->first};
  }

  Mutation MakePut(std::string key = {}) {
    Mutation put{.kind = Mutation::kPut, .key = key.empty() ? PickKey() : std::move(key)};
    for (int n = Uniform(1, 3); n > 0; --n) {
      const size_t length = OneIn(10) ? Uniform<size_t>(1000, 20000) : Uniform<size_t>(1, 100);
      put.puts.emplace_back(kColumns[Uniform(0, 3)], ++time_, Bytes(length));
    }
    return put;
  }

  Mutation MakeCounter(Mutation::Kind kind, std::string key = {}) {
    Mutation counter{.kind = kind, .key = key.empty() ? PickKey() : std::move(key)};
    if (kind == Mutation::kIncrement) {
      counter.column = OneIn(4) ? "m" : "n";
      counter.amount = Uniform<int64_t>(-5, 1000);
    } else {
      counter.column = "a";
      counter.bytes = Bytes(Uniform<size_t>(1, 20));
    }
    return counter;
  }

  // A mutation of a row; with `bufferable` only the kinds that a put buffer takes.
  Mutation MakeMutation(bool bufferable, std::string key = {}) {
    if (key.empty()) key = PickKey();
    const int choice = Uniform(0, bufferable ? 9 : 13);
    if (choice < 5) return MakePut(key);
    if (choice >= 10) {
      return MakeCounter(choice < 12 ? Mutation::kIncrement : Mutation::kAppend, key);
    }
    Mutation del{.key = key};
    const auto version = PickVersion(model_.Row(key));
    if (choice == 5 || !version) {
      del.kind = OneIn(2) ? Mutation::kDeleteRow : Mutation::kDeleteFamily;
      del.time = time_;
    } else if (choice < 8) {
      del.kind = Mutation::kDeleteVersion;
      del.column = version->first;
      del.time = version->second;
    } else {
      del.kind = Mutation::kDeleteColumn;
      del.column = version->first;
      del.time = OneIn(2) ? version->second : time_;
    }
    return del;
  }

  std::vector<Mutation> MakeMutations(size_t count, bool bufferable) {
    std::vector<Mutation> mutations;
    for (const std::string& key : PickKeys(count)) {
      mutations.push_back(MakeMutation(bufferable, key));
    }
    return mutations;
  }

  // Sends the mutations, each of another row, all at once, and with `buffered` into the put
  // buffers and then flushes; then judges each by its callback.
  void Apply(std::vector<Mutation> mutations, bool buffered) {
    std::vector<std::unique_ptr<Sent>> sent;
    for (Mutation& mutation : mutations) {
      auto& one = *sent.emplace_back(std::make_unique<Sent>());
      one.callbacks = &run_.callbacks;
      one.completed = &completed_;
      one.before = model_.Row(mutation.key);
      one.after = mutation.After(one.before);
      one.mutation = std::move(mutation);
      if (const int err = MakeHandle(one, kTable); err != 0) {
        run_.Fail(Describe("making a " + one.mutation.ToString(), err));
        for (auto& made : sent) (void)vdb_mutation_destroy(made->handle);
        return;
      }
      // Increments and appends are never buffered, and refuse the setting.
      if (!one.mutation.IsCounter()) {
        if (const int err = vdb_mutation_set_bufferable(one.handle, buffered); err != 0) {
          run_.Fail(Describe("set bufferable", err));
        }
      }
    }
    const std::string what = std::to_string(sent.size()) + (buffered ? " buffered" : "") +
                             " mutations, the first a " + sent.front()->mutation.ToString();
    Timed timed(slot_, what);
    for (auto& one : sent) {
      ++run_.sends;
      if (const int err = vdb_mutation_send(client_, one->handle, MutationDone, one.get());
          err != 0) {
        return run_.Fail(Describe("send of a " + one->mutation.ToString(), err));
      }
    }
    if (buffered) {
      run_.buffered += sent.size();
      Flushed flushed{.callbacks = &run_.callbacks, .completed = &completed_};
      ++run_.sends;
      ++run_.flushes;
      if (const int err = vdb_client_flush(client_, FlushDone, &flushed); err != 0) {
        run_.Fail(Describe("flush", err));
      } else {
        flushed.completion.Wait();
        // Each mutation counts itself done before it calls back.
        if (flushed.completion.err != 0) run_.Fail(Describe("flush", flushed.completion.err));
        if (flushed.completion.completedBefore < sentBefore_ + sent.size()) {
          run_.Fail("a flush called back while " +
                    std::to_string(sentBefore_ + sent.size() - flushed.completion.completedBefore) +
                    " of the mutations sent before it had not: " + what);
        }
      }
    }
    for (auto& one : sent) {
      one->completion.Wait();
      Judge(*one);
    }
    sentBefore_ += sent.size();
    for (auto& one : sent) {
      if (one->completion.Calls() != 1) {
        run_.Fail("the callback of a " + one->mutation.ToString() + " ran " +
                  std::to_string(one->completion.Calls()) + " times");
      }
      if (const int err = vdb_mutation_destroy(one->handle); err != 0) {
        run_.Fail(Describe("mutation destroy", err));
      }
    }
  }

  // Sends a buffered put of a row of its own, beyond the worker's rows, which nothing else
  // touches, so that what its callback reports stays in the model to the end; and makes every put
  // that carries it answer that it stored its rows, and store none, until the faults end and take
  // every rule with them. The servers report a put's rows, in which the value begins with its tag
  // (in the clear: the planted run is not secure), so the put is known by what it carries rather
  // than by when it comes: a resend that reaches a server after another try was answered is
  // answered the same way, and no other put is.
  void PlantDroppedRow() {
    run_.plantedKey = KeyOf(index_, kRows);
    run_.plantedTag = "planted by seed " + std::to_string(run_.options.seed) + ":";
    run_.cluster.On(fs::PutProc)
        .Where([tag = run_.plantedTag](const fs::minicluster::ObservedCall& call) {
          return call.data.find(tag) != std::string::npos;
        })
        .Answer<fs::PutRequest, fs::PutResponse>(
            [answers = run_.plantedAnswers](const fs::PutRequest& request, fs::PutResponse& reply) {
              ++*answers;
              reply.set_status(0);
              for (int i = 0; i < request.compressedrows_size(); ++i) reply.add_row_status(0);
            });
    Mutation put{.kind = Mutation::kPut, .key = run_.plantedKey};
    put.puts.emplace_back(kColumns[0], ++time_, run_.plantedTag + Bytes(16));
    Apply({std::move(put)}, true);
  }

  void Judge(Sent& sent) {
    const Mutation& m = sent.mutation;
    Completion& done = sent.completion;
    if (m.key == run_.plantedKey) run_.plantedErr = done.err;
    if (done.err == 0) {
      model_.Set(m.key, sent.after);
      if (!done.wrong.empty()) run_.Fail("the result of a " + m.ToString() + ": " + done.wrong);
      // An increment or append hands back the new value.
      if (m.IsCounter()) {
        const auto value =
            done.rows.empty() ? std::nullopt : std::optional(done.rows.front().second.g);
        if (!value || !value->contains(m.column)) {
          run_.Fail("a " + m.ToString() + " handed back no value");
        } else if (value->at(m.column) != sent.after.g.at(m.column)) {
          const TableRow expected{.g = {{m.column, sent.after.g.at(m.column)}}};
          const TableRow stored = run_.Stored(m.key);
          run_.Fail("a " + m.ToString() + " handed back another value than the column's new " +
                    "one: " + Difference(expected, {.g = {{m.column, value->at(m.column)}}}) +
                    "; the servers hold " +
                    Difference(expected,
                               {.g = {{m.column, stored.g.contains(m.column) ? stored.g.at(m.column)
                                                                             : ""}}}));
        }
      }
      return;
    }
    run_.Refused(m.kind == Mutation::kPut         ? "put"
                 : m.kind >= Mutation::kIncrement ? "increment or append"
                                                  : "delete",
                 done.err);
    const TableRow stored = run_.Stored(m.key);
    if (stored == sent.after) {
      ++run_.lostSuccesses;
    } else if (stored != sent.before) {
      run_.Fail(Describe("a " + m.ToString(), done.err) +
                " and left the row neither as it was nor as it should be: " +
                Difference(sent.after, stored) + "; against the old one, " +
                Difference(sent.before, stored));
    }
    model_.Set(m.key, stored);
  }

  // A check-and-put of one of the worker's rows, whose condition holds about half the time.
  void Check() {
    CheckAndPut check{.key = PickKey(), .column = kColumns[Uniform(0, 3)]};
    const TableRow before = model_.Row(check.key);
    if (const auto found = before.f.find(check.column); found != before.f.end() && !OneIn(3)) {
      check.expected = found->second.rbegin()->second;
      if (OneIn(3)) check.expected->push_back('?');
    } else if (OneIn(2)) {
      check.expected = Bytes(Uniform<size_t>(1, 10));
    }
    check.deleteRow = OneIn(6);
    if (!check.deleteRow) {
      // One version of each column: the table client keeps one cell a column.
      std::set<std::string> columns;
      for (auto& put : MakePut(check.key).puts) {
        if (columns.insert(std::get<0>(put)).second) check.puts.push_back(std::move(put));
      }
      // A put of the column it checks, so that a check sent twice can tell.
      if (OneIn(2) && !columns.contains(check.column)) {
        std::get<0>(check.puts.front()) = check.column;
      }
    }
    const bool holds = check.Holds(before);
    const TableRow after = holds ? check.After(before) : before;
    bool executed = false;
    int err = 0;
    {
      Timed timed(slot_, check.ToString());
      err = run_.direct.Run(check, &executed);
    }
    ++run_.checks;
    const TableRow stored = run_.Stored(check.key);
    if (err == 0) {
      run_.checksApplied += executed;
      if (executed != holds) {
        run_.Fail("a " + check.ToString() + (executed ? " applied" : " was refused") +
                  " where its condition " + (holds ? "held" : "did not hold"));
      }
      if (const std::string difference = Difference(after, stored); !difference.empty()) {
        run_.Fail("a " + check.ToString() + " that reported " +
                  (executed ? "applying" : "being refused") +
                  " left the row otherwise: " + difference);
      }
      model_.Set(check.key, stored);
      return;
    }
    run_.Refused("check-and-put", err);
    // A reply that says the mutation was made counts, whatever its status.
    if (executed && stored != after) {
      run_.Fail(Describe("a " + check.ToString(), err) +
                " said that it applied, and the row is otherwise: " + Difference(after, stored));
    } else if (stored != before && stored != after) {
      run_.Fail(Describe("a " + check.ToString(), err) +
                " and left the row neither as it was nor as it should be: " +
                Difference(after, stored) + "; against the old one, " + Difference(before, stored));
    } else if (stored != before) {
      ++run_.lostSuccesses;
    }
    model_.Set(check.key, stored);
  }

  // A bulk load of fresh rows "w<index>/r<NN>/<load>" into the bulk-load table, which is split
  // between the rows so that a load may take several tablets.
  void Load() {
    const int load = ++loads_;
    std::vector<LoadedRow> rows;
    for (int row = 0; row < kLoadedRows; ++row) {
      if (!OneIn(3)) continue;
      char key[32];
      snprintf(key, sizeof(key), "w%d/r%02d/%05d", index_, row, load);
      const size_t length = OneIn(10) ? Uniform<size_t>(1000, 20000) : Uniform<size_t>(1, 100);
      rows.push_back({.key = key,
                      .column = kColumns[Uniform(0, 3)],
                      .value = Bytes(length),
                      .time = Uniform<int64_t>(1, 1000)});
    }
    if (rows.empty()) return;
    const std::string what =
        "bulk load of " + std::to_string(rows.size()) + " rows from " + rows.front().key;
    int err = 0;
    {
      Timed timed(slot_, what);
      err = run_.direct.Load(rows);
    }
    ++run_.loads;
    if (err != 0) {
      ++run_.loadsFailed;
      run_.Refused("bulk load", err);
    }
    for (const LoadedRow& row : rows) {
      const TableRow stored = run_.Stored(row.key, true);
      if (err == 0 || !stored.empty()) {
        if (const std::string difference = Difference(row.Row(), stored); !difference.empty()) {
          run_.Fail((err == 0 ? "a " + what : Describe("a " + what, err)) + " left " + row.key +
                    " otherwise: " + difference);
        }
      }
      if (!stored.empty()) loaded_.Set(row.key, row.Row());
    }
  }

  // Sets what the read asks for on a get, or on one row of a multi-row get.
  template <typename Family, typename Filter>
  int Ask(const TableRead& read, const std::string& filter, Family family, Filter setFilter) {
    int err = 0;
    if (!read.family.empty()) err = family(read.family);
    if (err == 0 && !filter.empty()) err = setFilter(filter);
    return err;
  }

  void Compare(const std::string& call, const std::string& key, const TableRow& actual,
               const TableRead& read) {
    const TableRow expected = model_.Read(key, read);
    if (const std::string difference = Difference(expected, actual); !difference.empty()) {
      run_.Fail(call + " of " + key + " through " + read.ToString() + ": " + difference);
    }
  }

  void Get(const std::string& key, const TableRead& read) {
    const std::string filter = read.FilterText();
    vdb_get_t get = nullptr;
    int err = vdb_get_create(B(key), key.size(), &get);
    if (err == 0) err = vdb_get_set_table(get, kTable, strlen(kTable));
    if (err == 0) err = vdb_get_set_num_versions(get, kVersions);
    if (err == 0) {
      err = Ask(
          read, filter,
          [&](const std::string& family) {
            return vdb_get_add_column(get, family.c_str(), family.size(), nullptr, 0);
          },
          [&](const std::string& text) {
            return vdb_get_set_filter(get, B(text), static_cast<int32_t>(text.size()));
          });
    }
    if (err != 0) {
      (void)vdb_get_destroy(get);
      return run_.Fail(Describe("making a get", err));
    }
    Reading done{.callbacks = &run_.callbacks};
    {
      Timed timed(slot_, "get " + key + " through " + read.ToString());
      ++run_.sends;
      err = vdb_get_send(client_, get, GetDone, &done);
      if (err == 0) done.completion.Wait();
    }
    if (err != 0) {
      run_.Fail(Describe("get send", err));
    } else if (done.completion.err != 0) {
      run_.Refused("get", done.completion.err);
    } else if (!done.completion.wrong.empty() || done.completion.rows.size() != 1) {
      run_.Fail("a get of " + key + " gave a result that does not read: " + done.completion.wrong);
    } else {
      if (done.completion.rows.front().first != key) {
        run_.Fail("a get of " + key + " gave the row " + done.completion.rows.front().first);
      }
      Compare("a get", key, done.completion.rows.front().second, read);
    }
    if (done.completion.Calls() != 1) run_.Fail("a get called back more than once");
    if (const int e = vdb_get_destroy(get); e != 0) run_.Fail(Describe("get destroy", e));
  }

  void MultiGet(const std::vector<std::string>& keys, const TableRead& read) {
    const std::string filter = read.FilterText();
    std::vector<const byte_t*> rows;
    std::vector<size_t> lengths;
    for (const std::string& key : keys) {
      rows.push_back(B(key));
      lengths.push_back(key.size());
    }
    vdb_multiget_t get = nullptr;
    int err =
        vdb_multiget_create(rows.data(), lengths.data(), static_cast<uint32_t>(keys.size()), &get);
    if (err == 0) err = vdb_multiget_set_table(get, kTable, strlen(kTable));
    for (uint32_t i = 0; err == 0 && i < keys.size(); ++i) {
      err = vdb_multiget_set_num_versions(get, i, kVersions);
      if (err == 0) {
        err = Ask(
            read, filter,
            [&](const std::string& family) {
              return vdb_multiget_add_column(get, i, family.c_str(), family.size(), nullptr, 0);
            },
            [&](const std::string& text) {
              return vdb_multiget_set_filter(get, i, B(text), static_cast<int32_t>(text.size()));
            });
      }
    }
    if (err != 0) {
      (void)vdb_multiget_destroy(get);
      return run_.Fail(Describe("making a multi-row get", err));
    }
    MultiRead done{.callbacks = &run_.callbacks, .rows = keys.size()};
    const std::string call = "multi-row get of " + std::to_string(keys.size()) + " rows from " +
                             keys.front() + " through " + read.ToString();
    {
      Timed timed(slot_, call);
      ++run_.sends;
      err = vdb_multiget_send(client_, get, MultiGetDone, &done);
      if (err == 0) done.completion.Wait();
    }
    const Completion& c = done.completion;
    if (err != 0) {
      run_.Fail(Describe("multi-row get send", err));
    } else if (c.err != 0) {
      run_.Refused("multi-row get", c.err);
    } else if (!c.wrong.empty() || c.rows.size() != keys.size()) {
      run_.Fail("a " + call + " gave " + std::to_string(c.rows.size()) +
                " results that do not all read: " + c.wrong);
    } else {
      for (size_t i = 0; i < keys.size(); ++i) {
        if (c.nulls[i]) {
          run_.Fail("a " + call + " gave no result for " + keys[i]);
        } else if (c.rows[i].first != keys[i]) {
          run_.Fail("a " + call + " gave the row " + c.rows[i].first + " in the place of " +
                    keys[i]);
        } else {
          Compare("a multi-row get", keys[i], c.rows[i].second, read);
        }
      }
    }
    if (const int e = vdb_multiget_destroy(get); e != 0) {
      run_.Fail(Describe("multi-row get destroy", e));
    }
  }

  // Scans the worker's rows, batch after batch, and compares what it finds with the model.
  void Scan(const TableRead& read) {
    const std::string filter = read.FilterText();
    const std::string start = "w" + std::to_string(index_) + "/";
    const std::string end = "w" + std::to_string(index_) + "0";
    vdb_scanner_t scanner = nullptr;
    int err = vdb_scanner_create(client_, &scanner);
    if (err == 0) err = vdb_scanner_set_table(scanner, kTable, strlen(kTable));
    if (err == 0) err = vdb_scanner_set_start_row(scanner, B(start), start.size());
    if (err == 0) err = vdb_scanner_set_end_row(scanner, B(end), end.size());
    if (err == 0) err = vdb_scanner_set_num_versions(scanner, kVersions);
    if (err == 0 && !read.family.empty()) {
      err = vdb_scanner_add_column(scanner, B(read.family), read.family.size(), nullptr, 0);
    }
    if (err == 0 && !filter.empty()) {
      err = vdb_scanner_set_filter(scanner, B(filter), static_cast<int32_t>(filter.size()));
    }
    if (err != 0) {
      run_.Fail(Describe("making a scanner", err));
      if (scanner != nullptr) DestroyScanner(scanner);
      return;
    }
    const std::string call = "scan of " + start + " through " + read.ToString();
    std::map<std::string, TableRow> found;
    std::string last;
    while (true) {
      Reading batch{.callbacks = &run_.callbacks};
      {
        Timed timed(slot_, call);
        ++run_.sends;
        err = vdb_scanner_next(scanner, BatchDone, &batch);
        if (err == 0) batch.completion.Wait();
      }
      const Completion& c = batch.completion;
      if (err != 0) {
        run_.Fail(Describe("scanner next", err));
        break;
      }
      if (c.err != 0) {
        run_.Refused("scan", c.err);
        break;
      }
      if (!c.wrong.empty()) run_.Fail("a " + call + " gave a row that does not read: " + c.wrong);
      if (c.rows.empty()) {
        ++run_.scanned;
        const TableRow none;
        for (const std::string& key : keys_) {
          const auto at = found.find(key);
          Compare("a scan", key, at != found.end() ? at->second : none, read);
        }
        break;
      }
      for (const auto& [key, row] : c.rows) {
        if (key <= last) run_.Fail("a " + call + " gave " + key + " after " + last);
        // A row that holds none of the families that the scan asks for may come back without
        // cells: the servers do not drop it unless a filter does.
        if (std::ranges::find(keys_, key) == keys_.end()) {
          run_.Fail("a " + call + " gave " + key + ", outside its range");
        }
        last = key;
        found[key] = row;
      }
    }
    DestroyScanner(scanner);
  }

  void DestroyScanner(vdb_scanner_t scanner) {
    Reading gone{.callbacks = &run_.callbacks};
    Timed timed(slot_, "scanner destroy");
    ++run_.sends;
    if (const int err = vdb_scanner_destroy(scanner, ScannerGone, &gone); err != 0) {
      return run_.Fail(Describe("scanner destroy", err));
    }
    gone.completion.Wait();
  }

  TableRun& run_;
  const int index_;
  vdb_connection_t connection_;
  vdb_client_t client_ = nullptr;
  std::mt19937_64 random_;
  Slot slot_;
  std::vector<std::string> keys_;
  TableModel model_;
  TableModel loaded_;  // The bulk-loaded rows that the servers took.
  int loads_ = 0;
  int64_t time_ = 0;  // The last version that a put of "f" wrote.
  // Mutations sent, and those that have called back, which a flush must have waited for.
  uint64_t sentBefore_ = 0;
  std::atomic<uint64_t> completed_ = 0;
};

// What became of the planted row, for the summary. Where the plant did not take, so that the run
// cannot show the loss, that is a failure of its own that says why.
std::string JudgePlant(TableRun& run) {
  if (run.plantedKey.empty()) {
    run.Fail("no row was planted");
    return "no row was planted";
  }
  const uint64_t answers = run.plantedAnswers->load();
  std::string fate = "the planted row " + run.plantedKey + " had " + std::to_string(answers) +
                     " tries of its put answered as stored; its callback ";
  if (!run.plantedErr) {
    fate += "never ran";
  } else if (*run.plantedErr != 0) {
    fate += "reported " + ErrorName(*run.plantedErr);
  } else {
    fate += "reported it stored";
  }
  if (answers == 0) {
    run.Fail("no put of the planted row reached the servers: " + fate);
  } else if (run.plantedErr.value_or(EIO) != 0) {
    run.Fail("the planted row's callback did not report it stored: " + fate);
  }
  return fate;
}

}  // namespace

SoakResult RunTableSoak(const SoakOptions& options) {
  fs::MiniCluster cluster({.zivus = 2, .secure = options.secure});
  SoakResult result;
  // A secure run's table asks for wire security as a real one does, through the attributes that
  // it inherits from its directory, so that a client that sends plain rows learns to seal them.
  fs::SetattrMsg secured;
  if (options.secure) secured.set_wiresecurityenabled(true);
  cluster.MakeDir("/soak", secured);
  std::vector<std::string> splitKeys;
  std::vector<std::string> initial;
  for (int worker = 0; worker < options.workers; ++worker) {
    if (worker > 0) initial.push_back("w" + std::to_string(worker) + "/");
    for (int row = 4; row < kRows; row += 4) splitKeys.push_back(KeyOf(worker, row));
    splitKeys.push_back("w" + std::to_string(worker) + "/");
  }
  const fs::FidMsg table =
      cluster.CreateTable(kTable, {.families = {{1, "f"}, {2, "g"}}, .splitKeys = initial})
          .front()
          .table();
  std::vector<std::string> bulkSplits = initial;
  for (int worker = 0; worker < options.workers; ++worker) {
    for (const int row : {kLoadedRows / 3, 2 * kLoadedRows / 3}) {
      bulkSplits.push_back(KeyOf(worker, row));
    }
  }
  std::ranges::sort(bulkSplits);
  const fs::FidMsg bulkTable =
      cluster.CreateTable(kBulkTable, {.families = {{1, "f"}}, .splitKeys = bulkSplits})
          .front()
          .table();
  DirectTables direct(cluster, kTable, kBulkTable);
  TableRun run(options, cluster, table, bulkTable, direct);

  constexpr char kOther[] = "daemon";
  if (!options.secure) AllowImpersonation();
  vdb_connection_t connections[2] = {};
  for (int i = 0; i < 2; ++i) {
    if (const int err =
            vdb_connection_create(nullptr, nullptr, &connections[i], i == 0 ? nullptr : kOther);
        err != 0) {
      result.failures.push_back(Describe("connect", err));
      return result;
    }
  }
  std::vector<std::unique_ptr<TableWorker>> workers;
  std::vector<Slot*> slots;
  for (int i = 0; i < options.workers; ++i) {
    workers.push_back(std::make_unique<TableWorker>(run, i, connections[i % 2]));
    slots.push_back(&workers.back()->slot());
  }
  Clock::time_point until;
  Clock::time_point worked;
  uint64_t faults = 0;
  std::string faultSummary;
  std::string planted;
  {
    Watchdog watchdog(run, slots);
    for (auto& worker : workers) worker->Begin();
    const Holdings start = Count();

    Chaos chaos(cluster, {.seed = options.seed,
                          .table = table,
                          .splitKeys = splitKeys,
                          .damageTables = options.secure,
                          .record = options.record,
                          .replay = options.replay});
    chaos.Start();
    until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(options.seconds));
    std::vector<std::thread> threads;
    if (!run.failed()) {
      for (auto& worker : workers) {
        threads.emplace_back([&worker, until] { worker->Work(until); });
      }
    }
    std::this_thread::sleep_until(until);
    // The calls that are still under way must end soon, now that the cluster is healthy.
    chaos.Stop();
    watchdog.Healthy();
    for (std::thread& thread : threads) thread.join();
    worked = Clock::now();
    faults = chaos.total();
    faultSummary = chaos.Summary();

    run.healthy = true;
    if (!run.failed()) {
      for (auto& worker : workers) worker->Verify();
    }
    if (options.plantDroppedRow) planted = JudgePlant(run);
    if (!run.failed()) {
      if (const std::string leak = Returned(start); !leak.empty()) run.Fail(leak);
    }
    for (auto& worker : workers) worker->End();
  }
  for (vdb_connection_t connection : connections) {
    if (const int err = vdb_connection_destroy(connection); err != 0) {
      run.Fail(Describe("connection destroy", err));
    }
  }
  if (run.sends != run.callbacks) {
    run.Fail(std::to_string(run.sends.load()) + " sends had " + std::to_string(run.callbacks) +
             " callbacks");
  }
  std::pair<Clock::duration, std::string> longest;
  for (Slot* slot : slots) longest = std::max(longest, slot->Longest());
  result.operations = run.operations;
  result.faults = faults;
  result.summary =
      std::to_string(result.operations) + " operations (" + std::to_string(run.buffered.load()) +
      " buffered mutations in " + std::to_string(run.flushes.load()) + " flushes, " +
      std::to_string(run.scanned.load()) + " whole scans, " + std::to_string(run.checks.load()) +
      " check-and-puts of which " + std::to_string(run.checksApplied.load()) + " applied, " +
      std::to_string(run.loads.load()) + " bulk loads of which " +
      std::to_string(run.loadsFailed.load()) + " failed), " + faultSummary +
      "; failed calls:" + run.Refusals() + "; " + std::to_string(run.lostSuccesses.load()) +
      " failed but happened; work ended " + Seconds(worked - until) +
      " s late, the longest call took " + Seconds(longest.first) + " s (" + longest.second + ")" +
      (planted.empty() ? "" : "; " + planted);
  result.failures = run.failures();
  return result;
}

}  // namespace vekt::soak
