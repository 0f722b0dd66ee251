// A mini cluster with a table "/t" of one family "cf", and a connection, admin and table client
// on it, all made through the flat tables as an embedding server makes them; sends awaited one at
// a time, and what each completion handed over, copied inside the callback.
#pragma once

#include <gtest/gtest.h>
#include <vekt/embed.h>

#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "minicluster/fixture/mini_cluster.h"

namespace vekt::fs {

inline iovec Iov(const std::string& bytes) {
  return {const_cast<char*>(bytes.data()), bytes.size()};
}

// What one completion handed the server, copied inside the callback as a server must.
struct Completion {
  int err = -1;
  int calls = 0;
  std::thread::id thread;
  uint64_t schemaVn = 0;
  // Each row's key and its cells as "family:qualifier=value".
  std::vector<std::pair<std::string, std::vector<std::string>>> rows;
  bool hasVersion = false;
  std::string version;
};

// The server's side of one send: its record and the promise its callback keeps.
struct Pending {
  DizVdbResultsWA wa{};
  DizZsiPutResultWA zsi{};
  Completion seen;
  std::promise<void> done;

  Completion Wait() {
    done.get_future().get();
    return seen;
  }
};

inline std::string Text(const void* bytes, size_t size) {
  return size == 0 ? std::string() : std::string(static_cast<const char*>(bytes), size);
}

inline void OnRead(void* arg, int err) {
  auto* p = static_cast<Pending*>(arg);
  p->seen.err = err;
  p->seen.thread = std::this_thread::get_id();
  p->seen.schemaVn = p->wa.schemaVn;
  for (int32_t i = 0; i < p->wa.numResults; ++i) {
    const VdbResult& row = p->wa.results[i];
    std::vector<std::string> cells;
    for (size_t c = 0; c < row.cellCount; ++c) {
      const hb_cell_t& cell = *row.cells[c];
      cells.push_back(Text(cell.family, cell.family_len) + ":" +
                      Text(cell.qualifier, cell.qualifier_len) + "=" +
                      Text(cell.value, cell.value_len));
    }
    p->seen.rows.emplace_back(Text(row.key, row.keyLen), std::move(cells));
  }
  if (++p->seen.calls == 1) p->done.set_value();
}

inline void OnZsiPut(void* arg, int err) {
  auto* p = static_cast<Pending*>(arg);
  p->seen.err = err;
  p->seen.thread = std::this_thread::get_id();
  p->seen.schemaVn = p->zsi.schemaVn;
  p->seen.hasVersion = p->zsi.version.iov_base != nullptr;
  p->seen.version = Text(p->zsi.version.iov_base, p->zsi.version.iov_len);
  if (++p->seen.calls == 1) p->done.set_value();
}

inline void Fulfil(int32_t err, void* /*handle*/, void* context) {
  static_cast<std::promise<int>*>(context)->set_value(err);
}

inline const std::string kNoSpace;
inline const std::string kTable = "/t";
inline const std::string kFamily = "cf";

class FlatTables : public testing::Test {
 protected:
  void SetUp() override {
    dizVdbCalls.cgoCallback = OnRead;
    dizVdbZsiCalls.cgoCallback = OnZsiPut;
    ASSERT_EQ(dizVdbCalls.vdbConnectionCreate(nullptr, nullptr, &conn, &fileClient), 0);
    ASSERT_NE(fileClient, 0u);
    ASSERT_EQ(dizVdbCalls.vdbAdminCreate(conn, &admin), 0);
    ASSERT_EQ(dizVdbCalls.vdbClientCreate(conn, &client), 0);
    uint64_t coldesc = 0;
    ASSERT_EQ(dizVdbCalls.vdbColdescCreate(Iov(kFamily), &coldesc), 0);
    ASSERT_EQ(dizVdbCalls.vdbTableCreate(admin, Iov(kNoSpace), Iov(kTable), &coldesc, 1), 0);
    EXPECT_EQ(dizVdbCalls.vdbColdescDestroy(reinterpret_cast<void*>(coldesc)), 0);
  }
  void TearDown() override {
    std::promise<int> clientGone;
    EXPECT_EQ(dizVdbCalls.vdbClientDestroy(reinterpret_cast<void*>(client), Fulfil, &clientGone),
              0);
    EXPECT_EQ(clientGone.get_future().get(), 0);
    std::promise<int> adminGone;
    EXPECT_EQ(dizVdbCalls.vdbAdminDestroy(reinterpret_cast<void*>(admin), Fulfil, &adminGone), 0);
    EXPECT_EQ(adminGone.get_future().get(), 0);
    EXPECT_EQ(dizVdbCalls.vdbConnectionDestroy(reinterpret_cast<void*>(conn)), 0);
    dizVdbCalls.cgoCallback = nullptr;
    dizVdbZsiCalls.cgoCallback = nullptr;
  }

  // A put of one cell per (qualifier, value), sent and awaited.
  Completion Put(const std::string& key,
                 const std::vector<std::pair<std::string, std::string>>& cells) {
    uint64_t put = 0;
    EXPECT_EQ(dizVdbCalls.vdbPutCreate(Iov(key), &put), 0);
    EXPECT_EQ(dizVdbCalls.vdbPutSetTableName(put, Iov(kTable)), 0);
    EXPECT_EQ(dizVdbCalls.vdbPutSetBufferable(reinterpret_cast<void*>(put), false), 0);
    for (const auto& [qualifier, value] : cells) {
      EXPECT_EQ(dizVdbCalls.vdbPutAddColumn(put, Iov(kFamily), Iov(qualifier), Iov(value)), 0);
    }
    Pending pending;
    EXPECT_EQ(dizVdbCalls.vdbPutSend(client, put, &pending, &pending.wa), 0);
    return pending.Wait();
  }

  Completion Get(const std::string& key) {
    uint64_t get = 0;
    EXPECT_EQ(dizVdbCalls.vdbGetCreate(Iov(key), &get), 0);
    EXPECT_EQ(dizVdbCalls.vdbGetSetTableName(get, Iov(kTable)), 0);
    Pending pending;
    EXPECT_EQ(dizVdbCalls.vdbGetSend(client, get, &pending, &pending.wa), 0);
    return pending.Wait();
  }

  MiniCluster cluster;
  uint64_t conn = 0;
  uint64_t fileClient = 0;
  uint64_t admin = 0;
  uint64_t client = 0;
};

}  // namespace vekt::fs
