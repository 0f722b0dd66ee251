// A mini cluster with a table, a connection and a client on it, for driving operation handles the
// way the request functions do; and callbacks that record what they were called with.
#pragma once

#include <gmock/gmock.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/table/runtime/client.h"
#include "api/table/runtime/connection.h"
#include "cluster/settings/settings.h"
#include "dispatch/task_executor.h"
#include "dispatch/thread_pool.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/dbserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "tests/api/table/runtime/published.h"
#include "tests/minicluster/table_client.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_client.h"
#include "vekt/table.h"

namespace vekt::db {

inline const uint8_t* Bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }
inline std::string Text(const void* bytes, size_t len) {
  return {static_cast<const char*>(bytes), len};
}

inline fs::MiniCluster::Proc Table(fs::DBProg proc) { return {fs::ProgramId::DBServer, proc}; }

// The cells of a result as "qualifier=value" in order; the result is destroyed.
inline std::vector<std::string> CellsAndDestroy(hb_result_t result) {
  std::vector<std::string> cells;
  size_t count = 0;
  EXPECT_EQ(vdb_result_get_cell_count(result, &count), 0);
  for (size_t i = 0; i < count; ++i) {
    const hb_cell_t* cell = nullptr;
    EXPECT_EQ(vdb_result_get_cell_at(result, i, &cell), 0);
    cells.push_back(Text(cell->qualifier, cell->qualifier_len) + "=" +
                    Text(cell->value, cell->value_len));
  }
  EXPECT_EQ(vdb_result_destroy(result), 0);
  return cells;
}

// What the callbacks of one kind were called with, in order; waited for by count.
template <typename Call>
class Calls {
 public:
  void Add(Call call) {
    const std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }
  // Once `count` calls have come.
  std::vector<Call> WaitFor(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return calls_.size() >= count; });
    return calls_;
  }
  size_t size() {
    const std::lock_guard lock(mutex_);
    return calls_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

// An open of "/t" by the connection, begun here on a thread of its own, that has resolved the
// path to the table it names now and waits for that table's schema, whose reply is held until
// Finish: the connection's entry for the path is expired first, and the schema's time to live is
// zero while this lasts, so that the open asks for it. Its end lets the open end too.
class EarlyOpen {
 public:
  EarlyOpen(fs::MiniCluster& cluster, VektDBConnectionHandle& conn)
      : conn_(conn),
        ttl_(ZeroSchemaTtl()),
        opening_(cluster.On(Table(fs::ColumnFamilyScanProc)).Once().HoldReply()) {
    // The schema loaded last is older than a time to live of zero once the clock moves. Time
    // stands still but for that millisecond until the open has asked for the schema, and then
    // runs on for the rest of the test.
    fs::ManualClock clock;
    clock.Advance(std::chrono::milliseconds(1));
    conn_.expireTable("/t");
    open_ = std::async(std::launch::async, [this] {
      VektDBTableInode* entry = nullptr;
      const int err = conn_.getVektTableInode("/t", &entry);
      return std::pair(err, entry);
    });
    opening_.WaitFor(1);
  }
  EarlyOpen(const EarlyOpen&) = delete;
  EarlyOpen& operator=(const EarlyOpen&) = delete;
  ~EarlyOpen() {
    if (open_.valid()) (void)Finish();
    fs::g_settings.tableSchemaTtlMillis = ttl_;
  }

  // Lets the open end; its error, the entry it took given back.
  int Finish() {
    opening_.Open();
    const auto [err, entry] = open_.get();
    if (entry != nullptr) conn_.releaseVektTableInode(entry);
    return err;
  }

 private:
  static int64_t ZeroSchemaTtl() {
    const int64_t ttl = fs::g_settings.tableSchemaTtlMillis.get();
    fs::g_settings.tableSchemaTtlMillis = 0;
    return ttl;
  }

  VektDBConnectionHandle& conn_;
  const int64_t ttl_;
  const fs::MiniCluster::Gate opening_;
  std::future<std::pair<int, VektDBTableInode*>> open_;
};

class HandleRig : public testing::Test {
 protected:
  explicit HandleRig(fs::MiniClusterTable layout = {.families = {{1, "f"}, {2, "g"}}}) {
    EXPECT_EQ(fs::VektThreadPool::Init(), 0);
    // As a connection's making starts it: a scanner's fetch flushes puts there.
    EXPECT_EQ(fs::AsyncTaskExecutor::Init(2), 0);
    tablets = cluster.CreateTable("/t", layout);
  }
  ~HandleRig() override {
    if (client != nullptr) DestroyClient();
    conn->shutdown();
  }

  // Writes one cell through the stand-in's own writer.
  void Seed(const std::string& key, const std::string& column, const std::string& value,
            int32_t family = 1) {
    fs::TableClient writer(cluster);
    const auto& tablet = tablets.front();
    ASSERT_EQ(writer.Put(cluster.MasterOf(tablet.fid().cid()), tablet.fid(),
                         {{key, {{family, fs::TableClient::Cells(column, value, 1)}}}}),
              0);
  }
  // Writes one cell of family 1 in each of the rows, in one request.
  void SeedRows(const std::vector<std::string>& keys, const std::string& column) {
    fs::TableClient writer(cluster);
    std::vector<fs::TableClient::Row> rows;
    for (const std::string& key : keys) {
      rows.push_back({key, {{1, fs::TableClient::Cells(column, "v" + key, 1)}}});
    }
    const auto& tablet = tablets.front();
    ASSERT_EQ(writer.Put(cluster.MasterOf(tablet.fid().cid()), tablet.fid(), rows), 0);
  }
  // The newest value of a cell as stored, or "".
  std::string Stored(std::string_view key, int32_t family, std::string_view column) {
    const auto row = cluster.Row(tablets.front().table(), key);
    if (!row) return "";
    for (const auto& f : row->families()) {
      if (f.id() != family) continue;
      for (const auto& c : f.columns()) {
        if (c.name() == column && !c.cells().empty()) return c.cells(0).payload();
      }
    }
    return "";
  }

  // Destroys the client once everything sent through it has completed.
  void DestroyClient() {
    std::promise<void> destroyed;
    client->enqueueDestroyCall(
        [](int32_t, hb_client_t, void* extra) {
          static_cast<std::promise<void>*>(extra)->set_value();
        },
        &destroyed);
    destroyed.get_future().get();
    client = nullptr;
  }

  fs::MiniCluster cluster;
  std::vector<fs::minicluster::TabletRecord> tablets;
  fs::TestClient vek{cluster};
  std::unique_ptr<VektDBConnectionHandle> conn =
      std::make_unique<VektDBConnectionHandle>(vek.get(), nullptr);
  VektDBClientHandle* client = Published(conn->getClientHandle(), CKind::kClient);
};

}  // namespace vekt::db
