// The table service's reader of cells, against bytes written out by hand from the format.
#include "minicluster/model/cells.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace vekt::fs::minicluster {
namespace {

// "84 01 00 63" → the bytes.
std::string Hex(std::string_view text) {
  // Takes two digits out of every three characters, so exactly one separator must stand between
  // pairs. Literals split over several lines need the space at the end of each part, or the pairs
  // after the join would be read out of step.
  std::string bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 3) {
    bytes += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

// The time given to a cell whose stored time is the largest int64, ff seven times and then 7f,
// which stands for no version.
constexpr int64_t kDefault = 4242;

// The type is kBinary8 whatever the width of the stored length, since the reader reports strings
// of all three widths as that type.
Cell Binary(int64_t time, std::string payload, int64_t entryTime = 0, uint32_t uniquifier = 0) {
  return {.type = CellType::kBinary8,
          .time = time,
          .entryTime = entryTime,
          .uniquifier = uniquifier,
          .payload = std::move(payload)};
}

// The first case shows the layout: 84 opens the columns, 01 00 is the name length with its low
// byte first, 63 is "c", 90 the cell's header, eight bytes hold the time 5, and 02 is the length
// of "ab". The bit 0x80 in a header ends its list, so 10 is the same string with more cells to
// follow. With a base time, set by 16, a cell's time is the base minus a signed difference: 1000 -
// 10 = 990, and ff ff is -1, which gives 1001.
TEST(Cells, ReadsWhatTheFormatDescribes) {
  const struct {
    const char* name;
    std::string bytes;
    FamilyCells expected;
  } kCases[] = {
      {"one column, one string",
       Hex("84 01 00 63 90 05 00 00 00 00 00 00 00 02 61 62"),
       {.columns = {{"c", {Binary(5, "ab")}}}}},
      {"a whole-row delete",
       Hex("81 07 00 00 00 00 00 00 00"),
       {.rowCells = {{.type = CellType::kDeleteAll, .time = 7}}}},
      {"nothing but the map marker", Hex("84"), {}},
      {"an empty column name and an empty string",
       Hex("84 00 00 90 01 00 00 00 00 00 00 00 00"),
       {.columns = {{"", {Binary(1, "")}}}}},
      {"no version given",
       Hex("84 01 00 63 90 ff ff ff ff ff ff ff 7f 00"),
       {.columns = {{"c", {Binary(kDefault, "")}}}}},
      {"times against a base: entry at the base, cell 10 below, uniquifier 3",
       Hex("16 e8 03 00 00 00 00 00 00 84 01 00 63 90 15 0a 00 03 01 78"),
       {.columns = {{"c", {Binary(990, "x", 1000, 3)}}}}},
      {"differences are signed",
       Hex("16 e8 03 00 00 00 00 00 00 84 01 00 63 90 04 ff ff 00"),
       {.columns = {{"c", {Binary(1001, "")}}}}},
      {"absolute times and a four-byte uniquifier",
       Hex("16 e8 03 00 00 00 00 00 00 84 01 00 63 90 3f 09 00 00 00 00 00 00 00 "
           "08 00 00 00 00 00 00 00 04 03 02 01 00"),
       {.columns = {{"c", {Binary(8, "", 9, 0x01020304)}}}}},
      {"a row delete that ends its list, followed by a column",
       Hex("81 02 00 00 00 00 00 00 00 01 00 63 94 03 00 00 00 00 00 00 00"),
       {.rowCells = {{.type = CellType::kDeleteAll, .time = 2}},
        .columns = {{"c", {{.type = CellType::kDeleteExact, .time = 3}}}}}},
      {"two columns, a file reference and a longer string",
       Hex("01 01 00 00 00 00 00 00 00 84 01 00 61 08 02 00 00 00 00 00 00 00 "
           "01 00 00 00 02 00 00 00 03 00 00 00 91 02 00 00 00 00 00 00 00 01 00 7a "
           "01 00 62 92 04 00 00 00 00 00 00 00 02 00 00 00 6b 6c"),
       {.rowCells = {{.type = CellType::kDeleteAll, .time = 1}},
        .columns = {{"a",
                     {{.type = CellType::kExternalFile,
                       .time = 2,
                       .payload = Hex("01 00 00 00 02 00 00 00 03 00 00 00")},
                      Binary(2, "z")}},
                    {"b", {Binary(4, "kl")}}}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::optional<FamilyCells> read = ReadCells(c.bytes, kDefault);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, c.expected);
  }
}

// Input that ends early, a list without its last cell, an unknown type and a base time that is not
// positive must each refuse the whole row; no partial result is returned.
TEST(Cells, RefusesWhatIsNotARow) {
  const struct {
    const char* name;
    std::string bytes;
  } kCases[] = {
      {"empty", ""},
      {"a type that does not exist", Hex("82 00 00 00 00 00 00 00 00")},
      {"a time cut short", Hex("81 07 00 00")},
      {"a row list that never ends", Hex("01 07 00 00 00 00 00 00 00")},
      {"a string longer than the buffer", Hex("84 01 00 63 90 05 00 00 00 00 00 00 00 03 61 62")},
      {"a base time of zero", Hex("16 00 00 00 00 00 00 00 00 84")},
      {"a negative base time", Hex("16 ff ff ff ff ff ff ff ff 84")},
      {"a descriptor without its fields", Hex("16 e8 03 00 00 00 00 00 00 81 0c 00")},
      {"one byte where a name length belongs", Hex("84 01")},
      {"a name that runs past the end", Hex("84 05 00 61 62")},
      {"a column without values", Hex("84 01 00 63")},
      {"a column whose list never ends", Hex("84 01 00 63 10 05 00 00 00 00 00 00 00 00")},
      {"a file reference cut short", Hex("84 01 00 63 88 05 00 00 00 00 00 00 00 01 00")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ReadCells(c.bytes, kDefault).has_value());
  }
}

TEST(Cells, WritesTheNarrowestStringAndReadsItBack) {
  const struct {
    size_t length;
    // The length takes one byte up to 255, two up to 65535 and four beyond, and the header tells
    // which.
    uint8_t header;
  } kCases[] = {{255, 0x90}, {256, 0x91}, {65535, 0x91}, {65536, 0x92}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.length);
    const FamilyCells row = {.rowCells = {{.type = CellType::kDeleteAll, .time = 3}},
                             .columns = {{"q", {Binary(9, std::string(c.length, 'v'))}}}};
    const std::string bytes = WriteCells(row);
    // Row delete (9 bytes), map marker, name length and name, then the value's header.
    ASSERT_GT(bytes.size(), 13u);
    // 9 + 1 + 2 + 1 = 13 bytes come before the header, so it is at index 13.
    EXPECT_EQ(static_cast<uint8_t>(bytes[13]), c.header);
    EXPECT_EQ(ReadCells(bytes, kDefault), row);
  }
  // A round trip alone would also pass if writer and reader shared a mistake; bytes written by
  // hand would not.
  EXPECT_EQ(WriteCells({.columns = {{"c", {Binary(5, "ab")}}}}),
            Hex("84 01 00 63 90 05 00 00 00 00 00 00 00 02 61 62"));
}

// Whatever a client sends, the reader neither strays past the bytes nor takes in a row that it
// cannot write back as the same row.
TEST(Cells, AnyBytesAreReadSafelyAndWhatIsReadSurvivesWriting) {
  const uint64_t seed = std::random_device()();
  // Puts the seed in the failure message, so that a failing run can be repeated.
  SCOPED_TRACE(seed);
  std::mt19937_64 random(seed);
  // Bytes that are likely to form rows: headers, small lengths, base times.
  const std::string alphabet =
      Hex("00 01 02 03 04 08 10 11 12 14 16 81 84 88 90 91 92 94 ff 7f e8");
  int readable = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string bytes(random() % 40, '\0');
    for (char& byte : bytes) {
      // Half of the bytes come from the alphabet, because wholly random ones would seldom form a
      // row.
      byte = random() % 2 ? alphabet[random() % alphabet.size()] : static_cast<char>(random());
    }
    const std::optional<FamilyCells> read = ReadCells(bytes, kDefault);
    if (!read) continue;
    ++readable;
    // Brings the row down to what survives writing: entry times and uniquifiers become zero and
    // map markers go. Columns left empty by that are dropped last, since a column without values
    // does not read.
    FamilyCells written = *read;
    for (Cell& cell : written.rowCells) cell.entryTime = cell.uniquifier = 0;
    std::erase_if(written.rowCells, [](const Cell& cell) { return cell.type == CellType::kMap; });
    for (Column& column : written.columns) {
      std::erase_if(column.cells, [](const Cell& cell) { return cell.type == CellType::kMap; });
      for (Cell& cell : column.cells) cell.entryTime = cell.uniquifier = 0;
    }
    std::erase_if(written.columns, [](const Column& column) { return column.cells.empty(); });
    EXPECT_EQ(ReadCells(WriteCells(written), kDefault), written);
  }
  // Guards against a run in which hardly any input was readable and the round trip was barely
  // tested.
  EXPECT_GT(readable, 100);
}

using Strings = std::vector<std::tuple<std::string, int64_t, std::string>>;

// Each column's one string as WrittenCells reads it; nothing where a column holds anything else
// or the bytes do not read.
std::optional<Strings> OneStringEachAsWrittenCellsReads(std::string_view bytes) {
  Strings read;
  WrittenCells cells(bytes);
  // Next() also returns false on bytes that do not read, so ok() has to be asked after the loop to
  // tell that from the end.
  while (cells.Next()) {
    // A column with exactly one cell has that cell both first and last; a second version breaks
    // one of the two.
    if (!cells.firstOfColumn() || !cells.lastOfColumn() || cells.type() != CellType::kBinary8) {
      return std::nullopt;
    }
    read.emplace_back(cells.column(), cells.time(), cells.payload());
  }
  if (!cells.ok()) return std::nullopt;
  return read;
}

std::optional<Strings> OneStringEach(std::string_view bytes) {
  Strings read;
  // The callback runs while the bytes are still being read, so columns may have been collected
  // before a failure. They are dropped with the result.
  const bool ok = ReadOneStringEach(
      bytes, [&](std::string_view column, int64_t time, std::string_view payload) {
        read.emplace_back(column, time, payload);
        return true;
      });
  return ok ? std::optional(read) : std::nullopt;
}

TEST(Cells, OneStringEachIsReadAsWrittenCellsReadsIt) {
  // Strings of the three widths, an empty name and value, and the kinds the short reader leaves:
  // two versions of a column, a file reference, a delete, a row-level delete.
  std::vector<std::string> samples = {
      Hex("84 01 00 63 90 05 00 00 00 00 00 00 00 02 61 62 00 00 91 ff ff ff ff ff ff ff 7f 01 00 "
          "7a 02 00 64 64 92 01 00 00 00 00 00 00 80 00 00 00 00"),
      Hex("84"),
      Hex("84 01 00 63 10 05 00 00 00 00 00 00 00 00 90 04 00 00 00 00 00 00 00 00"),
      Hex("84 01 00 63 88 05 00 00 00 00 00 00 00 01 02 03 04 05 06 07 08 09 0a 0b 0c"),
      Hex("84 01 00 63 94 05 00 00 00 00 00 00 00"),
      Hex("81 07 00 00 00 00 00 00 00 84 01 00 63 90 05 00 00 00 00 00 00 00 00"),
  };
  // Adds every proper prefix of the first sample, from no bytes to all but the last, so that both
  // readers meet an end at each position.
  for (size_t cut = 0; cut < samples.front().size(); ++cut) {
    samples.push_back(samples.front().substr(0, cut));
  }
  const uint64_t seed = std::random_device()();
  SCOPED_TRACE(seed);
  std::mt19937_64 random(seed);
  // Columns of every header, most of them strings, then perhaps a byte changed or the end cut.
  const std::string headers = Hex("90 91 92 90 91 92 10 88 94 84 81");
  for (int round = 0; round < 100000; ++round) {
    std::string bytes = "\x84";
    for (size_t columns = random() % 4; columns > 0; --columns) {
      const size_t name = random() % 3;
      // The name length in two bytes, low byte first; names here have at most two characters.
      bytes += {static_cast<char>(name), '\0'};
      bytes.append(name, 'n');
      const char header = headers[random() % headers.size()];
      bytes += header;
      for (int i = 0; i < 8; ++i) bytes += static_cast<char>(random());
      const size_t size = random() % 4;
      bytes += static_cast<char>(size);
      // Fills the length up to the width that the header calls for: a size of 2 becomes 02, 02 00
      // or 02 00 00 00. Under the other headers these bytes mostly make a row that one string per
      // column does not describe.
      bytes.append(header == '\x91' ? 1 : header == '\x92' ? 3 : 0, '\0');
      bytes.append(size, 'v');
    }
    // The marker is there from the start, so the size is at least 1 and neither remainder divides
    // by zero.
    if (random() % 3 == 0) bytes[random() % bytes.size()] = static_cast<char>(random());
    if (random() % 3 == 0) bytes.resize(random() % bytes.size());
    samples.push_back(std::move(bytes));
  }
  int read = 0;
  for (const std::string& bytes : samples) {
    const std::optional<Strings> expected = OneStringEachAsWrittenCellsReads(bytes);
    // Compares the optionals whole: the two readers must agree on refusing as well as on the
    // columns, times and strings.
    ASSERT_EQ(OneStringEach(bytes), expected) << testing::PrintToString(bytes);
    read += expected && !expected->empty();
  }
  EXPECT_EQ(OneStringEach(samples.front()).value_or(Strings()).size(), 3u);
  EXPECT_GT(read, 100);

  // A take that refuses stops the reading there.
  int calls = 0;
  // The second call returns false although the sample has three columns, so a third call would
  // show that the reader went on.
  EXPECT_FALSE(ReadOneStringEach(samples.front(), [&](auto...) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace vekt::fs::minicluster
