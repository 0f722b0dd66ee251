// Results kept past everything that made them: the get, multi-row get, scanner or mutation is
// destroyed, then the client, and only then are the results read. Whatever a result hands out must
// still be the row it was read as; under the address sanitizer a cell left pointing into a freed
// reply, scan block, schema or request fails here.
#include <gmock/gmock.h>
#include <vekt/table.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/api/table/request_rig.h"

namespace vekt::fs {
namespace {

using testing::ElementsAre;

std::string Text(const void* bytes, size_t len) {
  return std::string(static_cast<const char*>(bytes), len);
}

std::string Long(int64_t n) { return std::string(reinterpret_cast<const char*>(&n), 8); }

// Everything a result hands out, read through each kind of cell call, and the result destroyed.
struct Seen {
  std::string key, table, nameSpace;
  std::vector<CellTuple> cells;    // All cells at once.
  std::vector<CellTuple> byIndex;  // One at a time by position.
  std::vector<std::string> rows;   // The row of each cell.
};

Seen ReadAndDestroy(hb_result_t result) {
  Seen read;
  const byte_t* key = nullptr;
  size_t keyLen = 0;
  EXPECT_EQ(vdb_result_get_key(result, &key, &keyLen), 0);
  read.key = Text(key, keyLen);
  const char* name = nullptr;
  size_t nameLen = 0;
  EXPECT_EQ(vdb_result_get_table(result, &name, &nameLen), 0);
  read.table = Text(name, nameLen);
  EXPECT_EQ(vdb_result_get_namespace(result, &name, &nameLen), 0);
  read.nameSpace = Text(name, nameLen);
  auto tuple = [](const hb_cell_t& c) {
    return CellTuple{Text(c.family, c.family_len), Text(c.qualifier, c.qualifier_len),
                     Text(c.value, c.value_len), c.ts};
  };
  const hb_cell_t** all = nullptr;
  size_t count = 0;
  EXPECT_EQ(vdb_result_get_cells(result, &all, &count), 0);
  for (size_t i = 0; i < count; ++i) {
    read.cells.push_back(tuple(*all[i]));
    read.rows.push_back(Text(all[i]->row, all[i]->row_len));
    const hb_cell_t* one = nullptr;
    EXPECT_EQ(vdb_result_get_cell_at(result, i, &one), 0);
    if (one != nullptr) read.byIndex.push_back(tuple(*one));
  }
  EXPECT_EQ(vdb_result_destroy(result), 0);
  return read;
}

// Callbacks that keep what they are given; nothing is read inside them.
void KeepGet(int32_t err, hb_client_t, hb_get_t, hb_result_t result, void* extra) {
  EXPECT_EQ(err, 0);
  static_cast<std::promise<hb_result_t>*>(extra)->set_value(result);
}
void KeepMultiGet(int32_t err, hb_client_t, hb_multiget_t get, hb_result_t* results, void* extra) {
  EXPECT_EQ(err, 0);
  std::vector<hb_result_t> kept;
  if (results != nullptr) kept.assign(results, results + vdb_multiget_get_batch_size(get));
  static_cast<std::promise<std::vector<hb_result_t>>*>(extra)->set_value(kept);
}
void KeepMutation(int32_t err, hb_client_t, hb_mutation_t, hb_result_t result, void* extra) {
  EXPECT_EQ(err, 0);
  static_cast<std::promise<hb_result_t>*>(extra)->set_value(result);
}
void KeepBatch(int32_t err, hb_scanner_t, hb_result_t* results, size_t n, void* extra) {
  EXPECT_EQ(err, 0);
  static_cast<std::promise<std::vector<hb_result_t>>*>(extra)->set_value(
      std::vector<hb_result_t>(results, results + n));
}
void ScannerGone(int32_t err, hb_scanner_t, void* extra) {
  static_cast<std::promise<int32_t>*>(extra)->set_value(err);
}

class ResultLifetimes : public Requests {
 protected:
  void SetUp() override {
    Requests::SetUp();
    for (const char* key : {"a", "b"}) Store(key);
    Flush();
  }
  // The cells that Stored(key) lists.
  void Store(const char* key) {
    vdb_put_t put = Put(key);
    for (int64_t ts : {10, 20}) {
      values_.push_back(std::string(key) + "-value-" + std::to_string(ts));
      ASSERT_EQ(vdb_put_add_ts_column(put, B("cf"), 2, B("q"), 1, B(values_.back()),
                                      values_.back().size(), ts),
                0);
    }
    values_.push_back(std::string(key) + "-other");
    ASSERT_EQ(vdb_put_add_ts_column(put, B("cf2"), 3, B("r"), 1, B(values_.back()),
                                    values_.back().size(), 5),
              0);
    ASSERT_EQ(Apply(put).err, 0);
  }
  // The client goes before any result is read: nothing of it may be what a result points at.
  void DestroyClient() {
    std::promise<Called> done;
    ASSERT_EQ(vdb_client_destroy(client, Fulfil, &done), 0);
    EXPECT_EQ(done.get_future().get().err, 0);
    client = nullptr;
  }
  std::vector<CellTuple> Stored(const std::string& key) {
    return {{"cf", "q", key + "-value-20", 20},
            {"cf", "q", key + "-value-10", 10},
            {"cf2", "r", key + "-other", 5}};
  }

  std::deque<std::string> values_;
  static constexpr char kNameSpace[] = "ns";
};

TEST_F(ResultLifetimes, GetsAndMultiGetsOutliveTheirRequestAndClient) {
  const std::string key = "a";
  vdb_get_t get = nullptr;
  ASSERT_EQ(vdb_get_create(B(key), key.size(), &get), 0);
  ASSERT_EQ(vdb_get_set_table(get, kTable, 2), 0);
  ASSERT_EQ(vdb_get_set_namespace(get, kNameSpace, 2), 0);
  ASSERT_EQ(vdb_get_set_num_versions(get, 5), 0);
  std::promise<hb_result_t> single;
  ASSERT_EQ(vdb_get_send(client, get, KeepGet, &single), 0);
  hb_result_t result = single.get_future().get();
  ASSERT_NE(result, nullptr);
  ASSERT_EQ(vdb_get_destroy(get), 0);

  const byte_t* keys[] = {B("b"), B("a")};
  const size_t lens[] = {1, 1};
  vdb_multiget_t multi = nullptr;
  ASSERT_EQ(vdb_multiget_create(keys, lens, 2, &multi), 0);
  ASSERT_EQ(vdb_multiget_set_table(multi, kTable, 2), 0);
  for (uint32_t i = 0; i < 2; ++i) ASSERT_EQ(vdb_multiget_set_num_versions(multi, i, 5), 0);
  std::promise<std::vector<hb_result_t>> several;
  ASSERT_EQ(vdb_multiget_send(client, multi, KeepMultiGet, &several), 0);
  const std::vector<hb_result_t> rows = several.get_future().get();
  ASSERT_EQ(vdb_multiget_destroy(multi), 0);
  DestroyClient();

  const Seen one = ReadAndDestroy(result);
  EXPECT_EQ(one.key, "a");
  EXPECT_EQ(one.table, kTable);
  EXPECT_EQ(one.nameSpace, kNameSpace);
  EXPECT_EQ(one.cells, Stored("a"));
  EXPECT_EQ(one.byIndex, one.cells);
  EXPECT_THAT(one.rows, ElementsAre("a", "a", "a"));
  ASSERT_EQ(rows.size(), 2u);
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_NE(rows[i], nullptr);
    const std::string want = i == 0 ? "b" : "a";
    const Seen r = ReadAndDestroy(rows[i]);
    EXPECT_EQ(r.key, want);
    EXPECT_EQ(r.cells, Stored(want));
    EXPECT_EQ(r.byIndex, r.cells);
  }
}

TEST_F(ResultLifetimes, ScannedRowsOutliveTheirScannerAndClient) {
  vdb_scanner_t scanner = nullptr;
  ASSERT_EQ(vdb_scanner_create(client, &scanner), 0);
  ASSERT_EQ(vdb_scanner_set_table(scanner, kTable, 2), 0);
  ASSERT_EQ(vdb_scanner_set_num_versions(scanner, 5), 0);
  std::promise<std::vector<hb_result_t>> batch;
  ASSERT_EQ(vdb_scanner_next(scanner, KeepBatch, &batch), 0);
  const std::vector<hb_result_t> rows = batch.get_future().get();
  std::promise<int32_t> gone;
  ASSERT_EQ(vdb_scanner_destroy(scanner, ScannerGone, &gone), 0);
  EXPECT_EQ(gone.get_future().get(), 0);
  DestroyClient();

  ASSERT_EQ(rows.size(), 2u);
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string want = i == 0 ? "a" : "b";
    const Seen r = ReadAndDestroy(rows[i]);
    EXPECT_EQ(r.key, want);
    EXPECT_EQ(r.table, kTable);
    EXPECT_EQ(r.cells, Stored(want));
    EXPECT_EQ(r.byIndex, r.cells);
    EXPECT_THAT(r.rows, ElementsAre(want, want, want));
  }
}

// A batch's rows are made together, and those that a short batch left unfilled serve the next:
// here the first tablet's reply fills one of the first batch's rows, and the second batch fills
// two more of them. Rows kept from both, beside one destroyed at once, stay what they were read as.
class SplitResultLifetimes : public ResultLifetimes {
 protected:
  SplitResultLifetimes() { splitKeys = {"b"}; }
};

TEST_F(SplitResultLifetimes, RowsKeptFromBatchesMadeTogetherStayWhole) {
  Store("c");
  Flush();
  vdb_scanner_t scanner = nullptr;
  ASSERT_EQ(vdb_scanner_create(client, &scanner), 0);
  ASSERT_EQ(vdb_scanner_set_table(scanner, kTable, 2), 0);
  ASSERT_EQ(vdb_scanner_set_num_versions(scanner, 5), 0);
  std::vector<std::vector<hb_result_t>> batches;
  for (;;) {
    std::promise<std::vector<hb_result_t>> batch;
    ASSERT_EQ(vdb_scanner_next(scanner, KeepBatch, &batch), 0);
    batches.push_back(batch.get_future().get());
    if (batches.back().empty()) break;
  }
  ASSERT_EQ(batches.size(), 3u);
  ASSERT_EQ(batches[0].size(), 1u);
  ASSERT_EQ(batches[1].size(), 2u);
  EXPECT_EQ(ReadAndDestroy(batches[1][0]).cells, Stored("b"));
  std::promise<int32_t> gone;
  ASSERT_EQ(vdb_scanner_destroy(scanner, ScannerGone, &gone), 0);
  EXPECT_EQ(gone.get_future().get(), 0);
  DestroyClient();

  for (const auto& [row, key] : {std::pair{batches[1][1], "c"}, std::pair{batches[0][0], "a"}}) {
    const Seen r = ReadAndDestroy(row);
    EXPECT_EQ(r.key, key);
    EXPECT_EQ(r.cells, Stored(key));
    EXPECT_EQ(r.byIndex, r.cells);
    EXPECT_THAT(r.rows, ElementsAre(key, key, key));
  }
}

// A put's result and its handle, made in one block on the worker that completed the put, sent
// unbuffered or buffered and flushed.
TEST_F(ResultLifetimes, PutResultsOutliveTheirMutationAndClient) {
  std::vector<std::pair<std::string, hb_result_t>> kept;
  for (const bool bufferable : {false, true}) {
    const std::string key = bufferable ? "buffered" : "unbuffered";
    vdb_put_t put = Put(key);
    ASSERT_EQ(vdb_mutation_set_bufferable(put, bufferable), 0);
    ASSERT_EQ(vdb_put_add_ts_column(put, B("cf"), 2, B("q"), 1, B(key), key.size(), 7), 0);
    std::promise<hb_result_t> done;
    ASSERT_EQ(vdb_mutation_send(client, put, KeepMutation, &done), 0);
    if (bufferable) Flush();
    kept.emplace_back(key, done.get_future().get());
    ASSERT_EQ(vdb_mutation_destroy(put), 0);
  }
  DestroyClient();
  for (const auto& [key, result] : kept) {
    SCOPED_TRACE(key);
    ASSERT_NE(result, nullptr);
    const Seen seen = ReadAndDestroy(result);
    EXPECT_EQ(seen.key, key);
    EXPECT_EQ(seen.table, kTable);
    EXPECT_TRUE(seen.cells.empty());
  }
}

// Rows whose callbacks destroy their results give the results' table holds back before the
// client's destroy callback, which may end the connection there and then. A hold still to be given
// back once the connection has ended touches freed memory: the program crashes.
TEST_F(ResultLifetimes, AClientsDestroyCallbackMayEndTheConnectionThatItsRowsResultsHeld) {
  vdb_connection_t own = nullptr;
  ASSERT_EQ(vdb_connection_create(nullptr, nullptr, &own, nullptr), 0);
  vdb_client_t sender = nullptr;
  ASSERT_EQ(vdb_client_create(own, &sender), 0);
  constexpr int kRows = 300;
  std::atomic<int> called{0};
  const hb_mutation_cb destroyBoth = [](int32_t err, hb_client_t, hb_mutation_t mutation,
                                        hb_result_t result, void* extra) {
    EXPECT_EQ(err, 0);
    if (result != nullptr) {
      EXPECT_EQ(vdb_result_destroy(result), 0);
    }
    EXPECT_EQ(vdb_mutation_destroy(mutation), 0);
    static_cast<std::atomic<int>*>(extra)->fetch_add(1);
  };
  for (int i = 0; i < kRows; ++i) {
    vdb_put_t put = Put("held" + std::to_string(i));
    ASSERT_EQ(vdb_put_add_column(put, "cf", 2, B("q"), 1, B("v"), 1), 0);
    ASSERT_EQ(vdb_mutation_send(sender, put, destroyBoth, &called), 0);
  }
  struct Ending {
    vdb_connection_t conn;
    std::promise<int32_t> done;
  } ending{own, {}};
  ASSERT_EQ(vdb_client_destroy(
                sender,
                [](int32_t err, hb_client_t, void* extra) {
                  auto* e = static_cast<Ending*>(extra);
                  EXPECT_EQ(vdb_connection_destroy(e->conn), 0);
                  e->done.set_value(err);
                },
                &ending),
            0);
  EXPECT_EQ(ending.done.get_future().get(), 0);
  EXPECT_EQ(called.load(), kRows);
}

// What a request was given is the caller's only until the request is destroyed: here the family,
// qualifier and value bytes are freed with it, before the results are read.
TEST_F(ResultLifetimes, IncrementAndAppendResultsOutliveTheirMutationAndClient) {
  auto given = std::make_unique<std::string[]>(5);
  given[0] = "cf";
  given[1] = "n";
  given[2] = "cf2";
  given[3] = "t";
  given[4] = "tail";
  auto bytes = [&](int i) { return reinterpret_cast<byte_t*>(given[i].data()); };
  const hb_cell_t counter = {
      .family = bytes(0), .family_len = 2, .qualifier = bytes(1), .qualifier_len = 1};
  vdb_increment_t inc = nullptr;
  ASSERT_EQ(vdb_increment_create(B("c"), 1, &inc), 0);
  ASSERT_EQ(vdb_mutation_set_table(inc, kTable, 2), 0);
  ASSERT_EQ(vdb_increment_add_column(inc, &counter, 41), 0);
  std::promise<hb_result_t> incremented;
  ASSERT_EQ(vdb_mutation_send(client, inc, KeepMutation, &incremented), 0);
  hb_result_t incResult = incremented.get_future().get();
  ASSERT_EQ(vdb_mutation_destroy(inc), 0);

  const hb_cell_t tail = {.family = bytes(2),
                          .family_len = 3,
                          .qualifier = bytes(3),
                          .qualifier_len = 1,
                          .value = bytes(4),
                          .value_len = 4};
  vdb_append_t append = nullptr;
  ASSERT_EQ(vdb_append_create(B("c"), 1, &append), 0);
  ASSERT_EQ(vdb_mutation_set_table(append, kTable, 2), 0);
  ASSERT_EQ(vdb_append_add_column(append, &tail), 0);
  std::promise<hb_result_t> appended;
  ASSERT_EQ(vdb_mutation_send(client, append, KeepMutation, &appended), 0);
  hb_result_t appendResult = appended.get_future().get();
  ASSERT_EQ(vdb_mutation_destroy(append), 0);
  given.reset();
  DestroyClient();

  ASSERT_NE(incResult, nullptr);
  const Seen i = ReadAndDestroy(incResult);
  ASSERT_EQ(i.cells.size(), 1u);
  EXPECT_EQ(std::get<0>(i.cells[0]), "cf");
  EXPECT_EQ(std::get<1>(i.cells[0]), "n");
  EXPECT_EQ(std::get<2>(i.cells[0]), Long(41));
  EXPECT_EQ(i.byIndex, i.cells);
  ASSERT_NE(appendResult, nullptr);
  const Seen a = ReadAndDestroy(appendResult);
  ASSERT_EQ(a.cells.size(), 1u);
  EXPECT_EQ(std::get<0>(a.cells[0]), "cf2");
  EXPECT_EQ(std::get<1>(a.cells[0]), "t");
  EXPECT_EQ(std::get<2>(a.cells[0]), "tail");
}

}  // namespace
}  // namespace vekt::fs
