// A seeded mix of the table operations, with the stand-in splitting and moving tablets in between,
// against SQLite as the model: after every step the library's answers equal the model's.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/arena.h"
#include "base/byte_order.h"
#include "table/filter/filter_serializer.h"
#include "table/ops/get_calls.h"
#include "table/ops/gets.h"
#include "table/ops/puts.h"
#include "table/ops/row_ops.h"
#include "table/ops/scans.h"
#include "table/putbuf/client_put_buffers.h"
#include "table/request/get.h"
#include "table/request/scan.h"
#include "table/result/cell.h"
#include "table/result/result.h"
#include "table/scan/scanner.h"
#include "tests/support/manual_clock.h"
#include "tests/table/ops/ops_rig.h"

namespace vekt::fs {
namespace {

using Row = std::map<std::string, std::string>;  // Column to newest value.

// The model: one SQL row per cell.
class Model {
 public:
  // The database lives in memory, so each model starts empty. The primary key on (k, c) is what
  // limits a cell to one value.
  Model() {
    EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    Exec("CREATE TABLE cells (k BLOB, c BLOB, v BLOB, PRIMARY KEY (k, c))");
  }
  ~Model() { sqlite3_close(db_); }

  // A second Set of the same key and column replaces the first through the primary key: after "aa"
  // and then "b" for k5/a, only "b" is left. No older versions are kept.
  void Set(const std::string& key, const std::string& column, const std::string& value) {
    Run("INSERT OR REPLACE INTO cells VALUES (?1, ?2, ?3)", {key, column, value});
  }
  void DeleteRow(const std::string& key) { Run("DELETE FROM cells WHERE k = ?1", {key}); }
  // A row enters the map only through one of its cells, so a deleted or never written row has no
  // entry at all, not an empty one.
  std::map<std::string, Row> All() {
    std::map<std::string, Row> rows;
    Run("SELECT k, c, v FROM cells", {},
        [&](sqlite3_stmt* s) { rows[Text(s, 0)][Text(s, 1)] = Text(s, 2); });
    return rows;
  }
  Row Get(const std::string& key) {
    Row row;
    Run("SELECT c, v FROM cells WHERE k = ?1", {key},
        [&](sqlite3_stmt* s) { row[Text(s, 0)] = Text(s, 1); });
    return row;
  }
  // An absent cell is nullopt, which the conditional put, the append and the increment each treat
  // in their own way.
  std::optional<std::string> Cell(const std::string& key, const std::string& column) {
    std::optional<std::string> value;
    Run("SELECT v FROM cells WHERE k = ?1 AND c = ?2", {key, column},
        [&](sqlite3_stmt* s) { value = Text(s, 0); });
    return value;
  }

 private:
  // The length comes from SQLite, not from a terminator, because counters are stored as raw bytes
  // that may contain zeros.
  static std::string Text(sqlite3_stmt* s, int column) {
    return {static_cast<const char*>(sqlite3_column_blob(s, column)),
            static_cast<size_t>(sqlite3_column_bytes(s, column))};
  }
  void Exec(const char* sql) { EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), 0); }
  // Results go out through `each`, since ASSERT_EQ needs a function that returns void. `each` must
  // copy what it wants from the statement, as the next step invalidates the column's bytes.
  void Run(const char* sql, const std::vector<std::string>& args,
           const std::function<void(sqlite3_stmt*)>& each = {}) {
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, sql, -1, &s, nullptr), SQLITE_OK);
    for (size_t i = 0; i < args.size(); ++i) {
      // SQLite numbers its parameters from 1, hence i + 1. Everything is bound as a blob, because
      // SQLite never finds a blob equal to a text. SQLITE_TRANSIENT makes it take its own copy of
      // the bytes.
      sqlite3_bind_blob(s, static_cast<int>(i) + 1, args[i].data(),
                        static_cast<int>(args[i].size()), SQLITE_TRANSIENT);
    }
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      if (each) each(s);
    }
    // The loop also ends on an error; only SQLITE_DONE says that the statement ran to its end.
    EXPECT_EQ(rc, SQLITE_DONE);
    sqlite3_finalize(s);
  }

  sqlite3* db_ = nullptr;
};

// An increment of the single column n in family 1. The request carries only the delta; the new
// total comes back in the reply and lands in `value`.
class Counter final : public ApiCommonIncrement {
 public:
  // ref_ is built from the member key_, not from the argument, so key_ must stay declared before
  // it: members are initialized in the order of their declaration.
  Counter(const std::string& key, int64_t delta) : key_(key), ref_(key_), delta_(delta) {}
  void encodeRowConstraintMsg(RowConstraint* rc, bool, bool) override {
    Qualifier* q = rc->add_qualifiers();
    q->set_family(1);
    q->add_qualifiers("n");
  }
  int getNumColumns() override { return 1; }
  void encodeIncDeltas(IncrementRequest* request) override { request->add_amount(delta_); }
  StringRef* getKey() override { return &ref_; }
  void releaseKey(StringRef*) override {}
  // One column was asked for, so any other number of cells is an error and leaves `value` as it
  // was. Otherwise the cell's own status becomes the result.
  int processResponse(const IncrementResponse& reply) override {
    if (reply.cells_size() != 1) return EINVAL;
    value = reply.cells(0).newvalue();
    return reply.cells(0).status();
  }
  int64_t value = 0;

 private:
  std::string key_;
  StringRef ref_;
  int64_t delta_;
};

// A counter as the table stores it, eight bytes with the lowest first: 258 becomes 02 01 and six
// zeros. The model needs these exact bytes, since later reads compare column n like any other.
std::string Counted(int64_t value) {
  std::string bytes(sizeof(value), '\0');
  StoreLittleEndian(bytes.data(), value);
  return bytes;
}

// A get without a result gives an empty row, which is also what Model::Get answers for a key
// without cells, so the two compare equal.
Row RowOf(const VektCGet& get) {
  Row row;
  const VektCResult* result = get.getResult();
  if (result == nullptr) return row;
  for (int f = 0; f < result->getNumFam(); ++f) {
    for (uint32_t c = 0; c < result->getCFCellCount(f); ++c) {
      const VektCKeyValue* kv = result->getKeyValue(f, c);
      row[std::string(reinterpret_cast<const char*>(kv->getQualifier()), kv->getQualLength())] =
          std::string(reinterpret_cast<const char*>(kv->getValue()), kv->getValLength());
    }
  }
  return row;
}

TEST(OpsModel, EveryAnswerEqualsTheModelsWhileTabletsSplitAndMove) {
  // Every failure names its seed, and so does the output of a run that crashes or hangs; the
  // same VEKT_TEST_SEED repeats the run's operations.
  const char* given = getenv("VEKT_TEST_SEED");
  const uint64_t seed = given != nullptr ? strtoull(given, nullptr, 10) : std::random_device()();
  printf("VEKT_TEST_SEED=%llu\n", static_cast<unsigned long long>(seed));
  fflush(stdout);
  SCOPED_TRACE("VEKT_TEST_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // Time stands still, and every back-off is skipped: the operations' own and those of the put
  // buffers' flushers when a split moves their rows.
  ManualClock clock;
  clock.SkipSleeps();
  // Buffered puts outlive the client, whose put buffers complete them, on the flushers; a row the
  // buffers failed to store is a write lost, which only its completion tells.
  std::vector<std::unique_ptr<RowPut>> pending;
  // The flushers' threads raise this count while the test runs, hence the atomic. Like `pending`,
  // it is declared before the rig and so destroyed after it, which keeps it valid for late
  // completions.
  std::atomic<int> bufferedFailed = 0;
  const VektCPut::Callback completed = [](int status, void* failed) {
    if (status != 0) ++*static_cast<std::atomic<int>*>(failed);
  };
  OpsRig rig;
  ClientPutBuffers& buffers = rig.client->putBuffers();
  Model model;
  // Yields 0 to n - 1, so n must be positive. Each call takes one draw from the generator: adding
  // or removing a call changes every later operation of a given seed.
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  // Only forty keys, k0 to k39, so that operations keep meeting on the same rows.
  const auto key = [&] { return "k" + std::to_string(pick(40)); };
  // One letter repeated 1 to 12 times, so never empty.
  const auto value = [&] { return std::string(1 + pick(12), static_cast<char>('a' + pick(26))); };
  const char* columns[] = {"a", "b", "c"};
  int moves = 0;

  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // The ranges below are weights out of 110: 25 puts, 10 conditional puts, 5 deletes, 10
    // appends, 10 increments, 30 reads, 7 splits, 3 merges and 10 buffered puts, half of these
    // with a scan.
    const int what = pick(110);
    if (what >= 100) {  // Buffered puts, seen by whatever reads their rows next.
      std::vector<ApiCommonPut*> rows;
      for (int i = 0, n = 1 + pick(4); i < n; ++i) {
        const std::string k = key();
        pending.push_back(std::make_unique<RowPut>(k, TYPE_PUT_ROW_BUFFERED));
        const std::string v = value();
        pending.back()->Cell("a", v, kLatestTimeStamp);
        pending.back()->put.setCallBackMethod(completed);
        pending.back()->put.setCallBackParam(&bufferedFailed);
        rows.push_back(&pending.back()->Ready());
        // The model counts the put as done at once. If a key comes up twice in one batch, the
        // later value must win in the table too.
        model.Set(k, "a", v);
      }
      ASSERT_EQ(apiCommonPutOrDelete(rows, rig.table, buffers, false, false, false), 0);
      if (what >= 105) {  // And a scan of the whole table.
        VektCScan scan;
        std::unique_ptr<Scanner> scanner(apiCommonGetScanner(&scan, rig.table));
        ASSERT_NE(scanner, nullptr);
        std::map<std::string, Row> seen;
        while (true) {
          std::vector<std::unique_ptr<VektCResult>> owned;
          std::vector<ApiCommonResult*> batch;
          // Each call gets seven fresh results and fills the first `got` of them; zero ends the
          // scan. Forty rows thus take at least six calls and a last one that finds nothing.
          for (int i = 0; i < 7; ++i) {
            owned.push_back(
                std::make_unique<VektCResult>(nullptr, 0, nullptr, 0, nullptr, 0, 0, true, false));
            batch.push_back(owned.back().get());
          }
          int got = 0;
          ASSERT_EQ(apiCommonScanNext(batch, rig.table, *scanner, &got), 0);
          if (got == 0) break;
          for (int i = 0; i < got; ++i) {
            const uint8_t* rowKey = nullptr;
            size_t len = 0;
            owned[i]->getKey(&rowKey, &len);
            // The entry is made before any cell is read, so a row returned without cells would
            // show up as a difference from the model.
            Row& row = seen[std::string(reinterpret_cast<const char*>(rowKey), len)];
            for (uint32_t c = 0; c < owned[i]->getCellCount(); ++c) {
              VektCCell cell(false);
              ASSERT_EQ(owned[i]->getCellAt(c, &cell), 0);
              row[std::string(reinterpret_cast<const char*>(cell.qualifier()), cell.qualLen())] =
                  std::string(reinterpret_cast<const char*>(cell.value()), cell.valLen());
            }
          }
        }
        EXPECT_EQ(seen, model.All());
        scanner->Close();
      }
      // Without this, values from 100 up would fall through to the last branch and merge tablets.
      continue;
    }
    if (what < 25) {  // A put of one to three cells, unconditional.
      const std::string k = key();
      RowPut p(k, TYPE_PUT_ROW_ASYNC);
      std::map<std::string, std::string> cells;
      // The same column may be picked more than once; the map keeps its last value, so the put
      // never holds two cells for one column.
      for (int i = 0, n = 1 + pick(3); i < n; ++i) cells[columns[pick(3)]] = value();
      for (const auto& [c, v] : cells) p.Cell(c, v, kLatestTimeStamp);
      const StringRef ref(k);
      ASSERT_EQ(apiCommonCheckAndPutOrDeleteRPC(&p.Ready(), rig.table, true, &ref, 1, nullptr,
                                                nullptr, false),
                0);
      ASSERT_TRUE(p.put.getStatus());
      for (const auto& [c, v] : cells) model.Set(k, c, v);
    } else if (what < 35) {  // A conditional put on column a.
      const std::string k = key();
      const std::optional<std::string> now = model.Cell(k, "a");
      // If column a exists, about half the cases expect its current value; the rest expect a
      // random one, which mostly fails.
      const std::string expected = now && pick(2) ? *now : value();
      const std::string v = value();
      RowPut p(k, TYPE_PUT_ROW_ASYNC);
      p.Cell("c", v, kLatestTimeStamp);
      const StringRef ref(k);
      const StringRef column("a");
      const StringRef wanted(expected);
      ASSERT_EQ(apiCommonCheckAndPutOrDeleteRPC(&p.Ready(), rig.table, true, &ref, 1, &column,
                                                &wanted, true),
                0);
      // Computed, not taken from the choice above, because a random value may happen to match. An
      // absent cell equals no value, so the condition then fails.
      const bool holds = now == expected;
      // A condition that does not hold is no error: the call still returns 0, and only the put's
      // status tells.
      ASSERT_EQ(p.put.getStatus(), holds);
      if (holds) model.Set(k, "c", v);
    } else if (what < 40) {  // A delete of the whole row.
      const std::string k = key();
      RowPut p(k, TYPE_DELETE_ROW);
      const StringRef ref(k);
      // The key may have no row at this point; deleting it must succeed all the same.
      ASSERT_EQ(apiCommonCheckAndPutOrDeleteRPC(&p.Ready(), rig.table, true, &ref, 1, nullptr,
                                                nullptr, false),
                0);
      model.DeleteRow(k);
    } else if (what < 50) {  // An append to column b.
      const std::string k = key();
      const std::string v = value();
      RowPut p(k, TYPE_PUT_ROW);
      p.Cell("b", v, kLatestTimeStamp);
      ASSERT_EQ(apiCommonAppend(&p.Ready(), rig.table, true, true), 0);
      // An absent column counts as empty: "cc" appended to nothing gives "cc", and "a" after that
      // "cca". The returned cell must hold this whole value, not just the appended part.
      const std::string after = model.Cell(k, "b").value_or("") + v;
      model.Set(k, "b", after);
      ASSERT_NE(p.put.getResult(), nullptr);
      const VektCKeyValue* kv = p.put.getResult()->getKeyValue(0, 0);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(kv->getValue()), kv->getValLength()),
                after);
    } else if (what < 60) {  // An increment of counter n.
      const std::string k = key();
      const int64_t delta = pick(1000) - 500;
      Counter counter(k, delta);
      ASSERT_EQ(apiCommonIncrement(&counter, rig.table, true), 0);
      const std::optional<std::string> was = model.Cell(k, "n");
      // An absent counter starts at 0: a delta of -20 gives -20, then 100 gives 80. Loading eight
      // bytes is sound because only this branch writes column n, through Counted.
      const int64_t after = (was ? LoadLittleEndian<int64_t>(was->data()) : 0) + delta;
      EXPECT_EQ(counter.value, after);
      model.Set(k, "n", Counted(after));
    } else if (what < 90) {  // Reads of up to 30 keys, batched or across tablets.
      std::vector<std::string> keys;
      // Keys may repeat within one list, and each get must still receive its full answer.
      for (int i = 0, n = 1 + pick(30); i < n; ++i) keys.push_back(key());
      std::vector<std::unique_ptr<VektCGet>> gets;
      std::vector<ApiCommonGet*> list;
      for (const std::string& k : keys) {
        gets.push_back(std::make_unique<VektCGet>());
        gets.back()->setRow(reinterpret_cast<const uint8_t*>(k.data()), k.size());
        list.push_back(gets.back().get());
      }
      const bool multi = pick(2) == 0;
      ASSERT_EQ(multi ? apiCommonMultiTabletGet(list, true, rig.table, nullptr)
                      : apiCommonGet(list, true, rig.table, nullptr, false, true),
                0)
          << (multi ? "multi-tablet" : "batched");
      for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(RowOf(*gets[i]), model.Get(keys[i])) << keys[i] << (multi ? " multi" : "");
      }
      // The chain hangs on the first get, so it is fetched before the gets are destroyed. The
      // arenas go last, after the gets and the comparisons that read their results.
      Arena* chain = list.front()->getAllocator();
      gets.clear();
      apiCommonFreeArenas(chain);
    } else if (what < 97) {  // The stand-in splits a tablet, the upper half moving.
      const auto tablets = rig.cluster.Tablets(rig.tableFid());
      if (tablets.size() < 8) {
        const std::string at = "k" + std::to_string(pick(40));
        const auto& tablet = rig.TabletOf(at);
        // A split at a tablet's own start key would leave its lower half without any keys.
        if (tablet.startkey() != at) {
          rig.cluster.Split(tablet.fid(), at);
          ++moves;
        }
      }
    } else {  // Or merges two.
      const auto tablets = rig.cluster.Tablets(rig.tableFid());
      if (tablets.size() > 1) {
        // The last tablet is left out of the choice: with three, the index is 0 or 1. The check
        // above also keeps pick from dividing by zero.
        rig.cluster.Merge(tablets[pick(static_cast<int>(tablets.size()) - 1)].fid());
        ++moves;
      }
    }
  }
  // The flush comes before the count is read, or failures of puts still buffered would go
  // unnoticed.
  ASSERT_EQ(rig.state.FlushPutBuffers(), 0);
  EXPECT_EQ(bufferedFailed.load(), 0);
  // Guards the test itself: about 36 of the 400 steps try to split or merge, and a run with hardly
  // any would prove little.
  EXPECT_GT(moves, 5);
  // The client followed its rows: it looked tablets up again as they moved.
  EXPECT_GT(rig.cluster.Count(TabletLookupProc), 5u);
}

}  // namespace
}  // namespace vekt::fs
