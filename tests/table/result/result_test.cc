// What a result hands out, and how long it stays valid: cells found by position and by
// qualifier in each kind of family, and the result's own copies.
#include "table/result/result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "table/request/column_family.h"
#include "table/request/key_value.h"
#include "table/request/row_constraint.h"
#include "table/result/cell.h"

namespace vekt::fs {
namespace {

const uint8_t* ResultBytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

std::string Qualifier(const VektCCell& cell) {
  return {reinterpret_cast<const char*>(cell.qualifier()), cell.qualLen()};
}
std::string Value(const VektCCell& cell) {
  return {reinterpret_cast<const char*>(cell.value()), cell.valLen()};
}

static_assert(sizeof(hb_cell_t) == 8 * sizeof(void*) + 3 * 8, "public layout");

// A result made from a request's families outlives the request.
TEST(Result, KeyValueFamiliesCopiedFromARequestOutliveIt) {
  auto request = std::make_unique<VektCRowConstraint>();
  std::string qualifiers[] = {"a", "", "b"};
  for (const std::string& q : qualifiers) {
    request->addColumn("cf", 2, ResultBytes(q.c_str()), q.size(), true, 7, nullptr, 0);
  }
  // An empty qualifier names no column in a request; a result may carry one.
  VektCColumnFamily* source = request->getColumnFamily(0);
  source->addKeyValue(new VektCKeyValue(ResultBytes(""), 0, false));

  static const char kName[] = "cf";
  auto result =
      std::make_unique<VektCResult>("ns", 2, "t", 1, ResultBytes("key"), 3, 4, false, false);
  auto* family = new VektCColumnFamily(*source);
  family->setFamily(kName, 2);  // Names are the filler's, which outlive the result.
  family->setFamilyId(source->getFamilyId());
  result->addFamily(family);
  request.reset();
  for (std::string& q : qualifiers) q.assign(q.size(), 'X');

  result->getKeyValue(0, 0)->updateValue("one");
  result->getKeyValue(0, 2)->setLongValue(0x0102030405060708);  // The empty qualifier.
  EXPECT_EQ(result->getNumFam(), 1);
  EXPECT_EQ(result->getCellCount(), 3u);
  EXPECT_EQ(result->getCfId(0), 7);

  VektCCell cell(false);
  ASSERT_EQ(family->getCellAt(0, &cell), 0);
  EXPECT_EQ(Qualifier(cell), "a");
  EXPECT_EQ(Value(cell), "one");
  EXPECT_EQ(std::string(cell.family(), cell.familyLen()), "cf");
  EXPECT_EQ(cell.familyId(), 7);
  EXPECT_EQ(cell.row(), nullptr);  // The row-wide finders set it.

  ASSERT_EQ(family->getCell(ResultBytes(""), 0, &cell), 0);  // The first empty qualifier.
  int64_t number;
  ASSERT_EQ(cell.valLen(), sizeof(number));
  memcpy(&number, cell.value(), sizeof(number));
  EXPECT_EQ(number, 0x0102030405060708);

  EXPECT_EQ(family->getCellAt(3, &cell), ERANGE);
  EXPECT_EQ(family->getCellAt(0xFFFFFFFF, &cell), ERANGE);
  EXPECT_EQ(family->getCell(ResultBytes("ab"), 2, &cell), ENOENT);
  EXPECT_EQ(family->getCell(ResultBytes("a"), 1, &cell), 0);
  EXPECT_EQ(Value(cell), "one");
}

TEST(Result, HandsOutRecordsAndIdsItOwns) {
  VektCResult result("ns", 2, "table", 5, ResultBytes("k"), 1, 11, false, true);
  const char* name;
  size_t len;
  result.getTable(&name, &len);
  EXPECT_EQ(std::string(name, len), "table");
  result.getNameSpace(&name, &len);
  EXPECT_EQ(std::string(name, len), "ns");

  const byte_t* id = ResultBytes("junk");
  size_t idLen = 99;
  result.getZSIVersionId(&id, &idLen);
  EXPECT_EQ(id, nullptr);
  EXPECT_EQ(idLen, 0u);
  {
    std::string version("v\0ersion", 8);
    result.setZSIVersionId(version.data(), version.size());
  }
  result.getZSIVersionId(&id, &idLen);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(id), idLen), std::string("v\0ersion", 8));

  hb_cell_t** all = result.getCellsPtr(2);
  EXPECT_EQ(result.getCellsPtr(5), all);  // Made once.
  hb_cell_t* block = result.allocCells(2);
  all[0] = &block[0];
  all[1] = &block[1];
  result.addCellsInUse(new hb_cell_t[1]());

  // A document row's buffer is the filler's, set once.
  const uint8_t first[] = {1, 2};
  const uint8_t second[] = {3};
  result.setRowBuffer(first, 2);
  result.setRowBuffer(second, 1);
  StringRef buffer;
  result.getRowBuffer(buffer);
  EXPECT_EQ(buffer.data(), reinterpret_cast<const char*>(first));
  EXPECT_EQ(result.getSchemaVn(), 11u);
}

TEST(Cell, CopyingCellsOwnTerminatedFamilies) {
  char family[] = "family";
  VektCCell copy(true);
  copy.setFamily(family, 3);
  copy.setQualifier(ResultBytes("q"), 1);
  copy.setFamily(family, 4);  // The first copy is freed.
  family[0] = 'X';
  EXPECT_STREQ(copy.family(), "fami");
  EXPECT_EQ(copy.familyLen(), 4u);

  hb_cell_t record{};
  record.private_ = &record;
  copy.setTimeStamp(5);
  copy.populate(&record);
  EXPECT_EQ(record.private_, nullptr);
  EXPECT_EQ(record.ts, 5);
  EXPECT_EQ(record.qualifier_len, 1u);
  const VektCCell view(record);  // Borrows the record's pointers.
  EXPECT_EQ(view.qualifier(), copy.qualifier());
}

}  // namespace
}  // namespace vekt::fs

namespace vekt::fs {
namespace {

// Two families of two cells each: "a"/"b" in family 3, "c"/"d" in family 5.
std::unique_ptr<VektCResult> TwoFamilies() {
  auto result =
      std::make_unique<VektCResult>("ns", 2, "t", 1, ResultBytes("row"), 3, 1, false, false);
  static const char* const kNames[] = {"three", "five"};
  const int ids[] = {3, 5};
  const char* quals[][2] = {{"a", "b"}, {"c", "d"}};
  for (int f = 0; f < 2; ++f) {
    auto* cf = new VektCColumnFamily(true);
    cf->setFamily(kNames[f], strlen(kNames[f]));
    cf->setFamilyId(ids[f]);
    for (const char* q : quals[f]) {
      auto* kv = new VektCKeyValue(ResultBytes(q), 1, true);
      kv->setValue(ResultBytes(q), 1);
      cf->addKeyValue(kv);
    }
    result->addFamily(cf);
  }
  return result;
}

TEST(Result, RecordsByPositionAndByFamily) {
  auto result = TwoFamilies();
  const hb_cell_t* untouched = reinterpret_cast<const hb_cell_t*>(&result);
  const struct {
    size_t index;
    int err;
    const char* qualifier;
  } kCases[] = {
      {0, 0, "a"},
      {2, 0, "c"},
      {3, 0, "d"},
      {4, ERANGE, nullptr},
      {(size_t{1} << 32) + 1, ERANGE, nullptr},  // Not cut to 32 bits, which would give "b".
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.index);
    const hb_cell_t* cell = untouched;
    EXPECT_EQ(result->cellRecordAt(c.index, &cell), c.err);
    if (c.err != 0) {
      EXPECT_EQ(cell, untouched);
      continue;
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cell->qualifier), 1), c.qualifier);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cell->row), cell->row_len), "row");
  }

  const hb_cell_t* cell = untouched;
  ASSERT_EQ(result->cellRecord(5, ResultBytes("d"), 1, &cell), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cell->family), cell->family_len), "five");
  EXPECT_EQ(result->cellRecord(5, ResultBytes("a"), 1, &cell), ENOENT);  // In the other family.
  EXPECT_EQ(cell, nullptr);
  cell = untouched;
  EXPECT_EQ(result->cellRecord(4, ResultBytes("a"), 1, &cell), ENOENT);
  EXPECT_EQ(cell, nullptr);
}

TEST(Result, AllCellsTwiceShareTheArrayAndKeepEveryRecord) {
  auto result = TwoFamilies();
  const hb_cell_t** first = nullptr;
  size_t n = 0;
  ASSERT_EQ(result->cellRecords(&first, &n), 0);
  ASSERT_EQ(n, 4u);
  const hb_cell_t* firstRecord = first[0];
  const hb_cell_t** second = nullptr;
  ASSERT_EQ(result->cellRecords(&second, &n), 0);
  EXPECT_EQ(second, first);
  // The earlier record is still the result's and still readable.
  EXPECT_EQ(firstRecord->qualifier[0], 'a');
  EXPECT_EQ(second[3]->value[0], 'd');

  VektCResult empty("ns", 2, "t", 1, ResultBytes("r"), 1, 1, false, false);
  const hb_cell_t** none = nullptr;
  n = 9;
  ASSERT_EQ(empty.cellRecords(&none, &n), 0);
  EXPECT_NE(none, nullptr);
  EXPECT_EQ(n, 0u);
}

// Past the families and the all-cells array that a result keeps in itself: seven families of one
// to seven cells come back in order, by family and all together.
TEST(Result, ManyFamiliesAndCellsKeepTheirOrder) {
  VektCResult result("ns", 2, "t", 1, ResultBytes("row"), 3, 1, false, false);
  std::vector<std::string> expected;
  for (int f = 1; f <= 7; ++f) {
    auto* cf = new VektCColumnFamily(true);
    cf->setFamilyId(f * 10);
    for (int c = 0; c < f; ++c) {
      const std::string q = std::to_string(f) + "." + std::to_string(c);
      auto* kv = new VektCKeyValue(ResultBytes(q.c_str()), q.size(), true);
      kv->setValue(ResultBytes(q.c_str()), q.size());
      cf->addKeyValue(kv);
      expected.push_back(q);
    }
    result.addFamily(cf);
  }
  ASSERT_EQ(result.getNumFam(), 7);
  for (int f = 0; f < 7; ++f) EXPECT_EQ(result.getCfId(f), (f + 1) * 10);
  const hb_cell_t** cells = nullptr;
  size_t n = 0;
  ASSERT_EQ(result.cellRecords(&cells, &n), 0);
  ASSERT_EQ(n, expected.size());
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(cells[i]->qualifier), cells[i]->qualifier_len),
        expected[i]);
  }
}

}  // namespace
}  // namespace vekt::fs
