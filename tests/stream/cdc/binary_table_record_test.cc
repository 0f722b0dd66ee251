// Change records of binary-table rows, laid out by the mini cluster's own writer of the cell
// format: the worked examples byte for byte, and seeded rows whose names and qualifiers hold every
// byte, checked by the Python model and read by jq.
#include "stream/cdc/binary_table_record.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/arena.h"
#include "minicluster/model/cells.h"
#include "proto/dbserver.pb.h"
#include "stream/cdc/record_text.h"
#include "table/document/cf_id_path_map.h"
#include "table/request/key_value.h"
#include "tests/stream/cdc/record_model.h"

namespace vekt::fs {
namespace {

using minicluster::Cell;
using minicluster::CellType;
using minicluster::FamilyCells;
using namespace std::string_literals;

// Shows up as the record's $opTime, and as $fieldVersion for a cell that carries the default
// version.
constexpr uint64_t kRowTs = 1700000000123;

// Builds the two halves of a stored row together: the bytes in families and the lengths in crow
// that say where each family ends. The record is given pointers into this object, so the row must
// outlive it and must not be moved or changed while the record is in use.
struct BinaryRow {
  // Bytes and length are added in the same step and order, because the families are laid end to
  // end with nothing but the lengths to part them.
  void Add(int32_t id, const FamilyCells& cells) {
    const std::string bytes = minicluster::WriteCells(cells);
    families += bytes;
    FamilyValueIndex* family = crow.add_families();
    family->set_id(id);
    family->set_length(static_cast<uint32_t>(bytes.size()));
  }

  CDCBinaryTableRecord Record(const std::string& key) {
    // The key comes first and the families follow. Each call rebuilds this buffer, so a record
    // from an earlier call must not be used any more.
    data = key + families;
    crow.set_compressedkeylength(static_cast<uint32_t>(key.size()));
    crow.set_timestamp(kRowTs);
    return {&arena,
            &map,
            crow,
            false,
            false,
            data.data(),
            static_cast<uint32_t>(data.size()),
            3 * data.size() + 256};
  }

  Arena arena;
  // Declared before map, which is given its address. Names that a test adds after construction are
  // found as well, since the map goes through the pointer.
  IdToJsonPath names{{1, "cf"}};
  CfIdPathMap map{false, &names};
  CompressedRow crow;
  std::string families, data;
};

Cell Put(int64_t ts, std::string payload) { return {CellType::kBinary8, ts, 0, 0, payload}; }
Cell DeleteAll(int64_t ts) { return {CellType::kDeleteAll, ts, 0, 0, ""}; }
Cell DeleteExact(int64_t ts) { return {CellType::kDeleteExact, ts, 0, 0, ""}; }

TEST(CDCBinaryTableRecord, WorkedExamples) {
  // In a FamilyCells the first list holds cells of the family as a whole and the second its
  // columns. That is why the family delete has the path "cf" alone and the others have "cf.q".
  const struct {
    const char* name;
    FamilyCells cells;
    std::string mutations;
  } kCases[] = {
      {"put",
       {{}, {{"q", {Put(9, "v")}}}},
       R"([{"$fieldPath":"cf.q","$fieldOp":"$PUT","$fieldVersion":9,"$fieldValue":{"$binary":"dg=="}}])"},
      {"empty value",
       {{}, {{"q", {Put(9, "")}}}},
       R"([{"$fieldPath":"cf.q","$fieldOp":"$PUT","$fieldVersion":9,"$fieldValue":{"$binary":""}}])"},
      {"qualifier delete",
       {{}, {{"q", {DeleteAll(8)}}}},
       R"([{"$fieldPath":"cf.q","$fieldOp":"$DELETE","$fieldVersion":8}])"},
      {"family delete",
       {{DeleteAll(7)}, {}},
       R"([{"$fieldPath":"cf","$fieldOp":"$DELETE","$fieldVersion":7}])"},
      {"one version",
       {{}, {{"q", {DeleteExact(6)}}}},
       R"([{"$fieldPath":"cf.q","$fieldOp":"$DELETE_EXACT","$fieldVersion":6}])"},
      {"the latest version is the row's time",
       {{}, {{"q", {Put(minicluster::kDefaultVersion, "v")}}}},
       R"([{"$fieldPath":"cf.q","$fieldOp":"$PUT","$fieldVersion":1700000000123,"$fieldValue":{"$binary":"dg=="}}])"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BinaryRow row;
    row.Add(1, c.cells);
    CDCBinaryTableRecord record = row.Record("row1");
    const char* text = record.recAsJsonString();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(
        std::string(text),
        R"({"_id":{"$binary":"cm93MQ=="},"$opType":"$RECORD_UPDATE","$opTime":1700000000123,"$mutations":)" +
            c.mutations + "}");
    // The change of a binary table's row is told as mutations only; there is no document text to
    // ask for.
    EXPECT_EQ(record.docAsJsonString(), nullptr);
  }
}

TEST(CDCBinaryTableRecord, FamiliesAndCellsAreSeparatedByCommasOnly) {
  BinaryRow row;
  row.names[2] = "g";
  // Two versions of one qualifier give two mutations, in the order in which the cells are stored.
  row.Add(1, {{}, {{"a", {Put(2, "x"), Put(1, "y")}}}});
  // Placed between two families that do have cells, so that a comma written per family would show
  // up as a doubled one.
  row.Add(3, {{}, {}});  // not in the map, and without cells
  row.Add(2, {{}, {{"b", {Put(4, "z")}}, {"c", {DeleteAll(5)}}}});
  // The s suffix keeps both bytes; as a plain C string the key would end at its leading zero and
  // be empty.
  CDCBinaryTableRecord record = row.Record("\0\1"s);
  EXPECT_STREQ(
      record.recAsJsonString(),
      R"({"_id":{"$binary":"AAE="},"$opType":"$RECORD_UPDATE","$opTime":1700000000123,"$mutations":[)"
      R"({"$fieldPath":"cf.a","$fieldOp":"$PUT","$fieldVersion":2,"$fieldValue":{"$binary":"eA=="}},)"
      R"({"$fieldPath":"cf.a","$fieldOp":"$PUT","$fieldVersion":1,"$fieldValue":{"$binary":"eQ=="}},)"
      R"({"$fieldPath":"g.b","$fieldOp":"$PUT","$fieldVersion":4,"$fieldValue":{"$binary":"eg=="}},)"
      R"({"$fieldPath":"g.c","$fieldOp":"$DELETE","$fieldVersion":5}]})");

  // A family the map does not know goes by its id.
  BinaryRow unknown;
  unknown.Add(7, {{}, {{"q", {DeleteAll(3)}}}});
  // The record is a temporary that lives to the end of this statement, so its text is copied into
  // a string at once.
  EXPECT_NE(std::string(unknown.Record("k").recAsJsonString()).find(R"("$fieldPath":"7.q")"),
            std::string::npos);
}

TEST(CDCBinaryTableRecord, SeededRowsOfEveryByteMatchTheModel) {
  RecordModel model;
  std::mt19937_64 random(5);
  // Yields 0 to max bytes of any value, so names may hold zeros, quotes and sequences that are not
  // UTF-8.
  const auto bytes = [&](size_t max) {
    std::string out(random() % (max + 1), '\0');
    for (char& byte : out) byte = static_cast<char>(random() % 256);
    return out;
  };
  // Has each of the 256 byte values once, so that full coverage does not depend on what the
  // generator happens to give.
  std::string every;
  for (int byte = 0; byte < 256; ++byte) every += static_cast<char>(byte);
  std::string all;
  int records = 0;
  for (int seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(seed);
    BinaryRow row;
    std::string cells = "[";
    // Notes a cell for the model in hex, which needs no escaping and so does not lean on the code
    // under test. A null qualifier stands for a cell of the whole family. Calls must follow the
    // order of the record: family cells first, then columns by ascending qualifier.
    const auto describe = [&](const std::string& family, const std::string* qualifier,
                              const char* op, uint64_t version, const std::string& value) {
      if (cells.size() > 1) cells += ",";
      cells += "[\"" + HexOf(family) + "\"," +
               (qualifier != nullptr ? "\"" + HexOf(*qualifier) + "\"" : "null") + ",\"" + op +
               "\"," + std::to_string(version) + ",\"" + HexOf(value) + "\"]";
    };
    for (int32_t id = 1; id <= 3; ++id) {
      // Seeds with remainder 1, 2 or 3 give that family the name made of every byte, and remainder
      // 0 gives it to none. The suffix keeps the random names from being empty.
      const std::string name = seed % 4 == id ? every : bytes(6) + "f" + std::to_string(id);
      row.names[id] = name;
      FamilyCells family;
      if (random() % 4 == 0) {
        family.rowCells.push_back(DeleteAll(100 + id));
        describe(name, nullptr, "$DELETE", 100 + id, "");
      }
      // Qualifiers in ascending order, as the cell format keeps them.
      std::vector<std::string> qualifiers;
      for (int i = 0, n = static_cast<int>(random() % 3); i < n; ++i) {
        qualifiers.push_back(random() % 5 == 0 ? every : bytes(3) + "q");
      }
      // Bytes are compared unsigned: 0x80 must come after 0x7f, but where char is signed a plain
      // comparison of characters would put it first.
      std::sort(
          qualifiers.begin(), qualifiers.end(), [](const std::string& a, const std::string& b) {
            return std::lexicographical_compare(
                a.begin(), a.end(), b.begin(), b.end(),
                [](char x, char y) { return static_cast<uint8_t>(x) < static_cast<uint8_t>(y); });
          });
      // Both draws can give the same qualifier, for example the one of every byte, and a column
      // must appear once. Dropping repeats this way works only on the sorted list.
      qualifiers.erase(std::unique(qualifiers.begin(), qualifiers.end()), qualifiers.end());
      for (const std::string& qualifier : qualifiers) {
        minicluster::Column column{qualifier, {}};
        switch (random() % 3) {
          case 0: {
            const std::string value = random() % 3 == 0 ? every : bytes(10);
            column.cells.push_back(Put(50, value));
            describe(name, &qualifier, "$PUT", 50, value);
            break;
          }
          case 1:
            column.cells.push_back(DeleteAll(60));
            describe(name, &qualifier, "$DELETE", 60, "");
            break;
          default:
            column.cells.push_back(DeleteExact(70));
            describe(name, &qualifier, "$DELETE_EXACT", 70, "");
        }
        family.columns.push_back(std::move(column));
      }
      row.Add(id, family);
    }
    const std::string key = seed % 2 == 0 ? every : bytes(8) + "k";
    CDCBinaryTableRecord record = row.Record(key);
    const char* text = record.recAsJsonString();
    ASSERT_NE(text, nullptr);
    const std::string description = "{\"key\":\"" + HexOf(key) +
                                    "\",\"rowTs\":" + std::to_string(kRowTs) +
                                    ",\"cells\":" + cells + "]}";
    // The text is passed with its reported length, so a length that disagrees with the text fails
    // the check too.
    EXPECT_EQ(model.Check("binary", {text, record.recAsJsonStringLen()}, description), "ok")
        << text;
    all += std::string(text) + "\n";
    ++records;
  }
  // The count makes sure that none of the 40 lines is lost or split, in addition to each one being
  // readable.
  EXPECT_TRUE(JqReadsObjects(all, records));
}

// The cells of a change row never hold a 64-bit integer, so the record's rendering of one is
// checked on the cell alone.
TEST(CDCBinaryTableRecord, AValueHeldAsAnIntegerIsItsEightBytesLeastSignificantFirst) {
  // The second number shows the order: its bytes go out as 08, 07 and so on down to 01. The last
  // one checks that a negative number keeps all its eight bytes.
  const struct {
    int64_t number;
    const char* base64;
  } kCases[] = {
      {7, "BwAAAAAAAAA="},
      {0x0102030405060708, "CAcGBQQDAgE="},
      {-2, "/v////////8="},
  };
  const uint8_t q = 'q', value = 'v';
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.base64);
    Arena arena;
    RecordText text(&arena, 16);
    VektCKeyValue cell(&q, 1, true);
    cell.setValue(&value, 1);  // the integer stands in place of the bytes
    cell.setLongValue(c.number);
    AppendCellValue(text, cell);
    EXPECT_EQ(text.view(), c.base64);
  }
  // The same cell without setLongValue falls back to its bytes, so "v" comes out as "dg==".
  Arena arena;
  RecordText text(&arena, 16);
  VektCKeyValue cell(&q, 1, true);
  cell.setValue(&value, 1);
  AppendCellValue(text, cell);
  EXPECT_EQ(text.view(), "dg==");
}

TEST(CDCBinaryTableRecord, RowDeletesAndFailures) {
  {
    // A row delete is not decoded, and keeps its time as stored.
    BinaryRow row;
    row.crow.set_isdelete(true);
    row.crow.set_rowdelentrytimestamp(1);
    // The time is the 1 set above and not kRowTs, which Record also stores in the row.
    EXPECT_STREQ(row.Record("row1").recAsJsonString(),
                 R"({"_id":{"$binary":"cm93MQ=="},"$opType":"$RECORD_DELETE","$opTime":1})");
  }
  {
    // No family: an empty list.
    BinaryRow row;
    EXPECT_STREQ(
        row.Record("k").recAsJsonString(),
        R"({"_id":{"$binary":"aw=="},"$opType":"$RECORD_UPDATE","$opTime":1700000000123,"$mutations":[]})");
  }
  // The first two cases damage the header and leave the bytes good. The third keeps the total
  // size, so the lengths still fit the data and only reading the cells can fail.
  const struct {
    const char* name;
    void (*damage)(BinaryRow&);
  } kCases[] = {
      {"family id 0", [](BinaryRow& r) { r.crow.mutable_families(0)->set_id(0); }},
      {"cells past the data", [](BinaryRow& r) { r.crow.mutable_families(0)->set_length(1000); }},
      {"cells that do not read",
       [](BinaryRow& r) { r.families.assign(r.families.size(), '\xff'); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BinaryRow row;
    row.Add(1, {{}, {{"q", {Put(9, "v")}}}});
    // Must come before Record, which copies the families into the buffer that the record reads.
    c.damage(row);
    CDCBinaryTableRecord record = row.Record("k");
    // The very first call already answers with the failure text, while the mutations alone have no
    // such text and give null.
    EXPECT_STREQ(record.recAsJsonString(), CDCRecord::kRecordFailed);
    EXPECT_EQ(record.mutAsJsonString(), nullptr);
  }
}

}  // namespace
}  // namespace vekt::fs
