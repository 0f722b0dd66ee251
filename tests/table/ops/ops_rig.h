// A client of a mini cluster with one table open, the table's operations, and the requests a
// test needs to drive them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/string_ref.h"
#include "client/vek_client.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/dbserver.pb.h"
#include "table/ops/op_table.h"
#include "table/request/api_common.h"
#include "table/request/column_family.h"
#include "table/request/key_value.h"
#include "table/request/put.h"
#include "table/request/put_row.h"
#include "table/result/result.h"
#include "tests/minicluster/table_client.h"
#include "tests/support/test_client.h"

namespace vekt::fs {

struct OpsRig {
  explicit OpsRig(const MiniClusterTable& layout = {}, MiniClusterOptions options = {})
      : cluster(options),
        client(cluster),
        tablets(cluster.CreateTable("/t", layout)),
        inode(client->GetInodeTable().CreateOrUpdate(Fid(tablets[0].table()),
                                                     cluster.Stat("/t").attr, {.isTable = true})),
        state(TableState::Of(*inode, *client, *client)),
        table{*client, state, &client->putBuffers()} {}

  const FidMsg& tableFid() const { return tablets[0].table(); }
  // The tablet that holds `key` now, as the cluster has it.
  minicluster::TabletRecord TabletOf(std::string_view key) {
    for (const auto& tablet : cluster.Tablets(tableFid())) {
      if (key >= tablet.startkey() && (tablet.endkey().empty() || key < tablet.endkey())) {
        return tablet;
      }
    }
    return {};
  }
  // Writes one cell through the stand-in's own writer.
  void Seed(const std::string& key, const std::string& column, const std::string& value,
            int32_t family = 1, int64_t time = 1) {
    const auto tablet = TabletOf(key);
    TableClient writer(cluster);
    ASSERT_EQ(writer.Put(cluster.MasterOf(tablet.fid().cid()), tablet.fid(),
                         {{key, {{family, TableClient::Cells(column, value, time)}}}}),
              0);
  }
  // The newest value of a cell as stored, or nothing.
  std::optional<std::string> Stored(std::string_view key, int32_t family, std::string_view column) {
    const auto row = cluster.Row(tableFid(), key);
    if (!row) return std::nullopt;
    for (const auto& f : row->families()) {
      if (f.id() != family) continue;
      for (const auto& c : f.columns()) {
        if (c.name() == column && !c.cells().empty()) return c.cells(0).payload();
      }
    }
    return std::nullopt;
  }

  MiniCluster cluster;
  TestClient client;
  std::vector<minicluster::TabletRecord> tablets;
  InodeRef inode;
  TableState& state;
  OpTable table;
};

// A C put of one row: cells of family "default" (id 1), in the order given.
struct RowPut {
  RowPut(std::string rowKey, char type)
      : key(std::move(rowKey)), put(Bytes(key), key.size(), type) {}
  // A result the put made is its holder's to destroy.
  ~RowPut() { delete put.getResult(); }

  static const uint8_t* Bytes(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
  }
  RowPut& Cell(const std::string& column, const std::string& value, int64_t time = 5) {
    columns.push_back(std::make_unique<std::string>(column));
    values.push_back(std::make_unique<std::string>(value));
    VektCRowConstraint& rc = put.getRowConstraint();
    rc.addColumn("default", 7, Bytes(*columns.back()), columns.back()->size(), true, 1, nullptr, 0);
    VektCKeyValue* kv =
        rc.findFamily("default", 7)->findQualifier(Bytes(*columns.back()), columns.back()->size());
    kv->setValue(Bytes(*values.back()), values.back()->size());
    kv->setTimeStamp(time);
    return *this;
  }
  VektCPut& Ready() {
    arrangeForEncoding(put.getRowConstraint());
    return put;
  }

  std::string key;
  std::vector<std::unique_ptr<std::string>> columns;
  std::vector<std::unique_ptr<std::string>> values;
  VektCPut put;
};

}  // namespace vekt::fs
