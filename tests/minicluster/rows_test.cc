// The cells of stored rows under seeded random writes, against a model of their versions: in a
// row's record, and as the store keeps them, a record a version.
#include "minicluster/model/rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <vector>

#include "minicluster/model/row_cells.h"
#include "minicluster/model/tables.h"
#include "minicluster/store/refusal.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs::minicluster {
namespace {

constexpr int32_t kFamily = 3;

// Column → time → the version, newest first.
using Model = std::map<std::string, std::map<int64_t, Cell, std::greater<>>>;

void Apply(Model& model, const FamilyCells& written) {
  const auto erase = [](auto& versions, const Cell& cell) {
    std::erase_if(versions, [&](const auto& version) {
      return cell.type == CellType::kDeleteAll ? version.first <= cell.time
                                               : version.first == cell.time;
    });
  };
  for (const Cell& cell : written.rowCells) {
    if (!cell.IsDelete()) continue;
    for (auto& [name, versions] : model) erase(versions, cell);
  }
  for (const Column& column : written.columns) {
    auto& versions = model[column.name];
    for (const Cell& cell : column.cells) {
      if (cell.IsDelete()) erase(versions, cell);
    }
    for (const Cell& cell : column.cells) {
      if (cell.IsDelete() || cell.type == CellType::kMap) continue;
      // A string reads back as kBinary8 whatever width carried it.
      versions[cell.time] = {
          .type = cell.type == CellType::kExternalFile ? cell.type : CellType::kBinary8,
          .time = cell.time,
          .payload = cell.payload};
    }
  }
  std::erase_if(model, [](const auto& column) { return column.second.empty(); });
}

FamilyCells Expected(const Model& model) {
  FamilyCells cells;
  for (const auto& [name, versions] : model) {
    Column& column = cells.columns.emplace_back(Column{.name = name});
    for (const auto& [time, cell] : versions) column.cells.push_back(cell);
  }
  return cells;
}

// What a client might write to the family: mostly new versions, now and then out of order, at a
// time already taken, or with deletes of each kind.
FamilyCells RandomWrite(std::mt19937_64& random) {
  const std::string names[] = {"", "a", "b", "bb", std::string(1, '\xff')};
  const auto pick = [&](auto count) { return static_cast<int>(random() % count); };
  FamilyCells written;
  const bool adds = pick(3) != 0;
  if (!adds && pick(4) == 0) {
    written.rowCells.push_back(
        {.type = pick(2) ? CellType::kDeleteAll : CellType::kDeleteExact, .time = pick(20)});
  }
  const int columns = pick(4);
  for (int c = 0; c < columns; ++c) {
    Column column{.name = names[pick(std::size(names))]};
    const int cells = pick(4);
    for (int i = 0; i < cells; ++i) {
      Cell cell{.time = pick(20)};
      const int kind = pick(adds ? 8 : 10);
      if (kind >= 8) {
        cell.type = kind == 8 ? CellType::kDeleteAll : CellType::kDeleteExact;
      } else if (kind == 7) {
        cell.type = CellType::kExternalFile;
        cell.payload = std::string(12, static_cast<char>('f' + pick(4)));
      } else if (kind == 6) {
        cell.type = CellType::kMap;
      } else {
        cell.payload = std::string(pick(2) ? 300 : pick(5), static_cast<char>('v' + pick(4)));
        cell.entryTime = pick(2);
      }
      column.cells.push_back(cell);
    }
    written.columns.push_back(std::move(column));
  }
  return written;
}

TEST(Rows, VersionsFollowEveryWriteAsAModelOfThemDoes) {
  const uint64_t seed = std::random_device()();
  SCOPED_TRACE(seed);
  std::mt19937_64 random(seed);
  for (int round = 0; round < 200; ++round) {
    RowRecord row;
    Model model;
    for (int write = 0; write < 40; ++write) {
      const FamilyCells written = RandomWrite(random);
      ApplyCells(row, kFamily, written);
      Apply(model, written);
      const StoredFamily* family = FindFamily(row, kFamily);
      ASSERT_EQ(family != nullptr, !model.empty()) << "round " << round << " write " << write;
      if (!family) continue;
      const ReadLimits all{.maxVersions = INT_MAX};
      ASSERT_EQ(ReadFamily(*family, all), Expected(model))
          << "round " << round << " write " << write;
      // The stored bytes are those that the writer of a whole family writes.
      ASSERT_EQ(family->cells(), WriteCells(Expected(model)));
      for (const auto& [name, versions] : model) {
        const std::optional<StoredCell> newest = Newest(row, kFamily, name);
        ASSERT_TRUE(newest.has_value());
        EXPECT_EQ(newest->time(), versions.begin()->first);
        EXPECT_EQ(newest->type(), static_cast<int32_t>(versions.begin()->second.type));
        EXPECT_EQ(newest->payload(), versions.begin()->second.payload);
      }
      EXPECT_FALSE(Newest(row, kFamily, "absent").has_value());
    }
  }
}

// Rows whose keys differ only in zero bytes and their neighbours, which must stay apart.
const std::string kKeys[] = {
    "r", std::string("r\0", 2), std::string("r\0\xff", 3), std::string("r\0\1", 3), "r\1", ""};

// The row as its records give it back, and whether it has any.
bool Assembled(Txn& txn, const std::string& rows, const std::string& key, RowRecord& row) {
  RowAssembler assembler;
  assembler.Start(row, key);
  txn.Scan(RowKey(rows, key), [&](std::string_view stored, std::string_view value) {
    assembler.Add(stored.substr(rows.size()), value);
    return true;
  });
  return assembler.Finish();
}

// Seeded random writes to rows of one family, as RowWriter makes them, checked against the model
// after each. The family's limit of versions is drawn from `limits` now and then (0 for none);
// with `toldLimit` each write hands it to Apply, which then stores a column given one version on
// its own way, as a put does.
void WriteAndReadAgainstTheModel(std::span<const size_t> limits, bool toldLimit) {
  const uint64_t seed = std::random_device()();
  SCOPED_TRACE(seed);
  std::mt19937_64 random(seed);
  Store store(test::MakeTempDir());
  TabletRecord tablet;
  tablet.mutable_fid()->set_cid(2049);
  tablet.mutable_fid()->set_cinum(17);
  const std::string rows = RowsKey(tablet.fid());
  std::map<std::string, Model> models;
  size_t keep = limits.front();
  for (int write = 0; write < 2000; ++write) {
    const std::string& key = kKeys[random() % std::size(kKeys)];
    FamilyCells written = RandomWrite(random);
    // A column named twice in one write would be trimmed at each of its turns.
    std::set<std::string> names;
    std::erase_if(written.columns, [&](const Column& c) { return !names.insert(c.name).second; });
    if (random() % 8 == 0) keep = limits[random() % limits.size()];
    Model& model = models[key];
    {
      Txn txn(store, Access::kUpdate);
      RowCells cells(txn, tablet, key, {});
      // Now and then the whole row goes, up to a time, before the write.
      if (random() % 10 == 0) {
        const int64_t time = static_cast<int64_t>(random() % 20);
        cells.DeleteAll(time);
        Apply(model, {.rowCells = {{.type = CellType::kDeleteAll, .time = time}}});
      }
      cells.Apply(kFamily, written, toldLimit ? keep : 0);
      Apply(model, written);
      // A family that limits its versions trims the columns given one, at every write.
      if (keep > 0) cells.KeepNewest(kFamily, keep);
      for (const Column& column : written.columns) {
        const auto found = model.find(column.name);
        if (keep == 0 || found == model.end() ||
            std::ranges::none_of(column.cells, [](const Cell& cell) {
              return !cell.IsDelete() && cell.type != CellType::kMap;
            })) {
          continue;
        }
        while (found->second.size() > keep) found->second.erase(std::prev(found->second.end()));
      }
      cells.Finish(write);
      txn.Commit();
    }
    Txn txn(store, Access::kRead);
    RowRecord row;
    ASSERT_EQ(Assembled(txn, rows, key, row), !model.empty()) << "write " << write;
    if (model.empty()) continue;
    EXPECT_EQ(row.key(), key);
    EXPECT_EQ(row.puttime(), write);
    ASSERT_EQ(row.families_size(), 1);
    ASSERT_EQ(row.families(0).cells(), WriteCells(Expected(model))) << "write " << write;

    // Read where the store keeps them, the row's versions give what its record gives.
    google::protobuf::RepeatedPtrField<std::string> named;
    named.Add("a");
    named.Add("bb");
    const ReadLimits kLimits[] = {
        {},
        {.maxVersions = 2},
        {.minTime = 5, .maxTime = 12, .maxVersions = INT_MAX},
        {.maxVersions = 2, .columns = &named},
    };
    bool visited = false;
    ScanStoredRows(txn, tablet, key, [&](const StoredRow& stored) {
      visited = true;
      EXPECT_EQ(stored.key(), key);
      EXPECT_TRUE(stored.inPlace());
      for (const ReadLimits& limits : kLimits) {
        std::string fromRecord, inPlace;
        EXPECT_EQ(AppendVersions(stored.versions(), limits, inPlace),
                  AppendFamily(row.families(0), limits, fromRecord));
        EXPECT_EQ(inPlace, fromRecord) << "write " << write << " most " << limits.maxVersions;
      }
      return false;
    });
    EXPECT_TRUE(visited) << "write " << write;
  }

  // The tablet's records give its rows back in the order of their keys, each whole. Read into one
  // place, a row's head says nothing of the version read before it.
  Txn txn(store, Access::kRead);
  std::vector<std::string> seen;
  RecordKey read;
  txn.Scan(rows, [&](std::string_view stored, std::string_view) {
    EXPECT_TRUE(ReadRecordKey(stored.substr(rows.size()), read));
    if (read.family == 0) {
      EXPECT_TRUE(read.column.empty() && !read.only && read.time == 0) << read.row;
    }
    const std::string key = UnescapedRow(read.escapedRow);
    if (seen.empty() || seen.back() != key) seen.push_back(key);
    return true;
  });
  std::vector<std::string> expected;
  for (const auto& [key, model] : models) {
    if (!model.empty()) expected.push_back(key);
  }
  EXPECT_EQ(seen, expected);
  // A scan meets each row under its own key, whether that had to be unescaped or not: the row that
  // follows one does not show through.
  std::vector<std::string> scanned;
  ScanStoredRows(txn, tablet, "", [&](const StoredRow& stored) {
    scanned.emplace_back(stored.key());
    return true;
  });
  EXPECT_EQ(scanned, expected);
}

TEST(Rows, RecordsOfVersionsFollowTheSameWritesAsTheModel) {
  const size_t kThree[] = {3};
  WriteAndReadAgainstTheModel(kThree, false);
}

// A column of a family that keeps one version has one record, without its time; it becomes timed
// records and back again as the limit changes between the writes, and reads the same all along.
TEST(Rows, ColumnsKeptAsOneVersionFollowTheModelAsTheirLimitChanges) {
  const size_t kLimits[] = {1, 3, 0, 1};
  WriteAndReadAgainstTheModel(kLimits, true);
}

// Updates of several rows, each stored as a put stores it (PutTrimmed where it can, else a
// RowCells told each family's limit), against the same updates stored a record a version and
// trimmed after (Apply told no limit, then KeepNewest) in a tablet of their own. Rows in key order
// and out of it, a row put twice in one update, limits changed between updates, deletes between
// puts, older and equal times, and keys and names with 00 bytes all read the same from both.
TEST(Rows, PutsOfManyRowsReadAsVersionsKeptARecordEachAndTrimmedAfter) {
  const auto put = [](int64_t time, std::string value) {
    return Cell{.type = CellType::kBinary8, .time = time, .payload = std::move(value)};
  };
  const auto upTo = [](int64_t time) { return Cell{.type = CellType::kDeleteAll, .time = time}; };
  const auto exact = [](int64_t time) {
    return Cell{.type = CellType::kDeleteExact, .time = time};
  };
  using Families = std::vector<std::pair<int32_t, FamilyCells>>;
  struct Row {
    std::string key;
    Families families;
    std::optional<int64_t> deleteUpTo;  // The whole row's, where it has no families.
  };
  // Each column `name` of `family` given one version at `time`, its value the key and the time.
  const auto each = [&](const std::vector<std::string>& keys, int32_t family,
                        std::vector<std::string> names, int64_t time) {
    std::vector<Row> rows;
    for (const std::string& key : keys) {
      FamilyCells cells;
      for (const std::string& name : names) {
        cells.columns.push_back(
            {.name = name, .cells = {put(time, key + "@" + std::to_string(time))}});
      }
      rows.push_back({.key = key, .families = {{family, std::move(cells)}}});
    }
    return rows;
  };
  // The limits of families 1 and 2 (0 for none) for the update's rows, all stored in one update.
  struct Step {
    size_t first, second;
    std::vector<Row> rows;
  };
  const std::string zeroes("r\0", 2), zeroOne("r\0\1", 3), named("a\0\1", 3);
  const std::vector<std::string> inOrder = {"r0", "r1", "r2", "r3", "r4"};
  const struct {
    const char* name;
    std::vector<Step> steps;
  } kCases[] = {
      {"one version: newer, older, then the same time, rows in key order",
       {{1, 1, each(inOrder, 1, {"c", "d"}, 5)},
        {1, 1, each(inOrder, 1, {"c", "d"}, 7)},
        {1, 1, each(inOrder, 1, {"c"}, 6)},
        {1, 1, each({"r1", "r3"}, 1, {"d"}, 7)}}},
      {"every other row holds an only version as the limit grows, in one update in key order",
       {{1, 1, each({"r1", "r3"}, 1, {"c"}, 5)},
        {3, 1, each(inOrder, 1, {"c"}, 6)},
        {3, 1, each(inOrder, 1, {"c"}, 4)},
        {1, 1, each(inOrder, 1, {"c"}, 3)},
        {2, 1, each({"r0", "r2", "r4"}, 1, {"c"}, 8)}}},
      {"the limit grows where the next column or family holds an only version",
       {{1, 1, each({"r1"}, 1, {"c", "d"}, 5)},
        {1, 1, each({"r1"}, 2, {"c"}, 5)},
        {3, 3, each({"r0", "r1"}, 1, {"c"}, 6)},
        {3, 3, each({"r1"}, 1, {"d"}, 6)},
        {3, 3, each({"r1"}, 2, {"c"}, 6)}}},
      {"families of both kinds in each row, and rows out of key order",
       {{1,
         2,
         {{"r2",
           {{1, {.columns = {{"c", {put(5, "a")}}}}}, {2, {.columns = {{"c", {put(5, "b")}}}}}}},
          {"r0",
           {{1, {.columns = {{"c", {put(5, "c")}}}}}, {2, {.columns = {{"c", {put(5, "d")}}}}}}},
          {"r1",
           {{2, {.columns = {{"c", {put(5, "e")}}}}}, {1, {.columns = {{"c", {put(5, "f")}}}}}}}}},
        {2,
         1,
         {{"r1",
           {{1, {.columns = {{"c", {put(6, "g")}}}}}, {2, {.columns = {{"c", {put(4, "h")}}}}}}},
          {"r2",
           {{1, {.columns = {{"c", {put(6, "i")}}}}}, {2, {.columns = {{"c", {put(6, "j")}}}}}}},
          {"r0",
           {{2, {.columns = {{"c", {put(6, "k")}}}}},
            {1, {.columns = {{"c", {put(4, "l")}}}}}}}}}}},
      {"a row put twice in one update, and a column named twice in one put",
       {{1,
         3,
         {{"r", {{1, {.columns = {{"c", {put(5, "a")}}}}}}},
          {"r", {{1, {.columns = {{"c", {put(4, "b")}}, {"c", {put(6, "c")}}}}}}},
          {"r", {{1, {.columns = {{"c", {put(6, "z")}}}}}}},
          {"r", {{2, {.columns = {{"c", {put(5, "d")}}}}}}},
          {"r", {{2, {.columns = {{"c", {put(5, "e")}}}}}}}}},
        {3,
         1,
         {{"r", {{1, {.columns = {{"c", {put(7, "f")}}}}}}},
          {"r", {{2, {.columns = {{"c", {put(3, "g")}}}}}}},
          {"r", {{1, {.columns = {{"c", {put(7, "h")}}}}}}}}}}},
      {"keys and names with 00 bytes beside their neighbours",
       {{1, 1, each({"r", zeroes, zeroOne, "r\1"}, 1, {"", std::string(1, '\0'), named, "a"}, 5)},
        {3, 1, each({"r", zeroes, zeroOne, "r\1"}, 1, {"", named}, 6)},
        {1, 1, each({"r", zeroOne}, 1, {std::string(1, '\0'), named, "a"}, 4)},
        {0, 1, each({zeroes, "r\1"}, 1, {"", "a"}, 7)},
        {1, 1, each({"r", zeroes, zeroOne, "r\1"}, 1, {"", std::string(1, '\0'), named, "a"}, 8)}}},
      {"deletes between the puts: of a version, of a column, of a family and of a row",
       {{1, 1, each(inOrder, 1, {"c", "d"}, 5)},
        {1,
         1,
         {{"r0", {{1, {.columns = {{"c", {exact(5)}}, {"d", {exact(4)}}}}}}},
          {"r1", {{1, {.columns = {{"c", {upTo(5), put(3, "a")}}}}}}},
          {"r2", {{1, {.rowCells = {exact(5)}}}}},
          {"r3", {{1, {.rowCells = {upTo(4)}}}}},
          {"r4", {}, 5}}},
        {1, 1, each(inOrder, 1, {"c"}, 2)},
        {2, 1, each(inOrder, 1, {"d"}, 1)},
        {1, 1, {{"r0", {}, 3}, {"r1", {}, 9}}},
        {1, 1, each(inOrder, 1, {"c", "d"}, 4)}}},
  };

  Store store(test::MakeTempDir());
  TabletRecord stored, reference;
  stored.mutable_fid()->set_cid(2049);
  stored.mutable_fid()->set_cinum(17);
  reference.mutable_fid()->set_cid(2049);
  reference.mutable_fid()->set_cinum(18);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      // Each case's rows from an empty tablet.
      Txn txn(store, Access::kUpdate);
      txn.EraseAll(RowsKey(stored.fid()));
      txn.EraseAll(RowsKey(reference.fid()));
      txn.Commit();
    }
    int at = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE("step " + std::to_string(at++));
      const auto limit = [&](int32_t family) { return family == 1 ? step.first : step.second; };
      Txn txn(store, Access::kUpdate);
      std::string storage;
      for (const Row& row : step.rows) {
        std::vector<size_t> keeps;
        for (const auto& family : row.families) keeps.push_back(limit(family.first));
        // As RowWriter stores a row.
        const bool limited =
            !keeps.empty() && std::ranges::none_of(keeps, [](size_t k) { return k == 0; });
        if (!limited || !RowCells::PutTrimmed(txn, stored, RowsKey(stored.fid()), row.key,
                                              row.families, keeps, storage)) {
          RowCells cells(txn, stored, row.key, {.versions = true, .putTime = false});
          if (row.deleteUpTo) cells.DeleteAll(*row.deleteUpTo);
          for (size_t i = 0; i < row.families.size(); ++i) {
            cells.Apply(row.families[i].first, row.families[i].second, keeps[i]);
          }
          for (size_t i = 0; i < row.families.size(); ++i) {
            if (keeps[i] > 0) cells.KeepNewest(row.families[i].first, keeps[i]);
          }
          cells.Finish(0);
        }
        RowCells cells(txn, reference, row.key, {.versions = true, .putTime = false});
        if (row.deleteUpTo) cells.DeleteAll(*row.deleteUpTo);
        for (const auto& [family, written] : row.families) cells.Apply(family, written);
        for (size_t i = 0; i < row.families.size(); ++i) {
          if (keeps[i] > 0) cells.KeepNewest(row.families[i].first, keeps[i]);
        }
        cells.Finish(0);
      }
      txn.Commit();

      Txn read(store, Access::kRead);
      const ReadLimits kLimits[] = {
          {}, {.maxVersions = 3}, {.minTime = 4, .maxTime = 6, .maxVersions = 3}};
      const auto rowsOf = [&](const TabletRecord& tablet) {
        std::vector<std::string> rows;
        ScanStoredRows(read, tablet, "", [&](const StoredRow& row) {
          std::string shown = std::string(row.key()) + " = " + row.record().SerializeAsString();
          for (const ReadLimits& limits : kLimits) {
            for (const StoredFamily& family : row.record().families()) {
              std::string cells;
              shown += AppendFamily(family, limits, cells) ? " | " : " - ";
              shown += cells;
            }
          }
          rows.push_back(std::move(shown));
          return true;
        });
        return rows;
      };
      ASSERT_EQ(rowsOf(stored), rowsOf(reference));
      for (const Row& row : step.rows) {
        RowRecord found, expected;
        EXPECT_EQ(Assembled(read, RowsKey(stored.fid()), row.key, found),
                  Assembled(read, RowsKey(reference.fid()), row.key, expected));
        EXPECT_EQ(found.SerializeAsString(), expected.SerializeAsString());
      }
    }
  }
}

// Both sources of a read's cells refuse bytes that do not read, as damage.
TEST(Rows, CellsThatDoNotReadAreRefusedFromEitherSource) {
  const std::string cells =
      WriteCells({.columns = {{.name = "a", .cells = {{.time = 7, .payload = "xyz"}}}}});
  const std::string value = cells.substr(4);  // After the map marker and the column's name.
  const auto statusOf = [](const std::function<void()>& read) {
    try {
      read();
    } catch (const Refusal& refusal) {
      return refusal.status;
    }
    return 0;
  };
  const std::string kDamaged[] = {value.substr(0, value.size() - 1), value + 'z',
                                  value.substr(0, 5)};
  for (const std::string& damaged : kDamaged) {
    SCOPED_TRACE(damaged.size());
    std::string out;
    const StoredVersion version{.family = 1, .column = "a", .value = damaged};
    EXPECT_EQ(statusOf([&] { AppendVersions({&version, 1}, {}, out); }), EIO);
    StoredFamily family;
    family.set_cells(cells.substr(0, 4) + damaged);
    EXPECT_EQ(statusOf([&] { AppendFamily(family, {}, out); }), EIO);
  }
  // The same bytes whole read from either.
  std::string fromRecord, inPlace;
  const StoredVersion version{.family = 1, .column = "a", .value = value};
  StoredFamily family;
  family.set_cells(cells);
  ASSERT_TRUE(AppendVersions({&version, 1}, {}, inPlace));
  ASSERT_TRUE(AppendFamily(family, {}, fromRecord));
  EXPECT_EQ(inPlace, fromRecord);
  EXPECT_EQ(inPlace, cells);
}

}  // namespace
}  // namespace vekt::fs::minicluster
