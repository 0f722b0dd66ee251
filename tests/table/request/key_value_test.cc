// Cells written into a row, read back by the mini cluster's reader of the cell format, and the
// copies that cells take of caller bytes.
#include "table/request/key_value.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "format/rowcol/encoder.h"
#include "format/rowcol/row_meta.h"
#include "minicluster/model/cells.h"
#include "proto/dbserver.pb.h"
#include "table/request/duplicate.h"

namespace vekt::fs {
namespace {

using minicluster::Cell;
using minicluster::CellType;
using minicluster::Column;
using minicluster::FamilyCells;

const uint8_t* Bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// The encoder's sink callback. The first argument must be the std::string whose address was passed
// to Init, since the cast is unchecked.
void Append(void* to, const char* bytes, size_t len) {
  static_cast<std::string*>(to)->append(bytes, len);
}

// A null value leaves the cell's value unset. The defaults for first and last describe a column
// with a single version; a column with several sets first on its newest cell and last on its
// oldest.
struct CellSpec {
  const char* qualifier;
  const char* value;
  int64_t ts;
  bool first = true;
  bool last = true;
  bool deleteColumn = false;
};

// Writes the cells as one row of mutation type `type`; `err` is the first failure.
std::string Encode(const std::vector<CellSpec>& cells, char type, int* err) {
  std::string bytes;
  RowColEncoder enc;
  enc.Init(Append, &bytes, 0, false, false, false, nullptr);
  *err = 0;
  // Stops at the first failure, so err keeps that code and the returned bytes are what was written
  // before it.
  for (size_t i = 0; i < cells.size() && *err == 0; ++i) {
    const CellSpec& c = cells[i];
    // The cell borrows its qualifier and value, so the strings in cells have to stay alive until
    // it is written. Lengths come from strlen, which rules out zero bytes in them.
    VektCKeyValue kv(Bytes(c.qualifier), strlen(c.qualifier), false);
    if (c.value != nullptr) kv.setValue(Bytes(c.value), strlen(c.value));
    kv.setTimeStamp(c.ts);
    kv.setFirstCell(c.first);
    kv.setLastCell(c.last);
    kv.setDeleteColumn(c.deleteColumn);
    *err = kv.readKeyValue(static_cast<int>(i), &enc, nullptr, type);
  }
  return bytes;
}

Cell Value(int64_t ts, const char* payload) { return {CellType::kBinary8, ts, 0, 0, payload}; }
Cell Marker(CellType type, int64_t ts) { return {type, ts, 0, 0, ""}; }

TEST(KeyValue, WritesWhatEachMutationTypeAsks) {
  const struct {
    const char* name;
    char type;
    std::vector<CellSpec> cells;
    // Row-wide markers come first, then the columns. Type 24 shows the difference: with an empty
    // qualifier its marker lands in the first list, with q it lands under column q.
    FamilyCells want;
  } kCases[] = {
      {"one column, two versions",
       0,
       {{"q", "new", 5, true, false}, {"q", "old", 3, false, true}},
       {{}, {{"q", {Value(5, "new"), Value(3, "old")}}}}},
      {"two columns",
       1,
       {{"a", "1", 7}, {"b", "2", 7}},
       {{}, {{"a", {Value(7, "1")}}, {"b", {Value(7, "2")}}}}},
      {"a put cell marked as delete",
       2,
       {{"q", "ignored", 9, true, true, true}},
       {{}, {{"q", {Marker(CellType::kDeleteAll, 9)}}}}},
      {"column delete without a qualifier deletes the row",
       24,
       {{"", nullptr, 4, true, true, true}},
       {{Marker(CellType::kDeleteAll, 4)}, {}}},
      {"column delete ignores the cell's flag",
       24,
       {{"q", nullptr, 4, true, true, true}},
       {{}, {{"q", {Marker(CellType::kDeleteAll, 4)}}}}},
      {"exact delete of an empty qualifier",
       28,
       {{"", nullptr, 6, true, true, true}},
       {{}, {{"", {Marker(CellType::kDeleteExact, 6)}}}}},
      {"delete of a column",
       25,
       {{"q", nullptr, 6}},
       {{}, {{"q", {Marker(CellType::kDeleteAll, 6)}}}}},
      {"delete of the row", 20, {{"", nullptr, 8}}, {{Marker(CellType::kDeleteAll, 8)}, {}}},
  };
  // The bytes are compared after the reader has parsed them, so a case states cell types, times
  // and payloads instead of raw bytes.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int err;
    const std::string bytes = Encode(c.cells, c.type, &err);
    ASSERT_EQ(err, 0);
    const auto read = minicluster::ReadCells(bytes, 0);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, c.want);
  }
}

TEST(KeyValue, OtherTypesWriteNothing) {
  // 29 is TYPE_DELETE_COLUMN_EXACT_BUFFERED, so even a named type can write nothing. The cast
  // turns 255 into -1 where char is signed, and the outcome must be the same.
  for (int type : {3, 18, 19, 21, 26, 29, 255}) {
    SCOPED_TRACE(type);
    int err;
    EXPECT_EQ(Encode({{"q", "v", 1}}, static_cast<char>(type), &err), "");
    EXPECT_EQ(err, 0);
  }
}

TEST(KeyValue, AnEncodersRefusalIsAnErrnoValue) {
  // A value with no column opened before it is out of turn for the encoder.
  int err;
  Encode({{"q", "v", 1, false, true}}, 0, &err);
  // The code is positive here, while encodePutRow reports a refusal as -EINVAL.
  EXPECT_EQ(err, EINVAL);

  // A qualifier is a column name, of up to 65535 bytes, in puts and deletes alike.
  const std::string longest(65535, 'q');
  const std::string tooLong(65536, 'q');
  for (const char type : {0, 20, 24, 25, 28}) {
    for (const std::string* qualifier : {&longest, &tooLong}) {
      SCOPED_TRACE(testing::Message() << "type " << int{type} << ", " << qualifier->size());
      const bool isPut = type == 0;
      const std::string bytes = Encode(
          {{qualifier->c_str(), isPut ? "v" : nullptr, 3, true, true, type == 28}}, type, &err);
      // One byte over the limit has to fail for each type in the list, and then there is no cell
      // to read back.
      if (qualifier == &tooLong) {
        EXPECT_EQ(err, E2BIG);
        continue;
      }
      ASSERT_EQ(err, 0);
      const auto read = minicluster::ReadCells(bytes, 0);
      ASSERT_TRUE(read.has_value());
      ASSERT_EQ(read->columns.size(), 1u);
      EXPECT_EQ(read->columns[0].name, *qualifier);
    }
  }
}

TEST(KeyValue, WidensTheTimeRangeExceptForTheLatest) {
  DBTimeRange range;
  std::string sink;
  RowColEncoder enc;
  enc.Init(Append, &sink, 0, false, false, false, nullptr);
  // The latest timestamp goes first; if it were counted, it would show in one of the two ends
  // checked below. Then 5 sets both ends and 3 lowers the minimum.
  for (int64_t ts : {kLatestTimeStamp, int64_t{5}, int64_t{3}}) {
    VektCKeyValue kv(Bytes("q"), 1, false);
    kv.setTimeStamp(ts);
    // Type 3 writes nothing, yet still counts the version.
    ASSERT_EQ(kv.readKeyValue(0, &enc, &range, 3), 0);
  }
  EXPECT_EQ(range.mints_, 3);
  EXPECT_EQ(range.maxts_, 5);
}

TEST(KeyValue, CopyingCellsOwnTheirBytesAndBorrowingOnesDoNot) {
  char qualifier[] = "qual";
  char value[] = "value";
  VektCKeyValue copying(Bytes(qualifier), 4, true);
  VektCKeyValue borrowing(Bytes(qualifier), 4, false);
  copying.setValue(Bytes(value), 5);
  borrowing.setValue(Bytes(value), 5);
  copying.setQualifier(Bytes(qualifier), 2);  // Replaces, and frees, the first copy.
  // Overwriting the sources after the cells were filled tells a copy from a borrowed pointer: the
  // copy still reads "qu", not "Xu".
  qualifier[0] = 'X';
  value[0] = 'X';
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(copying.getQualifier()), 2), "qu");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(copying.getValue()), 5), "value");
  EXPECT_EQ(borrowing.getQualifier(), Bytes(qualifier));
  EXPECT_EQ(borrowing.getValue(), Bytes(value));

  copying.updateValue("longer value");
  EXPECT_EQ(copying.getValLength(), 12u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(copying.getValue()), 12), "longer value");

  // A result's copy of a request cell takes the qualifier only, and owns it.
  VektCKeyValue copied(borrowing);
  // The source cell borrows, yet its copy owns: the flag does not carry over from the source.
  EXPECT_TRUE(copied.getCopyValue());
  EXPECT_NE(copied.getQualifier(), borrowing.getQualifier());
  EXPECT_EQ(copied.getQualLength(), 4u);
  EXPECT_EQ(copied.getValue(), nullptr);

  // A null qualifier keeps its length, as given.
  copying.setQualifier(nullptr, 3);
  EXPECT_EQ(copying.getQualifier(), nullptr);
  EXPECT_EQ(copying.getQualLength(), 3u);
}

TEST(KeyValue, AppendFormSendsLongValuesInHostOrder) {
  Qualifier qualifiers;
  AppendRequest values;
  VektCKeyValue bytes(Bytes("a"), 1, false);
  bytes.setValue(Bytes("xyz"), 3);
  VektCKeyValue number(Bytes("b"), 1, true);
  number.setLongValue(0x0102030405060708);
  ASSERT_EQ(bytes.readKeyValue(&qualifiers, &values), 0);
  ASSERT_EQ(number.readKeyValue(&qualifiers, &values), 0);
  // Each call appends one qualifier and one value, so an index means the same cell in both
  // messages.
  ASSERT_EQ(qualifiers.qualifiers_size(), 2);
  EXPECT_EQ(qualifiers.qualifiers(1), "b");
  ASSERT_EQ(values.values_size(), 2);
  EXPECT_EQ(values.values(0), "xyz");
  int64_t sent;
  ASSERT_EQ(values.values(1).size(), sizeof(sent));
  // The bytes go into an int64_t unchanged, so they must be in this machine's order; swapped, they
  // would read 0x0807060504030201.
  memcpy(&sent, values.values(1).data(), sizeof(sent));
  EXPECT_EQ(sent, 0x0102030405060708);
}

TEST(Duplicate, CopiesExactlyWhatItIsAsked) {
  const unsigned char source[] = "abcdef";
  // Zero bytes still give a non-null buffer, which keeps null as the sign of a refusal. The caller
  // frees it with delete[] like the longer ones.
  char* empty = duplicateBuffer(source, 0, 0);
  EXPECT_NE(empty, nullptr);
  delete[] empty;
  // A third argument larger than the length, 4 against 3, is refused with null.
  EXPECT_EQ(duplicateBuffer(source, 3, 4), nullptr);
  EXPECT_EQ(duplicateBuffer(nullptr, 3, 0), nullptr);
  char* three = duplicateBuffer(source, 3, 0);
  EXPECT_EQ(std::string(three, 3), "abc");
  delete[] three;

  // The comparison needs a closing zero, so the copy takes at least 4 bytes for 3 characters.
  char* text = duplicateString("abcdef", 3);
  EXPECT_STREQ(text, "abc");
  delete[] text;
  EXPECT_EQ(duplicateString(nullptr, 3), nullptr);
}

}  // namespace
}  // namespace vekt::fs
