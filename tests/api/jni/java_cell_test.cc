// The end of a Java put's family: accepted only where the format's reader can take the row, so
// that flags a Java caller set wrong never send a row cut off inside a column.

#include "api/jni/table/java_cell.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "format/rowcol/decoder.h"
#include "format/rowcol/encoder.h"

namespace vekt::fs {
namespace {

// The arguments of one WriteCell call that differ between cases. A case that names the kind alone
// gets false for both flags.
struct Cell {
  CellKind kind;
  bool first, last;
};

// The encoder's sink: arg is the row string handed to Init, and appending lets the row build up
// over several calls.
void Collect(void* arg, const char* bytes, size_t len) {
  static_cast<std::string*>(arg)->append(bytes, len);
}

void Ignore(void*) {}
void IgnoreName(void*, const char*, size_t) {}
void IgnoreValue(void*, const RowColTime*, bool) {}

// Runs the format's own decoder over the row with callbacks that drop what they get, so the return
// code alone tells whether the row is readable.
bool Decodes(const std::string& row) {
  static constexpr RowColDecoder::TokenCallbacks kIgnore = {
      IgnoreName, IgnoreValue, Ignore, nullptr, IgnoreName, Ignore, nullptr};
  RowColDecoder decoder;
  decoder.Init(&kIgnore, false);
  return decoder.Decode(row.data(), row.size(), nullptr) == 0;
}

TEST(JavaCells, AFamilyEndsOnlyWhereItsRowCanBeRead) {
  // A put with last false leaves its column open, and a later cell must close it: {true, false}
  // then {false, true} passes, while a following kNothing closes nothing and gives EINVAL. Deletes
  // pass without last.
  const struct {
    const char* name;
    std::vector<Cell> cells;
    int err;
  } kCases[] = {
      {"one version, last", {{CellKind::kPut, true, true}}, 0},
      {"one version, not last", {{CellKind::kPut, true, false}}, EINVAL},
      {"two versions", {{CellKind::kPut, true, false}, {CellKind::kPut, false, true}}, 0},
      {"second version not last",
       {{CellKind::kPut, true, false}, {CellKind::kPut, false, false}},
       EINVAL},
      {"a column delete", {{CellKind::kDeleteColumn, true, false}}, 0},
      {"a row delete", {{CellKind::kDeleteRow, true, false}}, 0},
      {"an exact delete without a column", {{CellKind::kNothing, true, false}}, 0},
      {"a put left open, then nothing",
       {{CellKind::kPut, true, false}, {CellKind::kNothing}},
       EINVAL},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string row;
    RowColEncoder encoder;
    encoder.Init(Collect, &row, 0, false, false, false, nullptr);
    for (const Cell& cell : c.cells) {
      ASSERT_EQ(WriteCell(&encoder, cell.kind, "col", "value", 5, cell.first, cell.last), 0);
    }
    // Each WriteCell above succeeds even in the refused cases; the open column is reported here.
    // The check after it works both ways: a refused row must be non-empty and fail to decode,
    // while an accepted one may be empty.
    EXPECT_EQ(FinishCells(encoder), c.err);
    // What is accepted is read back; what is refused could not be.
    EXPECT_EQ(row.empty() || Decodes(row), c.err == 0);
  }
}

TEST(JavaCells, AColumnLongerThanACellHoldsIsE2big) {
  // 65535 is the largest length that fits in 16 bits, and 65536 is one past it.
  const std::string longest(65535, 'c');
  const std::string tooLong(65536, 'c');
  for (const CellKind kind : {CellKind::kPut, CellKind::kDeleteColumn, CellKind::kDeleteExact}) {
    for (const std::string* column : {&longest, &tooLong}) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(kind) << ", " << column->size());
      std::string row;
      RowColEncoder encoder;
      encoder.Init(Collect, &row, 0, false, false, false, nullptr);
      const int err = WriteCell(&encoder, kind, *column, "value", 5, true, true);
      // The pointer comparison picks the expected code: E2BIG for tooLong, 0 for longest.
      EXPECT_EQ(err, column == &tooLong ? E2BIG : 0);
      if (err == 0) {
        EXPECT_TRUE(Decodes(row));
      }
    }
  }
}

}  // namespace
}  // namespace vekt::fs
