// A scan reply's message read by its own reader, against the generic parse of the same bytes: the
// same messages are refused, and an accepted one gives the same fields and the same rows.
#include "table/data/scan_reply.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "proto/dbserver.pb.h"

namespace vekt::fs {
namespace {

std::string Varint(uint64_t value) {
  std::string out;
  do {
    out += static_cast<char>((value & 0x7f) | (value > 0x7f ? 0x80 : 0));
    value >>= 7;
  } while (value != 0);
  return out;
}

std::string Tag(uint32_t field, uint32_t wireType) { return Varint(field << 3 | wireType); }
std::string Number(uint32_t field, uint64_t value) { return Tag(field, 0) + Varint(value); }
std::string Bytes(uint32_t field, const std::string& bytes) {
  return Tag(field, 2) + Varint(bytes.size()) + bytes;
}
std::string Family(int32_t id, uint32_t length) {
  return Bytes(2, Number(1, static_cast<uint32_t>(id)) + Number(2, length));
}
std::string Row(uint32_t keyLength, const std::string& families) {
  return Bytes(2, Number(1, keyLength) + families);
}

// What a server sends: a status, rows, where to go on and how many rows it looked at.
std::string ServerReply() {
  return Number(1, 0) + Row(3, Family(1, 10) + Family(2, 20)) + Row(0, "") + Row(5, Family(7, 0)) +
         Bytes(3, "next") + Number(6, 41) + Bytes(10, Bytes(1, std::string(32, 'k')));
}

struct Outcome {
  bool accepted = false;
  std::string fields;  // The message without its rows, serialized.
  std::vector<ScanRowIndex::Entry> entries;
  uint32_t rows = 0;
  size_t families = 0;
  uint64_t plainLength = 0;
  bool oversized = false;
};

Outcome Of(bool accepted, const ScanResponse& reply, const ScanRowIndex& rows) {
  Outcome out{.accepted = accepted};
  if (!accepted) return out;
  EXPECT_EQ(reply.rows_size(), 0);
  out.fields = reply.SerializeAsString();
  out.entries.assign(rows.entries().begin(), rows.entries().end());
  out.rows = rows.rows();
  out.families = rows.families();
  out.plainLength = rows.plainLength();
  out.oversized = rows.oversized();
  return out;
}

Outcome ByGenericParse(const std::string& bytes) {
  ScanResponse reply;
  ScanRowIndex rows;
  const bool accepted = reply.ParseFromString(bytes);
  if (accepted) rows.AddRows(reply);
  reply.clear_rows();
  return Of(accepted, reply, rows);
}

Outcome ByReader(const std::string& bytes, ScanResponse* reply, ScanRowIndex* rows) {
  const bool accepted = ScanReplyReader(reply, rows)
                            .Read(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return Of(accepted, *reply, *rows);
}

void ExpectSame(const std::string& bytes, ScanResponse* reply, ScanRowIndex* rows) {
  const Outcome want = ByGenericParse(bytes);
  const Outcome got = ByReader(bytes, reply, rows);
  ASSERT_EQ(got.accepted, want.accepted);
  EXPECT_EQ(got.fields, want.fields);
  ASSERT_EQ(got.entries.size(), want.entries.size());
  for (size_t i = 0; i < want.entries.size(); ++i) {
    EXPECT_EQ(got.entries[i].first, want.entries[i].first) << i;
    EXPECT_EQ(got.entries[i].second, want.entries[i].second) << i;
  }
  EXPECT_EQ(got.rows, want.rows);
  EXPECT_EQ(got.families, want.families);
  EXPECT_EQ(got.plainLength, want.plainLength);
  EXPECT_EQ(got.oversized, want.oversized);
}

TEST(ScanReply, ReadsAsTheGenericParse) {
  const std::string row = Row(3, Family(1, 4));
  const struct {
    const char* name;
    std::string bytes;
    bool refused;
  } cases[] = {
      {"a server's reply", ServerReply(), false},
      {"nothing", "", false},
      {"fields between and after rows", row + Number(1, 2) + row + Bytes(3, "k") + row, false},
      {"a field set twice: the last counts", Number(1, 5) + Number(1, 6) + row, false},
      {"a row's key length twice", Bytes(2, Number(1, 9) + Family(1, 2) + Number(1, 4)), false},
      {"a family's fields in the other order", Bytes(2, Bytes(2, Number(2, 8) + Number(1, 3))),
       false},
      {"unknown fields of every wire type",
       Number(99, 1) + Tag(98, 1) + std::string(8, 'x') + Bytes(97, "yy") + Tag(96, 5) + "zzzz" +
           Tag(95, 3) + Number(1, 1) + Tag(95, 4) + row,
       false},
      {"rows as a varint field", Number(2, 7) + row, false},
      {"an unknown field inside a row", Bytes(2, Number(1, 2) + Number(9, 1) + Family(1, 1)),
       false},
      {"an unknown field inside a family", Bytes(2, Bytes(2, Number(1, 1) + Bytes(3, "q"))), false},
      {"a tag written long",
       std::string("\x92\x00", 2) + Bytes(2, Number(1, 1) + Family(0, 1)).substr(1), false},
      {"a negative family id", Row(1, Family(-5, 2)), false},
      {"a key length with bits beyond 32", Bytes(2, Number(1, 0x7ffffffffULL)), false},
      {"a family longer than an int", Row(0, Family(1, 0x80000000U)), false},
      {"the status after the key", Bytes(10, Bytes(1, "k")) + Number(1, 3) + row, false},

      {"field number 0", Number(0, 1) + row, true},
      {"field number 0 in a row", Bytes(2, Number(0, 1)), true},
      {"field number 0 in a family", Bytes(2, Bytes(2, Number(0, 1))), true},
      {"wire type 6", Tag(7, 6) + row, true},
      {"wire type 7 in a row", Bytes(2, Tag(1, 7)), true},
      {"a group's end alone", Tag(9, 4) + row, true},
      {"a group's end in a row", Bytes(2, Tag(9, 4)), true},
      {"a group never ended", Tag(9, 3) + row, true},
      {"a group ended with another field", Tag(9, 3) + Tag(8, 4), true},
      {"a varint of eleven bytes", Tag(6, 0) + std::string(10, '\xff') + '\x01', true},
      {"a key length of eleven bytes", Bytes(2, Tag(1, 0) + std::string(10, '\xff') + '\x01'),
       true},
      {"a row longer than the message", Tag(2, 2) + Varint(50) + Number(1, 1), true},
      {"a family longer than its row", Bytes(2, Tag(2, 2) + Varint(5) + Number(1, 1)) + row, true},
      {"a next key longer than the message", Tag(3, 2) + Varint(9) + "abc", true},
      {"a fixed32 cut short", row + Tag(8, 5) + "ab", true},
      {"a fixed64 cut short", row + Tag(8, 1) + "abcdefg", true},
      {"a length of eleven bytes", Tag(2, 2) + std::string(10, '\x80') + '\x00', true},
  };
  ScanResponse reply;
  ScanRowIndex rows;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ByGenericParse(c.bytes).accepted, !c.refused);
    // The same reader and index read every case, as a scanner's do from reply to reply.
    ExpectSame(c.bytes, &reply, &rows);
  }
}

// Every prefix, and every byte of the reply changed to a few telling values.
TEST(ScanReply, CutAndDamagedRepliesReadAsTheGenericParse) {
  const std::string whole = ServerReply();
  ScanResponse reply;
  ScanRowIndex rows;
  for (size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    ExpectSame(whole.substr(0, length), &reply, &rows);
  }
  for (size_t at = 0; at < whole.size(); ++at) {
    for (const char value : {'\x00', '\x01', '\x7f', '\x80', '\xff', '\x0a', '\x12', '\x0c'}) {
      SCOPED_TRACE(testing::Message() << "byte " << at << " = " << int{value});
      std::string damaged = whole;
      damaged[at] = value;
      ExpectSame(damaged, &reply, &rows);
    }
  }
}

TEST(ScanReply, CountsWhatTheRowsName) {
  ScanResponse reply;
  ScanRowIndex rows;
  ASSERT_TRUE(
      ScanReplyReader(&reply, &rows)
          .Read(reinterpret_cast<const uint8_t*>(ServerReply().data()), ServerReply().size()));
  EXPECT_EQ(rows.rows(), 3U);
  EXPECT_EQ(rows.families(), 3U);
  EXPECT_EQ(rows.plainLength(), 3U + 10 + 20 + 0 + 5 + 0);
  EXPECT_FALSE(rows.oversized());
  EXPECT_EQ(reply.status(), 0);
  EXPECT_EQ(reply.nextkey(), "next");
  EXPECT_EQ(reply.numrowsprocessed(), 41U);
  EXPECT_TRUE(reply.has_scankey());

  // A refused message leaves no rows behind from the last one.
  const std::string cut = ServerReply().substr(0, 12);
  EXPECT_FALSE(ScanReplyReader(&reply, &rows)
                   .Read(reinterpret_cast<const uint8_t*>(cut.data()), cut.size()));
  EXPECT_EQ(rows.rows(), 0U);
  EXPECT_TRUE(rows.entries().empty());
}

}  // namespace
}  // namespace vekt::fs
