#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "cluster/settings/init_params.h"
#include "file/inode/inode_tab.h"
#include "file/writeback/write_queue.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/dbserver.pb.h"
#include "table/scan/scanner.h"
#include "table/tablet/table_state.h"
#include "tests/cluster/containers/cache_rig.h"
#include "tests/minicluster/table_client.h"
#include "tests/table/table_rig.h"

namespace vekt::fs {

inline const MiniCluster::Proc kScanProc = TableRig::Table(ScanProc);

// A table of the mini cluster with rows in it, and a client that has it open. `prefetchBytes` is
// the client's configured size of a scan reply; 0 for none.
struct ScanTable {
  explicit ScanTable(std::vector<std::string> splitKeys, uint64_t prefetchBytes = 0,
                     bool backgroundFetch = true) {
    if (g_WriteQueue().Init(4) != 0) throw std::runtime_error("no write queue");
    params.scanPrefetchBytes = prefetchBytes;
    params.scanDisableBackgroundFetch = !backgroundFetch;
    rig.clientOptions.params = &params;
    if (rig.Connect() != 0) throw std::runtime_error("cannot connect");
    tablets = rig.cluster.CreateTable("/t", {.splitKeys = std::move(splitKeys)});
    table = tablets[0].table();
    inode = itab.CreateOrUpdate(Fid(table), TableRig::TableAttrs(), {.isTable = true});
    state = std::make_unique<TableState>(*inode, rig.core.get(), nullptr);
    // The schema as an open table knows it, so that no reply calls for a refresh.
    state->set_schemaVersions(rig.cluster.Table(table).schemaversion(), 0);
    client = std::make_unique<TableClient>(rig.cluster);
  }
  ~ScanTable() {
    state.reset();
    inode = {};
  }

  MiniCluster& cluster() { return rig.cluster; }

  // Each row has one family with one cell, `valueBytes` long.
  void Load(const std::vector<std::string>& keys, size_t valueBytes = 8) {
    for (const minicluster::TabletRecord& tablet : rig.cluster.Tablets(table)) {
      std::vector<TableClient::Row> rows;
      const auto flush = [&] {
        if (rows.empty()) return;
        ASSERT_EQ(client->Put(rig.cluster.MasterOf(tablet.fid().cid()), tablet.fid(), rows), 0);
        rows.clear();
      };
      for (const std::string& key : keys) {
        if (key < tablet.startkey() || (!tablet.endkey().empty() && key >= tablet.endkey())) {
          continue;
        }
        std::string value(valueBytes, 'v');
        value.replace(0, std::min(key.size(), valueBytes), key.substr(0, valueBytes));
        rows.push_back({key, {{1, TableClient::Cells("c", value, 1)}}});
        if (rows.size() == 200) flush();
      }
      flush();
    }
    rig.cluster.ClearCalls();
  }

  int Init(Scanner& scanner, std::string_view start, std::string_view stop,
           ScannerOptions options = {}) {
    return scanner.Init(*rig.core, *state, start, stop, RowConstraint(), std::move(options));
  }

  // The keys of a blocking scan, read `batch` rows at a time; `*err` gets how it ended.
  std::vector<std::string> ScanKeys(std::string_view start, std::string_view stop, int batch,
                                    int* err) {
    Scanner scanner;
    std::vector<std::string> keys;
    *err = Init(scanner, start, stop);
    if (*err != 0) return keys;
    std::vector<ScannedRow> rows(static_cast<size_t>(batch));
    while (true) {
      int got = 0;
      *err = scanner.Next(batch, rows.data(), &got);
      if (*err != 0 || got == 0) break;
      for (int i = 0; i < got; ++i) keys.emplace_back(rows[static_cast<size_t>(i)].key());
    }
    EXPECT_EQ(scanner.Close(), 0);
    return keys;
  }

  VekClientInitParams params;
  CacheRig rig;
  std::vector<minicluster::TabletRecord> tablets;
  FidMsg table;
  InodeTab itab;
  InodeRef inode;
  std::unique_ptr<TableState> state;
  std::unique_ptr<TableClient> client;
};

// Few byte values, so that keys share prefixes and hold the bytes at both ends.
inline std::string RandomKey(std::mt19937_64& random, size_t most = 8) {
  static constexpr char kBytes[] = {'\0', '\x01', 'a', 'b', '\x7f', '\x80', '\xfe', '\xff'};
  std::string key(1 + random() % most, '\0');
  for (char& byte : key) byte = kBytes[random() % sizeof(kBytes)];
  return key;
}

inline std::vector<std::string> RandomKeys(std::mt19937_64& random, size_t count) {
  std::vector<std::string> keys;
  while (keys.size() < count) {
    keys.push_back(RandomKey(random));
    if (keys.size() == count) {
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    }
  }
  return keys;
}

// Sorted, distinct split keys for `tablets` tablets.
inline std::vector<std::string> SplitKeys(std::mt19937_64& random, size_t tablets) {
  std::vector<std::string> keys = RandomKeys(random, tablets - 1);
  while (keys.size() < tablets - 1) {
    keys.push_back(RandomKey(random));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  }
  return keys;
}

}  // namespace vekt::fs
