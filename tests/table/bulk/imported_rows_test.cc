// Rows that bulk loads imported, then changed by puts and deletes, loaded over again, and moved by
// splits and merges of their tablets: what the cluster serves must follow a model of every version.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "tests/table/bulk/bulk_rig.h"

namespace vekt::fs {
namespace {

// Per family, per column, the versions newest first.
using Versions = std::map<int64_t, std::string, std::greater<>>;
using FamilyModel = std::map<std::string, Versions>;
using RowModel = std::map<int32_t, FamilyModel>;
using TableModel = std::map<std::string, RowModel>;

constexpr int kKeys = 160;
const MiniClusterTable kLayout{.families = {{1, "a"}, {2, "b"}},
                               .splitKeys = {"k040", "k080", "k120"}};

std::string KeyOf(int i) {
  char key[16];
  snprintf(key, sizeof(key), "k%03d", i);
  return key;
}

template <typename Number>
void Append(std::string& out, Number number) {
  char bytes[sizeof(Number)];
  StoreLittleEndian(bytes, number);
  out.append(bytes, sizeof(bytes));
}

// A family's cells that delete: a column's versions up to `time`, or the one at `time` (`exact`),
// or with an empty column those of every column up to `time`.
std::string DeleteCells(std::string_view column, int64_t time, bool exact) {
  std::string cells;
  if (column.empty()) {
    cells += '\x01';  // Of the row's level, before the map marker that ends that list.
    Append(cells, time);
    cells += '\x84';
    return cells;
  }
  cells += '\x84';
  Append(cells, static_cast<uint16_t>(column.size()));
  cells += column;
  cells += exact ? '\x94' : '\x81';
  Append(cells, time);
  return cells;
}

void Erase(FamilyModel& family, const std::function<bool(int64_t)>& doomed) {
  for (auto column = family.begin(); column != family.end();) {
    std::erase_if(column->second, [&](const auto& version) { return doomed(version.first); });
    column = column->second.empty() ? family.erase(column) : std::next(column);
  }
}

void Prune(TableModel& model, const std::string& key) {
  RowModel& row = model[key];
  std::erase_if(row, [](const auto& family) { return family.second.empty(); });
  if (row.empty()) model.erase(key);
}

// The newest version of each column, as a scan without a constraint returns them.
std::string Newest(const FamilyModel& family) {
  std::string cells = "\x84";
  for (const auto& [name, versions] : family) {
    Append(cells, static_cast<uint16_t>(name.size()));
    cells += name;
    const auto& [time, value] = *versions.begin();
    cells += '\x90';
    Append(cells, time);
    Append(cells, static_cast<uint8_t>(value.size()));
    cells += value;
  }
  return cells;
}

// A row to load with cells of its own times.
struct LoadedRow {
  std::string key;
  std::vector<std::pair<int32_t, std::string>> cells;
  std::vector<int64_t> times;
  std::vector<std::string> values;
  BulkLoadRow row;

  void Point() {
    row = BulkLoadRow();
    row.key = StringRef(key);
    row.nFam = static_cast<int>(cells.size());
    for (size_t i = 0; i < cells.size(); ++i) {
      row.famInfos[i].id = cells[i].first;
      row.famInfos[i].data = StringRef(cells[i].second);
      row.famInfos[i].len = static_cast<int>(cells[i].second.size());
      row.famInfos[i].timeRange = {times[i], times[i]};
    }
  }
};

class ImportedRows : public testing::Test {
 protected:
  ImportedRows() : table_(rig_.NewTable(kLayout, true)) {}

  int Load(std::vector<LoadedRow>& rows) {
    BulkLoader loader;
    if (const int err = loader.Init(rig_.env, *table_.state, "uuid-1")) return err;
    int err = 0;
    for (LoadedRow& row : rows) {
      row.Point();
      if ((err = loader.AppendRow(row.row)) != 0) break;
    }
    const int finished = loader.FinishBulkLoad();
    return err != 0 ? err : finished;
  }

  minicluster::TabletRecord TabletOf(const std::string& key) {
    for (const auto& tablet : rig_.cluster.Tablets(table_.fid())) {
      if (key >= tablet.startkey() && (tablet.endkey().empty() || key < tablet.endkey())) {
        return tablet;
      }
    }
    ADD_FAILURE() << "no tablet holds " << key;
    return {};
  }

  // Puts the rows, each to the tablet that holds it now.
  void Put(const std::vector<TableClient::Row>& rows) {
    std::map<std::string, std::pair<minicluster::TabletRecord, std::vector<TableClient::Row>>> by;
    for (const TableClient::Row& row : rows) {
      const auto tablet = TabletOf(row.key);
      auto& [record, list] = by[tablet.startkey()];
      record = tablet;
      list.push_back(row);
    }
    for (const auto& [start, each] : by) {
      const auto& [tablet, list] = each;
      PutResponse reply;
      ASSERT_EQ(tables_.Put(rig_.cluster.MasterOf(tablet.fid().cid()), tablet.fid(), list, &reply),
                0);
      for (const auto status : reply.row_status()) ASSERT_EQ(status, 0);
    }
  }

  // Every key as the store shows it, every version, and each tablet's scan of newest versions.
  void Compare(const TableModel& model, int round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    for (int i = 0; i < kKeys; ++i) {
      const std::string key = KeyOf(i);
      const auto row = rig_.cluster.Row(table_.fid(), key);
      const auto wanted = model.find(key);
      ASSERT_EQ(row.has_value(), wanted != model.end()) << key;
      if (!row) continue;
      RowModel shown;
      for (const auto& family : row->families()) {
        for (const auto& column : family.columns()) {
          for (const auto& cell : column.cells()) {
            shown[family.id()][column.name()][cell.time()] = cell.payload();
          }
        }
      }
      ASSERT_EQ(shown, wanted->second) << key;
    }
    std::map<std::string, std::map<int32_t, std::string>> scanned, expected;
    for (const auto& [key, row] : model) {
      for (const auto& [id, family] : row) expected[key][id] = Newest(family);
    }
    for (const auto& tablet : rig_.cluster.Tablets(table_.fid())) {
      ScanRequest request;
      *request.mutable_tablet() = tablet.fid();
      request.set_startkey(tablet.startkey());
      ScanResponse reply;
      std::vector<std::pair<std::string, TableClient::Families>> rows;
      ASSERT_EQ(tables_.Scan(rig_.cluster.MasterOf(tablet.fid().cid()), request, reply, rows), 0);
      for (const auto& [key, families] : rows) {
        EXPECT_TRUE(key >= tablet.startkey() && (tablet.endkey().empty() || key < tablet.endkey()))
            << key;
        for (const auto& [id, cells] : families) scanned[key][id] = cells;
      }
    }
    EXPECT_EQ(scanned, expected);
  }

  BulkRig rig_;
  BulkTable& table_;
  TableClient tables_{rig_.cluster};
};

TEST_F(ImportedRows, PutsDeletesLoadsSplitsAndMergesFollowTheModel) {
  const uint32_t seed = std::random_device()();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::cout << "seed " << seed << std::endl;
  std::mt19937 random(seed);
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
  const int64_t times[] = {3, 5, 7, 9};
  TableModel model;
  std::vector<LoadedRow> last;
  for (int round = 0; round < 12; ++round) {
    // A load; now and then the one before again, whose spills repeat those imported then, or
    // its rows with other values and times, whose spills repeat the keys alone.
    std::vector<LoadedRow> rows;
    if (round % 4 == 3) {
      rows = last;
    } else if (round % 4 == 2) {
      rows = last;
      for (LoadedRow& row : rows) {
        for (size_t i = 0; i < row.cells.size(); ++i) {
          row.times[i] = times[pick(3)];
          row.values[i] = "R" + std::to_string(round) + row.key;
          row.cells[i].second = TableClient::Cells("c", row.values[i], row.times[i]);
        }
      }
    } else {
      for (int i = 0; i < kKeys; ++i) {
        if (pick(3) != 0) continue;
        LoadedRow& row = rows.emplace_back();
        row.key = KeyOf(i);
        const int families = 1 + pick(3);  // 1, 2 or both
        for (int32_t id = 1; id <= 2; ++id) {
          if ((families & id) == 0) continue;
          const int64_t time = times[pick(3)];
          row.values.push_back("L" + std::to_string(round) + row.key);
          row.cells.emplace_back(id, TableClient::Cells("c", row.values.back(), time));
          row.times.push_back(time);
        }
      }
      last = rows;
    }
    for (const LoadedRow& row : rows) {
      for (size_t i = 0; i < row.cells.size(); ++i) {
        model[row.key][row.cells[i].first]["c"][row.times[i]] = row.values[i];
      }
    }
    ASSERT_EQ(Load(rows), 0);
    Compare(model, round);

    // Puts and deletes over what was loaded and what was not.
    std::vector<TableClient::Row> puts;
    for (int i = 0; i < kKeys; ++i) {
      if (pick(4) != 0) continue;
      const std::string key = KeyOf(i);
      const int32_t id = 1 + pick(2);
      const int64_t time = times[pick(4)];
      FamilyModel& family = model[key][id];
      switch (pick(4)) {
        case 0: {
          const std::string column = pick(2) == 0 ? "c" : "d";
          const std::string value = "P" + std::to_string(round) + key;
          puts.push_back({key, {{id, TableClient::Cells(column, value, time)}}});
          family[column][time] = value;
          break;
        }
        case 1:
          puts.push_back({key, {{id, DeleteCells("c", time, false)}}});
          if (family.contains("c")) {
            std::erase_if(family["c"], [&](const auto& v) { return v.first <= time; });
            if (family["c"].empty()) family.erase("c");
          }
          break;
        case 2:
          puts.push_back({key, {{id, DeleteCells("c", time, true)}}});
          if (family.contains("c")) {
            family["c"].erase(time);
            if (family["c"].empty()) family.erase("c");
          }
          break;
        default:
          puts.push_back({key, {{id, DeleteCells("", time, false)}}});
          Erase(family, [&](int64_t stored) { return stored <= time; });
      }
      Prune(model, key);
    }
    Put(puts);
    Compare(model, round);

    // The tablets change under the rows between rounds.
    const auto tablets = rig_.cluster.Tablets(table_.fid());
    if (round % 3 == 0) {
      const auto& tablet = tablets[static_cast<size_t>(pick(static_cast<int>(tablets.size())))];
      const int first = tablet.startkey().empty() ? 0 : std::stoi(tablet.startkey().substr(1));
      const int end = tablet.endkey().empty() ? kKeys : std::stoi(tablet.endkey().substr(1));
      if (end - first >= 2)
        rig_.cluster.Split(tablet.fid(), KeyOf(first + 1 + pick(end - first - 1)));
    } else if (round % 3 == 1 && tablets.size() > 2) {
      rig_.cluster.Merge(
          tablets[static_cast<size_t>(pick(static_cast<int>(tablets.size()) - 1))].fid());
    }
    table_.state->ClearTabletCache();
    Compare(model, round);
  }

  // Once a write has moved every row of a spill into records, the tablet no longer reads it.
  std::vector<TableClient::Row> all;
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = KeyOf(i);
    all.push_back({key, {{1, TableClient::Cells("e", "last", 1)}}});
    model[key][1]["e"][1] = "last";
  }
  Put(all);
  Compare(model, -1);
  for (const auto& tablet : rig_.cluster.Tablets(table_.fid())) {
    EXPECT_EQ(tablet.spills_size(), 0) << tablet.startkey();
  }
}

// Puts into a family of one version, added after a load left the tablet's rows in a spill: each
// row's loaded versions become its records first, and once every row of the spill has moved, the
// tablet lets go of it. The puts after that store their rows where they lie in the request, over
// those records, a put older than the stored version losing to it.
TEST_F(ImportedRows, OneVersionPutsOverLoadedRowsTakeTheLoadedVersionsFirst) {
  const minicluster::TabletRecord first = TabletOf(KeyOf(0));
  const int end = std::stoi(first.endkey().substr(1));
  std::vector<LoadedRow> rows(static_cast<size_t>(end));
  TableModel model;
  for (int i = 0; i < end; ++i) {
    LoadedRow& row = rows[static_cast<size_t>(i)];
    row.key = KeyOf(i);
    row.values = {"L" + row.key};
    row.times = {5};
    row.cells = {{1, TableClient::Cells("c", row.values[0], 5)}};
    model[row.key][1]["c"][5] = row.values[0];
  }
  ASSERT_EQ(Load(rows), 0);
  ASSERT_GT(TabletOf(KeyOf(0)).spills_size(), 0);
  // A tablet adopts spills only while no family limits its versions, and a family's lower limit
  // moves them into records: the family of one version comes after, as a new one.
  ColumnFamilyCreateRequest create;
  *create.mutable_table() = first.table();
  create.mutable_schfamily()->set_name("one");
  create.mutable_cfattr()->mutable_schfamily()->set_name("one");
  create.mutable_cfattr()->mutable_schfamily()->set_maxversions(1);
  ColumnFamilyCreateResponse created;
  ASSERT_EQ(tables_.plain.Call(rig_.cluster.MasterOf(first.table().cid()), ColumnFamilyCreateProc,
                               create, created),
            0);
  constexpr int32_t kOne = 3;

  // Times 3 and 9 in turn, then 6 over each.
  for (const bool again : {false, true}) {
    std::vector<TableClient::Row> puts;
    for (int i = 0; i < end; ++i) {
      const std::string key = KeyOf(i);
      const int64_t time = again ? 6 : i % 2 == 0 ? 3 : 9;
      const std::string value = "P" + std::to_string(time) + key;
      puts.push_back({key, {{kOne, TableClient::Cells("c", value, time)}}});
      Versions& versions = model[key][kOne]["c"];
      if (versions.empty() || time > versions.begin()->first) versions = {{time, value}};
    }
    Put(puts);
    Compare(model, again ? 1 : 0);
    EXPECT_EQ(TabletOf(KeyOf(0)).spills_size(), 0);
  }
}

}  // namespace
}  // namespace vekt::fs
