// A client of a mini cluster with one table open for a bulk load, rows made with the mini
// cluster's own writer of cells, and what the cluster stores of them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/vek_client.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/dbserver.pb.h"
#include "table/admin/table_admin.h"
#include "table/bulk/bulk_loader.h"
#include "table/request/put_row.h"
#include "table/tablet/table_state.h"
#include "tests/minicluster/table_client.h"
#include "tests/support/test_client.h"

namespace vekt::fs {

inline constexpr int64_t kCellTime = 5;

// One row to load: per family a single cell "c".
class LoadRow {
 public:
  LoadRow(std::string key, std::vector<std::pair<int32_t, std::string>> values)
      : key_(std::move(key)) {
    for (auto& [id, value] : values)
      cells_.emplace_back(id, TableClient::Cells("c", value, kCellTime));
    row_.key = StringRef(key_);
    row_.nFam = static_cast<int>(cells_.size());
    for (size_t i = 0; i < cells_.size() && i < BulkLoadRow::kMaxFamilies; ++i) {
      row_.famInfos[i].id = cells_[i].first;
      row_.famInfos[i].data = StringRef(cells_[i].second);
      row_.famInfos[i].len = static_cast<int>(cells_[i].second.size());
      row_.famInfos[i].timeRange = {kCellTime, kCellTime};
    }
  }
  LoadRow(const LoadRow&) = delete;
  LoadRow& operator=(const LoadRow&) = delete;

  const BulkLoadRow& row() const { return row_; }
  BulkLoadRow& row() { return row_; }

 private:
  std::string key_;
  std::vector<std::pair<int32_t, std::string>> cells_;
  BulkLoadRow row_;
};

// What a table must hold after a load: per key, per family, the value of cell "c".
using LoadModel = std::map<std::string, std::map<int32_t, std::string>>;

// A table of the mini cluster, open in the rig's client.
struct BulkTable {
  std::vector<minicluster::TabletRecord> tablets;
  InodeRef inode;
  TableState* state = nullptr;

  const FidMsg& fid() const { return tablets[0].table(); }
};

// One mini cluster and one client a test process: a test makes a table for each case.
struct BulkRig {
  BulkRig()
      : client(cluster), env{*client, client->tableAdmin(), *client, *client, *client, *client} {}
  ~BulkRig() { cluster.ClearRules(); }

  // `full` puts the table in bulk-load mode, which asks for a full load.
  BulkTable& NewTable(const MiniClusterTable& layout, bool full) {
    const std::string path = "/t" + std::to_string(tables.size());
    auto table = std::make_unique<BulkTable>();
    table->tablets = cluster.CreateTable(path, layout);
    table->inode = client->GetInodeTable().CreateOrUpdate(
        Fid(table->fid()), cluster.Stat(path).attr, {.isTable = true});
    table->state = &TableState::Of(*table->inode, *client, *client);
    if (full) {
      TableAttr attr;
      attr.set_bulkload(true);
      uint64_t version = 0;
      if (client->tableAdmin().ModifyTableAttr(Fid(table->fid()), &attr, nullptr, false, 0,
                                               &version, nullptr, nullptr) != 0) {
        throw std::runtime_error("no bulk-load mode");
      }
    }
    tables.push_back(std::move(table));
    return *tables.back();
  }

  // Gives every tablet of `table` split keys that cut it into partitions at these keys.
  void Partition(BulkTable& table, const std::vector<std::string>& keys) {
    for (const auto& tablet : cluster.Tablets(table.fid())) {
      cluster.EditTablet(tablet.fid(), [&](minicluster::TabletRecord& record) {
        record.clear_splitkeys();
        for (const std::string& key : keys) {
          if (key > record.startkey() && (record.endkey().empty() || key < record.endkey())) {
            record.add_splitkeys(key);
          }
        }
      });
    }
    table.state->ClearTabletCache();
  }

  // Runs a whole load of `rows`, which must be in key order: Init's, the first AppendRow's or
  // FinishBulkLoad's error.
  int Load(BulkTable& table, const std::vector<std::unique_ptr<LoadRow>>& rows) {
    BulkLoader loader;
    if (const int err = loader.Init(env, *table.state, "uuid-1")) return err;
    int err = 0;
    for (const auto& row : rows) {
      if ((err = loader.AppendRow(row->row())) != 0) break;
    }
    const int finished = loader.FinishBulkLoad();
    return err != 0 ? err : finished;
  }

  // Every row of `model` as stored, each cell once; "" when all are.
  std::string Compare(const BulkTable& table, const LoadModel& model) {
    for (const auto& [key, families] : model) {
      const auto row = cluster.Row(table.fid(), key);
      if (!row) return "missing row " + key;
      if (row->families_size() != static_cast<int>(families.size())) return "families of " + key;
      for (const auto& family : row->families()) {
        const auto wanted = families.find(family.id());
        if (wanted == families.end() || family.columns_size() != 1 ||
            family.columns(0).cells_size() != 1 ||
            family.columns(0).cells(0).payload() != wanted->second) {
          return "family " + std::to_string(family.id()) + " of " + key;
        }
      }
    }
    return "";
  }

  MiniCluster cluster;
  TestClient client;
  BulkLoadServices env;
  std::vector<std::unique_ptr<BulkTable>> tables;
};

inline MiniCluster::Proc Table(DBProg procedure) { return {ProgramId::DBServer, procedure}; }

}  // namespace vekt::fs
