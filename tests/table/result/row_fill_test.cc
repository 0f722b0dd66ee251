// Rows laid out by the mini cluster's own writer of the cell format, read into results; and rows
// whose lengths, offsets or ids a peer got wrong, which are refused before anything is read.
#include "table/result/row_fill.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "format/rowcol/decoder.h"
#include "format/rowcol/parsed_row.h"
#include "minicluster/model/cells.h"
#include "proto/dbserver.pb.h"
#include "table/request/column_family.h"
#include "table/request/key_value.h"
#include "table/result/cell.h"
#include "table/result/result.h"
#include "tests/support/trace_capture.h"
#include "trace/gtrace.h"

namespace vekt::fs {
namespace {

using minicluster::Cell;
using minicluster::CellType;
using minicluster::Column;
using minicluster::FamilyCells;

const uint8_t* FillBytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

Cell Value(int64_t ts, const char* payload) { return {CellType::kBinary8, ts, 0, 0, payload}; }

// Family 3: a row delete at 50, column "a" with two versions, column "b"; family 5: column "c".
const FamilyCells kThree{{{CellType::kDeleteAll, 50, 0, 0, ""}},
                         {{"a", {Value(9, "a9"), Value(7, "a7")}}, {"b", {Value(8, "b8")}}}};
const FamilyCells kFive{{}, {{"c", {Value(6, "c6")}}}};

struct StoredRow {
  StoredRow() {
    const std::string three = minicluster::WriteCells(kThree);
    const std::string five = minicluster::WriteCells(kFive);
    bytes = "key" + three + five;
    crow.set_compressedkeylength(3);
    for (const auto& [id, len] : {std::pair{3, three.size()}, std::pair{5, five.size()}}) {
      auto* f = crow.add_families();
      f->set_id(id);
      f->set_length(static_cast<uint32_t>(len));
    }
  }
  std::string bytes;
  CompressedRow crow;
};

VektCResult KeyValueResult() { return {"ns", 2, "t", 1, FillBytes("key"), 3, 1, false, false}; }

std::string Text(const uint8_t* bytes, size_t len) {
  return {reinterpret_cast<const char*>(bytes), len};
}

// Every cell as "qualifier=value@ts", or "qualifier!@ts" for a delete, by position.
std::vector<std::string> Cells(const VektCResult& result) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < result.getCellCount(); ++i) {
    VektCCell cell(false);
    EXPECT_EQ(result.getCellAt(i, &cell), 0);
    out.push_back(Text(cell.qualifier(), cell.qualLen()) + "=" + Text(cell.value(), cell.valLen()) +
                  "@" + std::to_string(cell.ts()));
  }
  return out;
}

TEST(RowFill, StoredRowsKeepTheirFamilyDeletes) {
  StoredRow row;
  VektCResult result = KeyValueResult();
  ASSERT_EQ(extractResult(result, row.bytes.data(), row.bytes.size(), row.crow), 0);
  ASSERT_EQ(result.getNumFam(), 2);
  EXPECT_EQ(result.getCfId(0), 3);
  EXPECT_EQ(result.getCfId(1), 5);
  EXPECT_EQ(result.getCFCellCount(0), 4u);
  EXPECT_EQ(Cells(result),
            (std::vector<std::string>{"=@50", "a=a9@9", "a=a7@7", "b=b8@8", "c=c6@6"}));
  EXPECT_NE(result.getKeyValue(0, 0)->getIsDelete(), 0u);
}

TEST(RowFill, GetRepliesDropFamilyDeletesAndKeepTheColumnsInStep) {
  StoredRow row;
  ParsedRow prow;
  prow.Clear(row.bytes.data());
  RowColDecoder decoder;
  decoder.Init(&RowColToParsedRow, false);
  VektCResult result = KeyValueResult();
  int lastCells = 0;
  int lastVals = 0;
  size_t offset = 3;
  for (const auto& family : row.crow.families()) {
    ASSERT_EQ(decoder.Decode(row.bytes.data() + offset, family.length(), &prow), 0);
    offset += family.length();
    const int columns = static_cast<int>(prow.vcolinfo.size()) - lastCells;
    setResultForGet(result, FillBytes(row.bytes.c_str()), prow, lastCells, &lastVals, family.id(),
                    columns);
    lastCells = static_cast<int>(prow.vcolinfo.size());
  }
  EXPECT_EQ(Cells(result), (std::vector<std::string>{"a=a9@9", "a=a7@7", "b=b8@8", "c=c6@6"}));
}

// A get reply's data: 2 bytes of another row, then this row's families 3 and 5 as kThree and
// kFive lay them out, family 5 with column "d" deleted at 5 and its version 4 deleted exactly,
// and family 7 with only values, the one whose records are lent.
struct GetReply {
  GetReply() {
    const std::string three = minicluster::WriteCells(kThree);
    FamilyCells five = kFive;
    five.columns.push_back(
        {"d", {{CellType::kDeleteAll, 5, 0, 0, ""}, {CellType::kDeleteExact, 4, 0, 0, ""}}});
    const std::string fiveBytes = minicluster::WriteCells(five);
    const std::string seven =
        minicluster::WriteCells({{}, {{"e", {Value(2, "e2"), Value(1, "")}}}});
    data = "xx" + three + fiveBytes + seven;
    grow.set_offset(2);
    for (const auto& [id, len] :
         {std::pair{3, three.size()}, std::pair{5, fiveBytes.size()}, std::pair{7, seven.size()}}) {
      auto* f = grow.add_values();
      f->set_id(id);
      f->set_length(static_cast<uint32_t>(len));
    }
  }
  // The result of the reply, its families named as the table names them.
  std::unique_ptr<VektCResult> Read() const {
    auto result =
        std::make_unique<VektCResult>("ns", 2, "t", 1, FillBytes("key"), 3, 1, false, false);
    EXPECT_EQ(extractGetResult(*result, data.data(), data.size(), grow), 0);
    if (result->getNumFam() != 3) return result;
    result->getFamily(0)->setFamily(std::make_shared<const std::string>("three"));
    result->getFamily(1)->setFamily(std::make_shared<const std::string>("five"));
    result->getFamily(2)->setFamily(std::make_shared<const std::string>("seven"));
    return result;
  }
  std::string data;
  GetResponse_Row grow;
};

// "family:qualifier=value@ts" of a record handed out, which must carry the row and nothing in
// its reserved fields.
std::string Show(const hb_cell_t* record) {
  EXPECT_EQ(Text(record->row, record->row_len), "key");
  EXPECT_EQ(record->flags_, 0);
  EXPECT_EQ(record->private_, nullptr);
  return Text(record->family, record->family_len) + ":" +
         Text(record->qualifier, record->qualifier_len) + "=" +
         Text(record->value, record->value_len) + "@" + std::to_string(record->ts);
}

std::vector<std::string> AllRecords(VektCResult& result) {
  const hb_cell_t** all = nullptr;
  size_t n = 0;
  EXPECT_EQ(result.cellRecords(&all, &n), 0);
  std::vector<std::string> shown;
  for (size_t i = 0; i < n; ++i) shown.push_back(Show(all[i]));
  return shown;
}

const std::vector<std::string> kGetCells = {"three:a=a9@9", "three:a=a7@7", "three:b=b8@8",
                                            "five:c=c6@6",  "five:d=@5",    "five:d=@4",
                                            "seven:e=e2@2", "seven:e=@1"};

// Every way of reading a get reply's cells gives the same records, however often, in whatever
// order; the records of the first call for all cells stay as they were.
TEST(RowFill, GetReplyRecordsAreTheSameByEveryCallAndStay) {
  const GetReply reply;
  for (const bool allFirst : {true, false}) {
    SCOPED_TRACE(allFirst ? "all cells first" : "one by one first");
    auto result = reply.Read();
    std::vector<std::string> one;
    const auto byPosition = [&] {
      one.clear();
      for (size_t i = 0; i < result->getCellCount(); ++i) {
        const hb_cell_t* record = nullptr;
        EXPECT_EQ(result->cellRecordAt(i, &record), 0);
        one.push_back(Show(record));
      }
    };
    if (!allFirst) byPosition();
    const hb_cell_t** first = nullptr;
    size_t n = 0;
    ASSERT_EQ(result->cellRecords(&first, &n), 0);
    ASSERT_EQ(n, kGetCells.size());
    const std::vector<const hb_cell_t*> firstRecords(first, first + n);
    EXPECT_EQ(AllRecords(*result), kGetCells);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_NE(first[i], firstRecords[i]) << i;  // The same array, new records in it.
      EXPECT_EQ(Show(firstRecords[i]), kGetCells[i]);
    }
    byPosition();
    EXPECT_EQ(one, kGetCells);

    const hb_cell_t* record = nullptr;
    ASSERT_EQ(result->cellRecord(5, FillBytes("d"), 1, &record), 0);
    EXPECT_EQ(Show(record), "five:d=@5");  // The first of the column.
    EXPECT_EQ(result->cellRecord(3, FillBytes("ab"), 2, &record), ENOENT);
    EXPECT_EQ(result->cellRecord(3, FillBytes("a"), 0, &record), ENOENT);
  }
}

// Damaged get replies, a byte changed anywhere in the streams or the last stream cut short, are
// refused or read; either way every cell read lies inside the reply.
TEST(RowFill, DamagedGetRepliesAreRefusedOrReadInsideTheReply) {
  const GetReply reply;
  const auto check = [](const std::string& data, const GetResponse_Row& grow) {
    // Exactly the reply's bytes, so that the address sanitizer sees a read past them.
    const auto bytes = std::make_unique<char[]>(data.size());
    memcpy(bytes.get(), data.data(), data.size());
    const auto* begin = reinterpret_cast<const uint8_t*>(bytes.get());
    const auto inside = [&](const uint8_t* p, size_t len) {
      return p >= begin && p <= begin + data.size() && len <= data.size() - (p - begin);
    };
    VektCResult result = KeyValueResult();
    const int err = extractGetResult(result, bytes.get(), data.size(), grow);
    EXPECT_TRUE(err == 0 || err == -EINVAL) << err;
    const hb_cell_t** all = nullptr;
    size_t n = 0;
    ASSERT_EQ(result.cellRecords(&all, &n), 0);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_TRUE(inside(all[i]->qualifier, all[i]->qualifier_len)) << i;
      EXPECT_TRUE(inside(all[i]->value, all[i]->value_len)) << i;
    }
  };
  for (size_t at = reply.grow.offset(); at < reply.data.size(); ++at) {
    for (const int flip : {0x01, 0x80, 0xff}) {
      SCOPED_TRACE(std::to_string(at) + " ^ " + std::to_string(flip));
      std::string damaged = reply.data;
      damaged[at] = static_cast<char>(damaged[at] ^ flip);
      check(damaged, reply.grow);
    }
  }
  const uint32_t last = reply.grow.values(2).length();
  for (uint32_t cut = 1; cut <= last; ++cut) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    GetResponse_Row grow = reply.grow;
    grow.mutable_values(2)->set_length(last - cut);
    check(reply.data.substr(0, reply.data.size() - cut), grow);
  }
}

// A get reply's debug traces count what was decoded as a parsed row would: every version and
// every column, a row delete's and the family delete's dropped cell among them, family by family.
TEST(RowFill, GetReplyTracesCountEveryVersionAndColumnDecoded) {
  TraceCapture trace;
  GT().SetLevel(Module::LibHdfsApi, TraceLevel::Debug);
  const GetReply reply;
  auto result = reply.Read();
  const std::string lines = trace.Take();
  size_t at = 0;
  for (const char* line :
       {"Colinfo size: 3, Volinfo size: 4", "Colinfo size: 5, Volinfo size: 7",
        "Colinfo size: 6, Volinfo size: 9", "ExtractResult: Got row with #cells 9, #columns 6",
        "cells: 9, columns: 6"}) {
    at = lines.find(line, at);
    EXPECT_NE(at, std::string::npos) << line << " in\n" << lines;
  }
}

// Readers of key-value objects get them for a get reply too, delete marks included; once they
// exist the result reads through them.
TEST(RowFill, GetReplyKeyValuesCarryTheDeleteMarksAndAreRead) {
  const GetReply reply;
  auto result = reply.Read();
  // Records handed out first must not cost the key-value objects made later their delete marks.
  EXPECT_EQ(AllRecords(*result), kGetCells);
  ASSERT_EQ(result->getCFCellCount(1), 3u);
  const VektCKeyValue* column = result->getKeyValue(1, 1);
  EXPECT_EQ(Text(column->getQualifier(), column->getQualLength()), "d");
  EXPECT_EQ(column->getTimeStamp(), 5);
  EXPECT_NE(column->getIsDelete(), 0u);
  EXPECT_EQ(column->getIsDeleteExact(), 0u);
  EXPECT_NE(result->getKeyValue(1, 2)->getIsDeleteExact(), 0u);
  EXPECT_EQ(result->getKeyValue(1, 0)->getIsDelete(), 0u);

  result->getKeyValue(0, 2)->setValue(FillBytes("new"), 3);
  std::vector<std::string> want = kGetCells;
  want[2] = "three:b=new@8";
  EXPECT_EQ(AllRecords(*result), want);
  EXPECT_EQ(Cells(*result)[2], "b=new@8");
  result->getFamily(0)->setFamily(std::make_shared<const std::string>("renamed"));
  const hb_cell_t* record = nullptr;
  ASSERT_EQ(result->cellRecordAt(0, &record), 0);
  EXPECT_EQ(Show(record), "renamed:a=a9@9");
}

// Each cell of every family as "id:qualifier=value@ts", with "!" for a delete mark and "!!" for an
// exact one; the records first, then the marks from the key-value objects.
std::vector<std::string> Described(VektCResult& result) {
  std::vector<std::string> out;
  uint32_t at = 0;
  for (int f = 0; f < result.getNumFam(); ++f) {
    for (uint32_t c = 0; c < result.getCFCellCount(f); ++c, ++at) {
      const hb_cell_t* record = nullptr;
      EXPECT_EQ(result.cellRecordAt(at, &record), 0);
      out.push_back(std::to_string(result.getCfId(f)) + ":" +
                    Text(record->qualifier, record->qualifier_len) + "=" +
                    Text(record->value, record->value_len) + "@" + std::to_string(record->ts));
    }
  }
  at = 0;
  for (int f = 0; f < result.getNumFam(); ++f) {
    for (uint32_t c = 0; c < result.getCFCellCount(f); ++c, ++at) {
      const VektCKeyValue* kv = result.getKeyValue(f, c);
      if (kv->getIsDelete() != 0) out[at] += "!";
      if (kv->getIsDeleteExact() != 0) out[at] += "!!";
    }
  }
  return out;
}

// Seeded random get replies: what the result reads straight from the decoder equals the model the
// rows were written from, and what the decoder's index gives through setResultForGet.
TEST(RowFill, GetRepliesReadAsTheirModelAndAsTheParsedIndexHasThem) {
  const char* given = getenv("VEKT_TEST_SEED");
  const uint64_t seed = given != nullptr ? strtoull(given, nullptr, 10) : std::random_device{}();
  SCOPED_TRACE("VEKT_TEST_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  const auto below = [&](int n) { return static_cast<int>(random() % static_cast<uint64_t>(n)); };
  for (int round = 0; round < 300; ++round) {
    std::string data = "pad";
    GetResponse_Row grow;
    grow.set_offset(3);
    std::vector<std::string> model;
    for (int f = 0, families = 1 + below(3); f < families; ++f) {
      const int id = 1 + f * 2;
      FamilyCells cells;
      if (below(3) == 0) cells.rowCells.push_back({CellType::kDeleteAll, 90, 0, 0, ""});
      // Now and then a family of many cells, so that the next one starts with far too much room.
      for (int c = 0, columns = below(4) == 0 ? below(14) : below(4); c < columns; ++c) {
        Column column{"c" + std::to_string(c), {}};
        for (int v = 0, versions = 1 + below(3); v < versions; ++v) {
          const int64_t ts = 50 - v * 10 - below(5);
          const int kind = below(5);
          const CellType type = kind == 0   ? CellType::kDeleteAll
                                : kind == 1 ? CellType::kDeleteExact
                                            : CellType::kBinary8;
          const std::string payload = type == CellType::kBinary8 ? "v" + std::to_string(ts) : "";
          column.cells.push_back({type, ts, 0, 0, payload});
          model.push_back(std::to_string(id) + ":" + column.name + "=" + payload + "@" +
                          std::to_string(ts) +
                          (kind == 0   ? "!"
                           : kind == 1 ? "!!"
                                       : ""));
        }
        cells.columns.push_back(std::move(column));
      }
      const std::string stream = minicluster::WriteCells(cells);
      data += stream;
      auto* family = grow.add_values();
      family->set_id(id);
      family->set_length(static_cast<uint32_t>(stream.size()));
    }
    SCOPED_TRACE(round);

    VektCResult straight = KeyValueResult();
    ASSERT_EQ(extractGetResult(straight, data.data(), data.size(), grow), 0);
    EXPECT_EQ(Described(straight), model);

    VektCResult indexed = KeyValueResult();
    ParsedRow prow;
    const char* startRow = data.data() + grow.offset();
    prow.Clear(startRow);
    RowColDecoder decoder;
    decoder.Init(&RowColToParsedRow, false);
    int lastCells = 0;
    int lastVals = 0;
    size_t offset = 0;
    for (const auto& family : grow.values()) {
      ASSERT_EQ(decoder.Decode(startRow + offset, family.length(), &prow), 0);
      offset += family.length();
      const int columns = static_cast<int>(prow.vcolinfo.size()) - lastCells;
      setResultForGet(indexed, FillBytes(startRow), prow, lastCells, &lastVals, family.id(),
                      columns);
      lastCells = static_cast<int>(prow.vcolinfo.size());
    }
    EXPECT_EQ(Described(indexed), model);
  }
}

TEST(RowFill, RefusesStoredRowsThatDoNotFitOrNameFamilyZero) {
  const struct {
    const char* name;
    void (*damage)(CompressedRow&);
  } kCases[] = {
      {"key past the buffer", [](CompressedRow& c) { c.set_compressedkeylength(1u << 31); }},
      {"stream past the buffer", [](CompressedRow& c) { c.mutable_families(1)->set_length(1000); }},
      {"lengths that wrap", [](CompressedRow& c) { c.mutable_families(0)->set_length(~0u); }},
      {"family id 0", [](CompressedRow& c) { c.mutable_families(1)->set_id(0); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    StoredRow row;
    c.damage(row.crow);
    VektCResult result = KeyValueResult();
    EXPECT_EQ(extractResult(result, row.bytes.data(), row.bytes.size(), row.crow), -EINVAL);
    EXPECT_EQ(result.getNumFam(), 0);
  }

  // A stream cut short decodes no further; the families before it stay.
  StoredRow row;
  row.crow.mutable_families(1)->set_length(row.crow.families(1).length() - 1);
  VektCResult result = KeyValueResult();
  EXPECT_EQ(extractResult(result, row.bytes.data(), row.bytes.size() - 1, row.crow), -EINVAL);
  EXPECT_EQ(result.getNumFam(), 1);
}

// A scanned row keeps every value, its family delete among them, whether the result copies the
// row or holds a share of the bytes it lies in; either way the row outlives its giver's buffer.
TEST(RowFill, ScannedRowsKeepAllValuesInACopyOrAShare) {
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "copied");
    StoredRow row;
    const int ids[] = {3, 5};
    const int lengths[] = {static_cast<int>(row.crow.families(0).length()),
                           static_cast<int>(row.crow.families(1).length())};
    auto result = std::make_unique<VektCResult>("ns", 2, "t", 1, nullptr, 0, 1, true, false);
    const uint8_t* given = nullptr;
    {
      auto wire = std::make_shared<std::string>(row.bytes);
      given = FillBytes(wire->c_str());
      ScannedRowBytes srow{given, 3, wire->size() - 3, ids, lengths};
      if (shared) srow.keep = wire;
      ASSERT_EQ(parseScannedRow(*result, srow), 0);
      if (!shared) wire->assign(wire->size(), 'X');
    }
    EXPECT_EQ(Cells(*result),
              (std::vector<std::string>{"=@50", "a=a9@9", "a=a7@7", "b=b8@8", "c=c6@6"}));
    const uint8_t* key;
    size_t keyLen;
    result->getKey(&key, &keyLen);
    EXPECT_EQ(Text(key, keyLen), "key");
    EXPECT_EQ(key == given, shared);  // A share is read where it lies.
  }
}

TEST(RowFill, RefusesScannedRowsWhoseLengthsDisagree) {
  StoredRow row;
  const int three = static_cast<int>(row.crow.families(0).length());
  const int five = static_cast<int>(row.crow.families(1).length());
  const size_t rowLength = row.bytes.size() - 3;
  const struct {
    const char* name;
    std::vector<int> ids, lengths;
    size_t rowLength;
    int err;
    int families;
  } kCases[] = {
      {"negative length", {3, 5}, {three + five + 1, -1}, rowLength, -EINVAL, 0},
      {"lengths past the row", {3, 5}, {three, five + 1}, rowLength, -EINVAL, 0},
      {"lengths short of the row", {3, 5}, {three, five - 1}, rowLength, -EINVAL, 0},
      {"family id 0", {3, 0}, {three, five}, rowLength, -EINVAL, 0},
      {"counts differ", {3}, {three, five}, rowLength, -EINVAL, 0},
      // The second stream begins inside the first: it does not decode.
      {"second stream broken", {3, 5}, {three - 2, five + 2}, rowLength, -EINVAL, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    VektCResult result("ns", 2, "t", 1, nullptr, 0, 1, true, false);
    const ScannedRowBytes srow{FillBytes(row.bytes.c_str()), 3, c.rowLength, c.ids, c.lengths};
    EXPECT_EQ(parseScannedRow(result, srow), c.err);
    EXPECT_LE(result.getNumFam(), c.families);
  }
}

TEST(RowFill, DocumentFamiliesCarryTheirOffsets) {
  VektCResult result("ns", 2, "t", 1, FillBytes("k"), 1, 1, false, true);
  setCFInfoForJsonGet(result, 1, 0);
  setCFInfoForJsonGet(result, 2, 40);
  EXPECT_EQ(result.getJsonCFOffset(0), 0);
  EXPECT_EQ(result.getJsonCFOffset(1), 40);
  EXPECT_EQ(result.getCellCount(), 0u);
}

}  // namespace
}  // namespace vekt::fs
