/*
 * Models a check-and-put on an in-memory row and carries out the same operation, and bulk loads,
 * on real tables through the table client. The model half computes from a row alone whether the
 * condition holds and what row follows, so its answer can be compared with what the cluster did.
 * The client half shares one set of open handles, built once by the constructor, which also
 * switches the bulk table's mode before any load can run. After construction, failures come back
 * as error codes rather than exceptions.
 */
#include "tests/integration/tables/direct_calls.h"

#include <cerrno>
#include <stdexcept>

#include "base/string_ref.h"
#include "client/vek_client.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/dbserver.pb.h"
#include "table/bulk/bulk_loader.h"
#include "table/ops/op_table.h"
#include "table/ops/row_ops.h"
#include "table/request/api_common.h"
#include "table/request/column_family.h"
#include "table/request/key_value.h"
#include "table/request/put.h"
#include "table/request/put_row.h"
#include "table/request/row_constraint.h"
#include "table/result/result.h"
#include "table/tablet/table_state.h"
#include "tests/minicluster/table_client.h"
#include "tests/support/test_client.h"

namespace vekt::soak {
namespace {

const uint8_t* U(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// A missing column and a column with an empty version map both give nullopt, so callers see one
// kind of absence.
std::optional<std::string> Newest(const TableRow& row, const std::string& column) {
  const auto found = row.f.find(column);
  if (found == row.f.end() || found->second.empty()) return std::nullopt;
  return found->second.rbegin()->second;
}

constexpr int32_t kFamilyF = 1;  // The id of "f" in the soak's tables.

}  // namespace

// Compares two optionals: an absent column matches only an absent expectation, and a stored empty
// string is not the same as none.
bool CheckAndPut::Holds(const TableRow& row) const { return Newest(row, column) == expected; }

// Does not test the condition itself; call Holds first. A put adds a version beside the old ones
// and replaces one only at the same time, so a put at time 5 over a version at 9 leaves 9 as the
// newest.
TableRow CheckAndPut::After(const TableRow& before) const {
  if (deleteRow) return {};
  TableRow after = before;
  for (const auto& [name, time, value] : puts) after.f[name][time] = value;
  return after;
}

std::string CheckAndPut::ToString() const {
  std::string text = "check-and-" + std::string(deleteRow ? "delete" : "put") + " " + key;
  for (const auto& [name, time, value] : puts) text += " f:" + name + "@" + std::to_string(time);
  return text + " if f:" + column + (expected ? " holds a value" : " has none");
}

struct DirectTables::Open {
  Open(fs::MiniCluster& cluster, const std::string& table, const std::string& bulkTable)
      : client(cluster),
        services{*client, client->tableAdmin(), *client, *client, *client, *client},
        table(OpenTable(cluster, table)),
        bulk(OpenTable(cluster, bulkTable)),
        tableState(fs::TableState::Of(*this->table, *client, *client)),
        bulkState(fs::TableState::Of(*bulk, *client, *client)) {
    fs::TableAttr attr;
    attr.set_bulkload(true);
    uint64_t version = 0;
    if (const int err = client->tableAdmin().ModifyTableAttr(bulk->primaryFid(), &attr, nullptr,
                                                             false, 0, &version, nullptr, nullptr);
        err != 0) {
      throw std::runtime_error("the bulk table takes no bulk-load mode: " + std::to_string(err));
    }
  }

  fs::InodeRef OpenTable(fs::MiniCluster& cluster, const std::string& path) {
    const fs::MiniCluster::Entry entry = cluster.Stat(path);
    return client->GetInodeTable().CreateOrUpdate(fs::Fid(entry.fid), entry.attr,
                                                  {.isTable = true});
  }

  // Initialized in this order: the services, inodes and table states are all made from the client,
  // so it must stay first, which also makes it the last destroyed.
  fs::TestClient client;
  fs::BulkLoadServices services;
  fs::InodeRef table, bulk;
  fs::TableState& tableState;
  fs::TableState& bulkState;
};

DirectTables::DirectTables(fs::MiniCluster& cluster, const std::string& table,
                           const std::string& bulkTable)
    : open_(std::make_unique<Open>(cluster, table, bulkTable)) {}

DirectTables::~DirectTables() = default;

int DirectTables::Run(const CheckAndPut& check, bool* executed) {
  fs::VektCPut put(U(check.key), check.key.size(),
                   check.deleteRow ? fs::TYPE_DELETE_ROW_ASYNC : fs::TYPE_PUT_ROW_ASYNC);
  fs::VektCRowConstraint& constraint = put.getRowConstraint();
  for (const auto& [name, time, value] : check.puts) {
    constraint.addColumn("f", 1, U(name), name.size(), true, kFamilyF, nullptr, 0);
    // The column was added with a null value, so its cell is looked up again to receive the value
    // and time.
    fs::VektCKeyValue* cell = constraint.findFamily("f", 1)->findQualifier(U(name), name.size());
    cell->setValue(U(value), value.size());
    cell->setTimeStamp(time);
  }
  fs::arrangeForEncoding(constraint);
  fs::OpTable table{*open_->client, open_->tableState, &open_->client->putBuffers()};
  const fs::StringRef key(check.key);
  const fs::StringRef column(check.column);
  // An expected empty string still passes a non-null pointer below; only a missing expectation
  // passes null, which keeps the two conditions apart.
  const fs::StringRef value = check.expected ? fs::StringRef(*check.expected) : fs::StringRef();
  const int err = fs::apiCommonCheckAndPutOrDeleteRPC(&put, table, false, &key, kFamilyF, &column,
                                                      check.expected ? &value : nullptr, true);
  *executed = put.getStatus();
  delete put.getResult();
  // Errors may arrive with either sign; -5 and 5 both return 5.
  return err < 0 ? -err : err;
}

int DirectTables::Load(const std::vector<LoadedRow>& rows) {
  std::vector<std::string> cells;
  // The rows handed to the loader refer to these strings' bytes. Growing the vector would move
  // short strings and leave earlier references dangling, so room for all is taken up front.
  cells.reserve(rows.size());
  fs::BulkLoader loader;
  if (const int err = loader.Init(open_->services, open_->bulkState, "soak"); err != 0) {
    return err;
  }
  int err = 0;
  fs::BulkLoadRow row;
  for (const LoadedRow& loaded : rows) {
    cells.push_back(fs::TableClient::Cells(loaded.column, loaded.value, loaded.time));
    row.key = fs::StringRef(loaded.key);
    row.nFam = 1;
    row.famInfos[0].id = kFamilyF;
    row.famInfos[0].data = fs::StringRef(cells.back());
    row.famInfos[0].len = static_cast<int>(cells.back().size());
    // The row has a single version, so its earliest and latest times are equal.
    row.famInfos[0].timeRange = {loaded.time, loaded.time};
    if ((err = loader.AppendRow(row)) != 0) break;
  }
  // Runs even after a failed append, whose error then takes precedence over this one.
  const int finished = loader.FinishBulkLoad();
  return err != 0 ? err : finished;
}

}  // namespace vekt::soak
