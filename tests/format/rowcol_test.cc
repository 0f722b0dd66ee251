/*
 * Checks the stored form of binary rows, the rules for deletes, and the reducer that merges rows.
 * A Row is a plain list of cells; Encode writes it through the encoder and Decode reads it back
 * through the decoder and ParsedRow, while Spelled builds the same bytes by hand as an independent
 * check. For merges, RandomRow makes the inputs, Reduce runs the real reducer, and Replay applies
 * the same history to a map for comparison. Inputs to the reducer are listed from the newest to
 * the oldest, and cells of one column have to stand together in a row.
 */
#include <map>
#include <random>

#include "format/rowcol/binary_reducer.h"
#include "format/rowcol/delete_list.h"
#include "format/rowcol/encoder.h"
#include "format/rowcol/parsed_row.h"
#include "format/rowcol/parser.h"
#include "tests/format/support.h"
#include "tests/support/manual_clock.h"

namespace vekt::fs {
namespace {

// One version of one column. The column name is repeated in each cell, and neighbours with the
// same name form one column. Equality covers all members, including the entry time, so a row
// written with entry times has to have them cleared before it is compared with a decoded one.
struct Cell {
  bool operator==(const Cell&) const = default;

  std::string column;  // "row" for a row delete.
  RowColValType type;  // Any byte string is kRowColBinary8.
  int64_t version;
  int64_t entry = 0;
  std::string bytes;
};
using Row = std::vector<Cell>;

// A base of 0 means plain times.
std::string Encode(const Row& row, int64_t base) {
  std::string bytes;
  RowColEncoder out;
  out.Init(AppendToString, &bytes, base, base != 0, false, false, nullptr);
  // Needs at least one cell. A row delete is written alone, and any further cells are ignored.
  if (row[0].column == "row") {
    EXPECT_EQ(out.BuildRowDelete(row[0].version), 0);
    return bytes;
  }
  // The neighbours decide the structure: a cell whose predecessor has another name opens a column,
  // and one whose successor has another name is marked as the column's last value. Each PutValue
  // gives only the time and the mark, and the delete or the bytes have to follow it. Errors are
  // collected with |, so one failed call is enough to fail the check.
  for (size_t i = 0; i < row.size(); ++i) {
    const Cell& cell = row[i];
    int err = i == 0 || row[i - 1].column != cell.column
                  ? out.PutColumn(cell.column.data(), cell.column.size())
                  : 0;
    err |= out.PutValue({cell.entry, cell.version, 0, 0},
                        i + 1 == row.size() || row[i + 1].column != cell.column);
    err |= cell.type == kRowColDeleteAll     ? out.PutDelete()
           : cell.type == kRowColDeleteExact ? out.PutDeleteExact()
                                             : out.PutBinary(cell.bytes.data(), cell.bytes.size());
    EXPECT_EQ(err, 0);
  }
  return bytes;
}

// Through the parser, the callbacks and ParsedRow, which has no entry times.
std::optional<Row> Decode(StringRef bytes) {
  ParsedRow parsed;
  // The offsets in the parsed row count from this buffer, which therefore has to outlive it.
  parsed.Clear(bytes.data());
  RowColDecoder decoder;
  decoder.Init(&RowColToParsedRow, false);
  if (decoder.Decode(bytes.data(), bytes.size(), &parsed) != 0) return std::nullopt;
  Row row;
  // The values of all columns lie in one flat list, and each column says only how many are its
  // own. The cells collected so far give the next index: columns with 2 and 1 versions take values
  // 0 and 1, then 2.
  for (const auto& column : parsed.vcolinfo) {
    for (int i = 0; i < column.versions; ++i) {
      const auto& value = parsed.vvalinfo.at(row.size());
      // An offset of 0 means that the value belongs to the row itself and has no column name.
      row.push_back({column.coff ? std::string(bytes.data() + column.coff, column.clen) : "row",
                     value.isDelete        ? kRowColDeleteAll
                     : value.isDeleteExact ? kRowColDeleteExact
                                           : kRowColBinary8,
                     value.ts, 0, std::string(bytes.data() + value.valoff, value.vallen)});
    }
  }
  return row;
}

TEST(RowCol, StoredBytesAreExact) {
  // In the first case 84 opens the map, 01 00 63 is the name c with its length, 90 is a byte
  // string marked as the last value, and the time 5 and the length 2 come before the bytes. The
  // row delete has no base time although 9 is given. In the third case the time equals the base,
  // so the difference stored after 04 is 0.
  const std::tuple<Row, int64_t, const char*> kCases[] = {
      {{{"c", kRowColBinary8, 5, 0, "ab"}}, 0, "84 01 00 63 90 05 0 0 0 0 0 0 0 02 61 62"},
      {{{"row", kRowColDeleteAll, 7}}, 9, "81 07 0 0 0 0 0 0 0"},
      {{{"", kRowColDeleteExact, 9}}, 9, "16 09 0 0 0 0 0 0 0 84 00 00 94 04 00 00"},
  };
  for (const auto& [row, base, hex] : kCases) {
    EXPECT_EQ(Encode(row, base), Hex(hex));
    EXPECT_EQ(Decode(Hex(hex)), row);
  }
  for (const auto& [size, header] :
       {std::pair(255, 0x90), {256, 0x91}, {65535, 0x91}, {65536, 0x92}}) {
    const Row row = {{"c", kRowColBinary8, 1, 0, std::string(size, 'x')}};
    // The value header is byte 4, after the map mark, two bytes of name length and the one-letter
    // name. It changes where the length needs two bytes, at 256, and four, at 65536.
    EXPECT_EQ(static_cast<uint8_t>(Encode(row, 0)[4]), header);
    EXPECT_TRUE(Decode(Encode(row, 0)) == row);
  }
  // A difference is the reference time minus the stored one: 1000 - 990 gives 0A 00. It is signed,
  // so 32768 above the base still fits two bytes as 00 80, while 32768 below needs four. The same
  // holds at 2^31: one step further, at 1001 + 2^31, the full time is written in eight bytes. The
  // uniquifier follows in one, two or four bytes, and an entry time of 0 takes no room.
  const std::pair<RowColTime, const char*> kTimes[] = {
      {{1000, 990, 3, 0}, "15 0A 00 03"},
      {{0, 0, 0, 0}, "00"},
      {{0, 1000 + 32768, 256, 0}, "06 00 80 00 01"},
      {{0, 1000 - 32768, 0, 0}, "08 00 80 00 00"},
      {{1000 + (1ll << 31), 1000 + (1ll << 31), 0, 0}, "20 0 0 0 80"},
      {{1001 + (1ll << 31), INT64_MIN, 65536, 0}, "3F E9 03 0 80 0 0 0 0 0 0 0 0 0 0 0 80 0 0 1 0"},
  };
  for (const auto& [time, hex] : kTimes) {
    char buf[RowColTime::kMaxBufSz];
    EXPECT_EQ(std::string(buf, time.Encode(1000, buf)), Hex(hex));
    RowColTime read;
    // The first byte says which parts follow and how wide they are, so it is passed apart from the
    // rest.
    read.DecodeFrom(1000, buf[0], buf + 1, 0);
    EXPECT_TRUE(read.Equals(time)) << hex;
  }
}

// The stored form spelled out piece by piece, apart from the encoder: the map mark before the
// first column, each column's u16 name length and name, each value's header, its time (plain, or
// compressed against the base) and, for bytes, a length as wide as it needs and the bytes.
std::string Spelled(const Row& row, int64_t base) {
  std::string out;
  // Writes the lowest byte first: 256 in two bytes is 00 01.
  const auto put = [&](uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out += static_cast<char>(value >> (8 * i));
  };
  if (base != 0) {
    out += '\x16';
    put(base, 8);
  }
  for (size_t i = 0; i < row.size(); ++i) {
    const Cell& cell = row[i];
    if (i == 0 || row[i - 1].column != cell.column) {
      if (i == 0) out += '\x84';
      put(cell.column.size(), 2);
      out += cell.column;
    }
    const bool last = i + 1 == row.size() || row[i + 1].column != cell.column;
    const size_t size = cell.bytes.size();
    const int width = size <= UINT8_MAX ? 1 : size <= UINT16_MAX ? 2 : 4;
    // Widths 1, 2 and 4 halve to 0, 1 and 2, which selects the matching byte-string type. A value
    // of 256 bytes needs width 2, so its header is one above that of a short value.
    const uint32_t type = cell.type == kRowColBinary8 ? kRowColBinary8 + width / 2 : cell.type;
    out += static_cast<char>(type | (last ? kRowColLastValue : 0));
    // These bytes come from RowColTime itself, so only their place is checked here; their form is
    // checked against the fixed list of times above.
    if (base != 0) {
      char time[RowColTime::kMaxBufSz];
      out.append(time, RowColTime(cell.entry, cell.version, 0, 0).Encode(base, time));
    } else {
      // A plain time holds the version alone, and the entry time is lost.
      put(cell.version, 8);
    }
    if (cell.type == kRowColBinary8) {
      put(size, width);
      out += cell.bytes;
    }
  }
  return out;
}

// Every size class of the first column's name and of a value, with plain and compressed times of
// every width, and the columns and values after the first.
TEST(RowCol, StoredBytesOfEverySizeClassAreExact) {
  // The last is the lowest version whose cells below it (one and two less) are still versions.
  constexpr int64_t kLowest = INT64_MIN + 2;
  // Against the base 1000 these need no difference, a small one, the widest that fits two bytes,
  // the first that needs four, and a full eight-byte time.
  const int64_t kVersions[] = {1000, 990, 1000 + 32768, 1000 - 32768, kLowest};
  // 65535 is the longest name that the two-byte length can hold.
  for (const size_t nameSize : {0, 1, 255, 256, 65535}) {
    for (const size_t valueSize : {0, 1, 255, 256, 65535, 65536}) {
      for (const int64_t base : {0, 1000}) {
        for (const int64_t version : kVersions) {
          const std::string name(nameSize, 'n');
          const int64_t entry = version == kLowest ? 1001 + (1ll << 31) : 0;
          // The first column has three versions in falling order, so the last-value mark falls
          // only on its third cell. The empty value at the end checks that a length of 0 is still
          // written.
          const Row row = {{name, kRowColBinary8, version, entry, std::string(valueSize, 'v')},
                           {name, kRowColDeleteExact, version - 1},
                           {name, kRowColBinary8, version - 2, 0, std::string(valueSize / 2, 'w')},
                           {"b", kRowColDeleteAll, version},
                           {"c", kRowColBinary8, version, 0, ""}};
          SCOPED_TRACE(testing::Message()
                       << nameSize << " " << valueSize << " " << base << " " << version);
          ASSERT_EQ(Encode(row, base), Spelled(row, base));
        }
      }
    }
  }
}

TEST(RowCol, RefusesCallsOutOfTurnAndValuesWithoutACallback) {
  std::string bytes;
  RowColEncoder out;
  // Asks for compressed times but gives the base 0, which the first call refuses. After Reset the
  // encoder writes plain times, as the bytes below show.
  out.Init(AppendToString, &bytes, 0, true, false, false, nullptr);
  EXPECT_EQ(out.PutColumn("c", 1), -1);  // No base time.
  out.Reset();
  EXPECT_EQ(out.PutDelete(), -1);
  ASSERT_EQ(out.PutColumn("c", 1) | out.PutValue(1, true), 0);
  // With &, the result is -1 only if both calls fail. The value announced before is still due, so
  // neither a column nor a row delete may come now.
  EXPECT_EQ(out.PutColumn("d", 1) & out.BuildRowDelete(1), -1);
  ASSERT_EQ(out.PutExtFile(1, 2, 3), 0);
  EXPECT_EQ(bytes, Hex("84 1 0 63 88 1 0 0 0 0 0 0 0 1 0 0 0 2 0 0 0 3 0 0 0"));
  // ParsedRow's callbacks do not take this kind of value, so a well-formed row is still refused.
  EXPECT_EQ(Decode(bytes), std::nullopt);
  bytes.clear();
  out.Reset();
  // One byte more than the name length can express.
  const std::string tooLong(65536, 'n');
  EXPECT_EQ(out.PutColumn(tooLong.data(), tooLong.size()), -1);
  EXPECT_EQ(bytes, Hex("84"));  // The map marker stays written.

  RowColDecoder documents;
  // With false, a lone map mark decodes to an empty row; with true, these callbacks are refused
  // for the same byte.
  documents.Init(&RowColToParsedRow, true);
  ParsedRow parsed;
  EXPECT_EQ(documents.Decode(bytes.data(), bytes.size(), &parsed), -1);
}

// Readers are more lenient than writers. "T" stands for the eight bytes of the time 5.
TEST(RowCol, ReadersAcceptWhatWritersNeverWrite) {
  const std::string t = " 05 0 0 0 0 0 0 0 ";
  const Cell c5 = {"c", kRowColBinary8, 5, 0, "a"};
  // In the case with a base time in the middle, the first value has the plain time 5. The base is
  // then 10, and the second value stores the difference 5, so it comes out at 10 - 5 = 5 and both
  // cells are equal.
  const struct {
    std::string hex;
    std::optional<Row> row;
  } kCases[] = {
      {"84", Row{}},
      {"81" + t + "01 00 63 90" + t + "01 61", Row{{"row", kRowColDeleteAll, 5}, c5}},
      {"10" + t + "01 61 84 01 00 63 90" + t + "01 61",
       Row{{"row", kRowColBinary8, 5, 0, "a"}, c5}},
      {"84 01 00 64 90" + t + "01 61 01 00 63 90" + t + "01 61",
       Row{{"d", kRowColBinary8, 5, 0, "a"}, c5}},
      // A base time where a value may stand; the times after it are compressed.
      {"84 01 00 63 10" + t + "01 61 96 0A 0 0 0 0 0 0 0 90 04 05 00 01 61", Row{c5, c5}},
      {"84 01 00 63 90 FF FF FF FF FF FF FF 7F 01 61",
       Row{{"c", kRowColBinary8, INT64_MAX, 0, "a"}}},
      {"84 00", std::nullopt},                          // One byte of a name length.
      {"16 0 0 0 0 0 0 0 0 84", std::nullopt},          // A base time of 0,
      {"16 FF FF FF FF FF FF FF FF 84", std::nullopt},  // or below.
      {"01" + t, std::nullopt},                         // A list without its last value.
      {"84 01 00 63 93" + t, std::nullopt},             // An invalid type.
      {"", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(Decode(Hex(c.hex)), c.row) << c.hex;

  // The first step takes the map mark and the second finds the end of the row. A further step is
  // an error, so a loop over the parser has to stop at kFinished.
  const std::string row = Hex("84");
  RowColParseCtx ctx;
  ctx.Init(row.data(), row.size());
  ASSERT_EQ(RowColParseNext(&ctx), 0);
  ASSERT_EQ(RowColParseNext(&ctx), 0);
  EXPECT_EQ(ctx.state, RowColParseCtx::kFinished);
  EXPECT_EQ(RowColParseNext(&ctx), -1);
}

Row RandomRow(std::mt19937& random, int64_t entry) {
  // One row in twelve is a row delete by itself, with a version from 1 to 8, below many of the
  // values.
  if (random() % 12 == 0) return {{"row", kRowColDeleteAll, int64_t(1 + random() % 8)}};
  Row row;
  // The loops produce the cells in stored order: columns by name, then delete-alls, exact deletes
  // and values, each with falling versions. Values turn up with odds of 1 in 8 and deletes with 1
  // in 90. The random bytes of a value tell in a merge which input it came from.
  for (const char* column : {"a", "ab", "b"}) {
    for (const auto type : {kRowColDeleteAll, kRowColDeleteExact, kRowColBinary8}) {
      for (int64_t version = 20; version > 0; --version) {
        if (random() % (type == kRowColBinary8 ? 8 : 90) != 0) continue;
        row.push_back(
            {column, type, version, entry, type == kRowColBinary8 ? std::to_string(random()) : ""});
      }
    }
  }
  // An empty row is drawn again, because Encode reads the first cell.
  return row.empty() ? RandomRow(random, entry) : row;
}

int Reduce(BinaryRowColReducerV2& reducer, const std::vector<std::string_view>& inputs,
           std::string* out) {
  // Inputs go from the newest to the oldest. The output is appended to out, so callers pass an
  // empty string.
  std::vector<const char*> bufs;
  std::vector<size_t> lens;
  for (const auto input : inputs) bufs.push_back(input.data()), lens.push_back(input.size());
  return reducer.Reduce(inputs.size(), bufs.data(), lens.data(), nullptr, nullptr, AppendToString,
                        out);
}

TEST(RowCol, RandomRowsRoundTripAndDamageIsRefusedOrParses) {
  std::mt19937 random(2);
  BinaryRowColReducerV2 reducer;
  // Versions reach from 1 to 20, so with the base 15 the differences have both signs.
  for (const int64_t base : {0, 15}) {
    for (int i = 0; i < 100; ++i) {
      Row row = RandomRow(random, 100000 + i);
      const std::string bytes = Encode(row, base);
      for (Cell& cell : row) cell.entry = 0;  // A ParsedRow has none.
      ASSERT_EQ(Decode(bytes), row);
    }
    const std::string good = Encode(RandomRow(random, 100000), base);
    reducer.Init(0, 0, INT64_MAX, 0, 0, 0, 9, 0, nullptr, nullptr, true, base != 0);
    ForEachDamaged(good, [&](const std::vector<char>& bytes) {
      const std::string_view row(bytes.data(), bytes.size());
      RowColParseCtx ctx;
      ctx.Init(row.data(), row.size());
      int err = 0;
      while (err == 0 && ctx.state != RowColParseCtx::kFinished) err = RowColParseNext(&ctx);
      // What the parser refuses, the decoder must refuse too. The reverse is not required.
      ASSERT_TRUE(err == 0 || !Decode(row));
      std::string out;
      // The reducer has to report the parser's own result, even though its second input is intact.
      ASSERT_EQ(Reduce(reducer, {row, good}, &out), err);
    });
  }
}

TEST(DeleteList, TieRulesAndFolding) {
  using List = RowColDeleteList;
  // (entry, cell, uniquifier, merge sequence)
  const auto at = [](int64_t entry, int64_t cell, uint32_t uniq = 0, int32_t seq = 0) {
    return RowColTime(entry, cell, uniq, seq);
  };
  // The cell time comes first: a delete-all needs a value at or below its own, an exact delete an
  // equal one. Then the value must not be newer than the delete, judged by entry time and, if that
  // is equal, by uniquifier. Without entry times the merge sequence decides, and the delete's must
  // be higher: sequence 0 hides a value of sequence -1, but -1 does not hide another -1.
  const struct {
    RowColTime del;
    List::DeleteType kind;
    RowColTime value;
    bool matches;
  } kMatches[] = {
      {at(100, 10), List::DeleteTypeAll, at(200, 5), false},  // Written after the delete.
      {at(100, 10), List::DeleteTypeAll, at(50, 5), true},
      {at(100, 10), List::DeleteTypeAll, at(100, 5, 1), false},
      {at(100, 10, 2), List::DeleteTypeAll, at(100, 5, 1), true},
      {at(0, 10, 0, -1), List::DeleteTypeAll, at(0, 5, 0, 0), false},
      {at(0, 10, 0, 0), List::DeleteTypeAll, at(0, 5, 0, -1), true},
      {at(0, 10, 0, -1), List::DeleteTypeAll, at(0, 5, 0, -1), false},
      {at(0, 4, 0, 1), List::DeleteTypeAll, at(0, 5, 0, 0), false},  // Older cell.
      {at(0, 5, 0, 1), List::DeleteTypeExact, at(0, 5, 0, 0), true},
      {at(0, 6, 0, 1), List::DeleteTypeExact, at(0, 5, 0, 0), false},
  };
  for (const auto& c : kMatches) {
    List list;
    list.Add(c.del, c.kind);
    EXPECT_EQ(list.Matches(c.value), c.matches) << &c - kMatches;
  }

  List list;
  // The repeated 9/100 is stored once, so four calls leave three deletes. Add sorts as it goes:
  // higher cell times come first, then higher entry times, whatever the order of the calls.
  for (const RowColTime& time : {at(100, 9), at(200, 9), at(100, 9), at(0, 12)}) {
    list.Add(time, List::DeleteTypeAll);
  }
  ASSERT_EQ(list.NumDeletes(List::DeleteTypeAll), 3);
  std::string order;
  for (List::Iterator it(list, List::DeleteTypeAll); it.IsValid(); it.Advance()) {
    order += std::to_string(it.Time().CellTS()) + "/" + std::to_string(it.Time().EntryTS()) + " ";
  }
  EXPECT_EQ(order, "12/0 9/200 9/100 ");
  EXPECT_TRUE(list.ValidateList());

  // An exact delete is covered by a delete-all that is newer or as new; never the reverse.
  List exact;
  exact.Add(at(100, 7, 5), List::DeleteTypeExact);
  // The exact delete is at cell 7, entry 100, uniquifier 5. The last case has a newer entry time
  // but a cell time of 6, below 7, so it does not reach the delete.
  for (const auto& [all, covers] : {std::pair(at(0, 9), true),
                                    {at(101, 9), true},
                                    {at(100, 9, 5), true},
                                    {at(100, 9, 4), false},
                                    {at(99, 9), false},
                                    {at(200, 6), false}}) {
    List alls;
    alls.Add(all, List::DeleteTypeAll);
    EXPECT_EQ(alls.SubsumesDelete(at(100, 7, 5), List::DeleteTypeExact), covers);
    EXPECT_FALSE(exact.SubsumesDelete(all, List::DeleteTypeAll));
  }

  list.Add(at(150, 9), List::DeleteTypeExact);  // Covered by 9/200.
  list.Add(at(50, 3), List::DeleteTypeExact);
  List folded;
  list.Fold(nullptr, 3, 0, true, &folded);
  // 12 has no entry time, so it covers all at or below it; 3 is not above the minimum.
  List expected;
  expected.Append(at(0, 12), List::DeleteTypeAll);
  EXPECT_TRUE(folded.Equals(expected));
  EXPECT_TRUE(folded.ValidateFoldedList());
  // Fold replaces what folded held before. 12/0 and 9/100 are not above the entry limit of 120,
  // and neither is the exact delete 3/50. The exact 9/150 is above it but is covered by 9/200.
  list.Fold(nullptr, 0, 120, false, &folded);
  EXPECT_EQ(folded.NumDeletes(List::DeleteTypeAll), 1);  // Only 9/200 is newer than 120.
  EXPECT_TRUE(folded.IsEmpty(List::DeleteTypeExact));

  const Quiet quiet;
  List broken;
  // Append keeps the order of the calls, where Add would sort, so 1 before 2 makes a list in the
  // wrong order.
  broken.Append(at(0, 1), List::DeleteTypeAll);
  broken.Append(at(0, 2), List::DeleteTypeAll);
  EXPECT_FALSE(broken.ValidateList());
  List covered;
  // The order is right, so the list is valid, but the delete-all at 9 covers the exact delete at
  // 7, which a folded list must not contain.
  covered.Append(at(0, 9), List::DeleteTypeAll);
  covered.Append(at(0, 7), List::DeleteTypeExact);
  EXPECT_TRUE(covered.ValidateList());
  EXPECT_FALSE(covered.ValidateFoldedList());
}

TEST(BinaryReducer, ReportsThroughItsHooksAndKeepsDeletes) {
  const std::string zeros7 = " 0 0 0 0 0 0 0 ";
  // Spelled by hand because Encode writes a row delete without any columns after it. Here a row
  // delete at 8 is followed by a at 7 and c at 12.
  const std::string older = Hex("01 08" + zeros7 + "84 01 00 61 90 07" + zeros7 + "03 6F 6C 64" +
                                " 01 00 63 90 0C" + zeros7 + "01 7A");
  const std::string newer =
      Encode({{"a", kRowColBinary8, 20, 0, "x"}, {"b", kRowColBinary8, 3, 0, "y"}}, 0);
  BinaryRowColReducerV2 reducer;
  reducer.Init(5, 0, INT64_MAX, 0, 0, 0, 10, 0, nullptr, nullptr, true, false);
  std::vector<KeyValue> filtered;
  reducer.SetFilterKeyValueCB(
      [](void* seen, KeyValue* cell) {
        static_cast<std::vector<KeyValue>*>(seen)->push_back(*cell);
        // Returning true drops the cell, so b is missing from the output although the hook has
        // seen it. The row delete at 8 is in the older input and would not have hidden b.
        return cell->qualifier_ == "b";
      },
      &filtered);
  RowColEntryTime newest;
  reducer.SetMaxEntryTm(&newest);
  DBTimeRange range;
  reducer.SetTimeRange(&range);
  RowMeta meta;
  std::string out;
  const char* bufs[] = {newer.data(), older.data()};
  size_t lens[] = {newer.size(), older.size()};
  ASSERT_EQ(reducer.Reduce(2, bufs, lens, nullptr, &meta, AppendToString, &out), 0);
  // The older input's own values are as new as its row delete.
  EXPECT_EQ(out, Hex("01 08" + zeros7 + "84 01 00 61 10 14" + zeros7 + "01 78 90 07" + zeros7 +
                     "03 6F 6C 64 01 00 63 90 0C" + zeros7 + "01 7A"));
  // The hook sees a at 20, a at 7, b at 3 and c at 12: by column, then by falling version.
  ASSERT_EQ(filtered.size(), 4u);
  EXPECT_EQ(filtered[2].qualifier_, "b");
  EXPECT_EQ(filtered[2].value_, "y");
  EXPECT_EQ(filtered[2].version_, 3);
  EXPECT_EQ(filtered[2].familyId_, 5);
  // These inputs have plain times without entry times, so the newest cell time stands in for them.
  EXPECT_EQ(newest, (RowColEntryTime{20, 0}));
  // The dropped b at 3 does not count, so the range starts at a's 7.
  EXPECT_EQ(range.mints_, 7);
  EXPECT_EQ(range.maxts_, 20);
  EXPECT_TRUE(meta.IsDelete() && !meta.HasCompressedTimes());

  // Only a row delete survives; no input names a base time, so the clock does.
  ManualClock clock;
  // Has to be set before the merge, which takes the new base time from this clock.
  clock.SetWallTime(std::chrono::milliseconds(1000500));
  reducer.Init(5, 0, INT64_MAX, 0, 0, 0, 10, 0, nullptr, nullptr, true, true);
  const std::string deleted = Encode({{"row", kRowColDeleteAll, 7}}, 0);
  bufs[0] = deleted.data();
  lens[0] = deleted.size();
  out.clear();
  ASSERT_EQ(reducer.Reduce(1, bufs, lens, nullptr, &meta, AppendToString, &out), 0);
  // The clock reads 1000500 and the base is written as 1000000, or 40 42 0F. The row delete at 7
  // becomes the difference 999993, or 39 42 0F 00.
  EXPECT_EQ(out, Hex("16 40 42 0F 0 0 0 0 0 81 08 39 42 0F 00"));
  EXPECT_TRUE(meta.HasCompressedTimes());
  // Only the flag for keeping deletes changes. The lone delete then leaves nothing to write, which
  // still counts as success.
  reducer.Init(5, 0, INT64_MAX, 0, 0, 0, 10, 0, nullptr, nullptr, false, true);
  out.clear();
  ASSERT_EQ(reducer.Reduce(1, bufs, lens, nullptr, nullptr, AppendToString, &out), 0);
  EXPECT_EQ(out, "");
}

// Replays the inputs from the oldest: deletes, then values.
std::map<std::string, std::map<int64_t, std::string, std::greater<>>> Replay(
    const std::vector<Row>& inputs) {
  // Versions are sorted from the highest down. A row's deletes come before its values within a
  // column, so they remove only what older inputs left, and a value from a newer input overwrites
  // an equal version.
  decltype(Replay(inputs)) table;
  for (const Row& row : inputs | std::views::reverse) {
    for (const Cell& cell : row) {
      if (cell.type == kRowColBinary8) table[cell.column][cell.version] = cell.bytes;
      if (cell.type == kRowColDeleteExact) table[cell.column].erase(cell.version);
      for (auto& [name, versions] : table) {
        if (cell.type != kRowColDeleteAll || (cell.column != name && cell.column != "row"))
          continue;
        // In this falling order lower_bound finds the first version at or below the delete, and
        // the rest follow it: with 9, 5 and 3, a delete at 5 removes 5 and 3.
        versions.erase(versions.lower_bound(cell.version), versions.end());
      }
    }
  }
  return table;
}

TEST(BinaryReducer, AgreesWithReplayingTheHistory) {
  for (int seed = 0; seed < 400; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const bool compress = seed % 2;
    const bool projects = seed % 3 == 0;
    std::vector<Row> rows;
    std::vector<std::string> encoded;
    // Two seeds in twenty merge 300 inputs, the others one to six.
    for (int i = 0, n = seed % 20 < 2 ? 300 : 1 + random() % 6; i < n; ++i) {
      // Entry times fall with i, which keeps the inputs ordered from the newest. Each input gets
      // its own base time, so the reducer has to convert between bases.
      rows.push_back(RandomRow(random, compress ? 5000 - i : 0));
      encoded.push_back(Encode(rows.back(), compress ? 1 + random() % 9000 : 0));
    }
    const int64_t minTs = random() % 10, maxTs = 15 + random() % 8, reqMinTs = random() % 6;
    const int minCount = random() % 3, maxCount = 1 + random() % 12;
    Row expected;
    for (const auto& [name, versions] : Replay(rows)) {
      int count = 0;
      for (const auto& [version, bytes] : versions) {
        if (projects && name != "ab") continue;
        // The upper limit is exclusive. Versions below minTs are kept only to reach minCount: with
        // minTs 6, minCount 2 and versions 8, 4 and 2, the 8 and the 4 stay and the 2 goes.
        if (version >= maxTs || count >= maxCount || (version < minTs && count >= minCount))
          continue;
        ++count;
        // reqMinTs hides a version only after it was counted, so a hidden version still uses up a
        // place.
        if (version >= reqMinTs) expected.push_back({name, kRowColBinary8, version, 0, bytes});
      }
    }

    // Folding the newest inputs first, with their deletes, must change nothing.
    std::vector<std::string_view> inputs(encoded.begin(), encoded.end());
    BinaryRowColReducerV2 reducer;
    // Declared out here because the first input becomes a view of it and is read after the block
    // below.
    std::string folded;
    if (seed % 5 == 4 && inputs.size() > 2) {
      // No time limit applies, the count limit of 99 is out of reach, and deletes are kept, since
      // they may still hide values in the older inputs.
      reducer.Init(0, 0, INT64_MAX, 0, 0, 0, 99, 0, nullptr, nullptr, true, false);
      ASSERT_EQ(Reduce(reducer, {inputs[0], inputs[1]}, &folded), 0);
      // The folded row takes the place of the two inputs it came from, at the newest end.
      inputs.erase(inputs.begin());
      inputs[0] = folded;
    }
    // No row has a column aa, so the projection also has to pass over a field without data.
    const char* fields[] = {"aa", "ab"};
    size_t lens[] = {2, 2};
    reducer.Init(0, minTs, maxTs, reqMinTs, 0, minCount, maxCount, projects ? 2 : 0, fields, lens,
                 false, compress);
    std::string out;
    ASSERT_EQ(Reduce(reducer, inputs, &out), 0);
    // If nothing survives, the reducer writes no bytes at all. Decode refuses empty input instead
    // of giving an empty row, so this case is checked apart.
    EXPECT_TRUE(expected.empty() ? out.empty() : Decode(out) == expected);
  }
}

}  // namespace
}  // namespace vekt::fs
