// A table with two families on the mini cluster, a client on it, and the requests of the C API
// sent and awaited one at a time: what each callback got, and the cells of the results.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <vekt/table.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/api/table/api_rig.h"

namespace vekt::fs {

// The bytes themselves, not a copy: what a request is given must outlive it.
inline const byte_t* B(const char* text) { return reinterpret_cast<const byte_t*>(text); }
inline const byte_t* B(const std::string& text) {
  return reinterpret_cast<const byte_t*>(text.data());
}

// One cell as a test compares it: family, qualifier, value, time stamp.
using CellTuple = std::tuple<std::string, std::string, std::string, int64_t>;

// The result's cells in its order, and the result destroyed.
inline std::vector<CellTuple> CellsOf(hb_result_t result) {
  std::vector<CellTuple> cells;
  if (result == nullptr) return cells;
  const hb_cell_t** all = nullptr;
  size_t count = 0;
  EXPECT_EQ(vdb_result_get_cells(result, &all, &count), 0);
  for (size_t i = 0; i < count; ++i) {
    const hb_cell_t& c = *all[i];
    cells.emplace_back(std::string(reinterpret_cast<const char*>(c.family), c.family_len),
                       std::string(reinterpret_cast<const char*>(c.qualifier), c.qualifier_len),
                       std::string(reinterpret_cast<const char*>(c.value), c.value_len), c.ts);
  }
  EXPECT_EQ(vdb_result_destroy(result), 0);
  return cells;
}

// What one callback was called with, on which thread; `rows` holds the cells of each result.
struct Outcome {
  int32_t err = -1;
  void* client = nullptr;
  void* handle = nullptr;
  bool gotResult = false;
  std::vector<std::vector<CellTuple>> rows;
  std::vector<std::string> keys;         // Of a batch's rows.
  std::optional<std::string> versionId;  // That a mutation's result carries.
  std::thread::id thread;
  std::string threadName;
  int calls = 0;
};

// Collects the outcome of one send; Wait returns it once the callback has run.
class Awaited {
 public:
  Outcome Wait() { return Future().get(); }
  // Whether the callback runs within `limit`; Wait still returns its outcome.
  std::future_status WaitFor(std::chrono::milliseconds limit) { return Future().wait_for(limit); }

  static void Get(int32_t err, hb_client_t client, hb_get_t get, hb_result_t result, void* x) {
    auto* self = static_cast<Awaited*>(x);
    Outcome o = self->Start(err, client, get);
    o.gotResult = result != nullptr;
    o.rows.push_back(CellsOf(result));
    self->done_.set_value(std::move(o));
  }
  // The batch size is read from the multi-row get itself, as a caller does.
  static void MultiGet(int32_t err, hb_client_t client, hb_multiget_t get, hb_result_t* results,
                       void* x) {
    auto* self = static_cast<Awaited*>(x);
    Outcome o = self->Start(err, client, get);
    o.gotResult = results != nullptr;
    const int32_t n = results != nullptr ? vdb_multiget_get_batch_size(get) : 0;
    for (int32_t i = 0; i < n; ++i) {
      o.rows.push_back(results[i] != nullptr ? CellsOf(results[i]) : std::vector<CellTuple>{});
      if (results[i] == nullptr) o.rows.back().emplace_back("(none)", "", "", 0);
    }
    self->done_.set_value(std::move(o));
  }
  static void Mutation(int32_t err, hb_client_t client, hb_mutation_t m, hb_result_t result,
                       void* x) {
    auto* self = static_cast<Awaited*>(x);
    Outcome o = self->Start(err, client, m);
    o.gotResult = result != nullptr;
    const byte_t* id = nullptr;
    size_t idLen = 0;
    if (result != nullptr && vdb_result_get_versionid(result, &id, &idLen) == 0 && id != nullptr) {
      o.versionId.emplace(reinterpret_cast<const char*>(id), idLen);
    }
    o.rows.push_back(CellsOf(result));
    self->done_.set_value(std::move(o));
  }
  static void Batch(int32_t err, hb_scanner_t scanner, hb_result_t* results, size_t n, void* x) {
    auto* self = static_cast<Awaited*>(x);
    Outcome o = self->Start(err, nullptr, scanner);
    o.gotResult = results != nullptr;
    for (size_t i = 0; i < n; ++i) {
      const byte_t* key = nullptr;
      size_t keyLen = 0;
      EXPECT_EQ(vdb_result_get_key(results[i], &key, &keyLen), 0);
      o.keys.emplace_back(reinterpret_cast<const char*>(key), keyLen);
      o.rows.push_back(CellsOf(results[i]));
    }
    self->done_.set_value(std::move(o));
  }
  static void Gone(int32_t err, hb_scanner_t scanner, void* x) {
    auto* self = static_cast<Awaited*>(x);
    self->done_.set_value(self->Start(err, nullptr, scanner));
  }

 private:
  Outcome Start(int32_t err, void* client, void* handle) {
    char name[16] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    return {.err = err,
            .client = client,
            .handle = handle,
            .thread = std::this_thread::get_id(),
            .threadName = name,
            .calls = ++calls_};
  }

  std::future<Outcome>& Future() {
    if (!outcome_.valid()) outcome_ = done_.get_future();
    return outcome_;
  }

  std::promise<Outcome> done_;
  std::future<Outcome> outcome_;
  int calls_ = 0;
};

class Requests : public TableApi {
 protected:
  void SetUp() override {
    TableApi::SetUp();
    table =
        cluster.CreateTable(kTable, {.families = {{1, "cf"}, {2, "cf2"}}, .splitKeys = splitKeys})
            .front()
            .table();
    ASSERT_EQ(vdb_client_create(conn, &client), 0);
  }
  void TearDown() override {
    if (client != nullptr) {
      std::promise<Called> done;
      EXPECT_EQ(vdb_client_destroy(client, Fulfil, &done), 0);
      EXPECT_EQ(done.get_future().get().err, 0);
    }
    TableApi::TearDown();
  }

  Outcome Send(vdb_get_t get) {
    Awaited awaited;
    EXPECT_EQ(vdb_get_send(client, get, Awaited::Get, &awaited), 0);
    return awaited.Wait();
  }
  Outcome SendMulti(vdb_multiget_t get) {
    Awaited awaited;
    EXPECT_EQ(vdb_multiget_send(client, get, Awaited::MultiGet, &awaited), 0);
    return awaited.Wait();
  }
  // Sends, awaits and destroys the mutation. A put or delete goes unbuffered, so that its
  // callback does not wait for the put buffer's linger; the others refuse the setting.
  Outcome Apply(vdb_mutation_t mutation) {
    (void)vdb_mutation_set_bufferable(mutation, false);
    Awaited awaited;
    EXPECT_EQ(vdb_mutation_send(client, mutation, Awaited::Mutation, &awaited), 0);
    Outcome o = awaited.Wait();
    EXPECT_EQ(vdb_mutation_destroy(mutation), 0);
    return o;
  }
  void Flush() {
    std::promise<Called> done;
    EXPECT_EQ(vdb_client_flush(client, Fulfil, &done), 0);
    EXPECT_EQ(done.get_future().get().err, 0);
  }
  // The cells of one row, read by a get of every version of both families.
  std::vector<CellTuple> Read(const std::string& key, const char* tableName = kTable) {
    vdb_get_t get = nullptr;
    EXPECT_EQ(vdb_get_create(B(key), key.size(), &get), 0);
    EXPECT_EQ(vdb_get_set_table(get, tableName, std::strlen(tableName)), 0);
    EXPECT_EQ(vdb_get_set_num_versions(get, 100), 0);
    Outcome o = Send(get);
    EXPECT_EQ(o.err, 0);
    EXPECT_EQ(vdb_get_destroy(get), 0);
    return o.rows.front();
  }
  // The key is copied into the rig, since the put borrows it.
  vdb_put_t Put(const std::string& key, const char* tableName = kTable) {
    const std::string& kept = keys.emplace_back(key);
    vdb_put_t put = nullptr;
    EXPECT_EQ(vdb_put_create(B(kept), kept.size(), &put), 0);
    EXPECT_EQ(vdb_mutation_set_table(put, tableName, std::strlen(tableName)), 0);
    return put;
  }

  static constexpr char kTable[] = "/t";
  std::vector<std::string> splitKeys;  // Of the table's tablets, set before SetUp.
  FidMsg table;
  vdb_client_t client = nullptr;
  std::deque<std::string> keys;
};

}  // namespace vekt::fs
