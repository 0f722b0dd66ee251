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

// Writes seven bits per byte, lowest first, with the top bit set on all but the last byte: 300
// becomes 0xac 0x02. The loop body runs before the test so that 0 still yields one byte.
std::string VarintOf(uint64_t value) {
  std::string out;
  do {
    out += static_cast<char>((value & 0x7f) | (value > 0x7f ? 0x80 : 0));
    value >>= 7;
  } while (value != 0);
  return out;
}

// The field number sits above the three bits of the wire type, so field 2 with wire type 2 is 2 *
// 8 + 2 = 18, the byte 0x12. From field 16 on, the tag takes more than one byte.
std::string TagOf(uint32_t field, uint32_t wireType) { return VarintOf(field << 3 | wireType); }
std::string NumberField(uint32_t field, uint64_t value) {
  return TagOf(field, 0) + VarintOf(value);
}
// Length-delimited form, used for plain bytes and nested messages alike. The length is always the
// true one, so cases that need a false length put the tag and varint together by hand.
std::string BytesField(uint32_t field, const std::string& bytes) {
  return TagOf(field, 2) + VarintOf(bytes.size()) + bytes;
}
// The cast keeps a negative id at 32 bits: -5 is written as 4294967291 in five bytes, not
// sign-extended to 64 bits in ten.
std::string FamilyField(int32_t id, uint32_t length) {
  return BytesField(2, NumberField(1, static_cast<uint32_t>(id)) + NumberField(2, length));
}
std::string RowField(uint32_t keyLength, const std::string& families) {
  return BytesField(2, NumberField(1, keyLength) + families);
}

// What a server sends: a status, rows, where to go on and how many rows it looked at.
std::string ServerScanReply() {
  // The rows cover the usual shapes: a key with two families, an empty key with no family, and a
  // key whose one family is empty. The fields after them show that reading goes on properly once
  // the rows end.
  return NumberField(1, 0) + RowField(3, FamilyField(1, 10) + FamilyField(2, 20)) +
         RowField(0, "") + RowField(5, FamilyField(7, 0)) + BytesField(3, "next") +
         NumberField(6, 41) + BytesField(10, BytesField(1, std::string(32, 'k')));
}

// What one way of reading made of a message, in a form that can be compared. After a refusal all
// but `accepted` keep their defaults, since the contents of a half-read message are not compared.
struct ReadOutcome {
  bool accepted = false;
  std::string fields;  // The message without its rows, serialized.
  std::vector<ScanRowIndex::Entry> entries;
  uint32_t rows = 0;
  size_t families = 0;
  uint64_t plainLength = 0;
  bool oversized = false;
};

ReadOutcome OutcomeOf(bool accepted, const ScanResponse& reply, const ScanRowIndex& rows) {
  ReadOutcome out{.accepted = accepted};
  if (!accepted) return out;
  // Both ways must end with a message free of rows, or the serialized fields would differ for that
  // reason alone. Serializing also brings in the unknown fields that protobuf keeps, so losing one
  // shows up as a difference.
  EXPECT_EQ(reply.rows_size(), 0);
  out.fields = reply.SerializeAsString();
  out.entries.assign(rows.entries().begin(), rows.entries().end());
  out.rows = rows.rows();
  out.families = rows.families();
  out.plainLength = rows.plainLength();
  out.oversized = rows.oversized();
  return out;
}

ReadOutcome ByGenericParse(const std::string& bytes) {
  ScanResponse reply;
  ScanRowIndex rows;
  const bool accepted = reply.ParseFromString(bytes);
  // Rows are indexed only after the whole message has parsed, then cleared from it, which gives
  // the state that the reader is expected to reach directly.
  if (accepted) rows.AddRows(reply);
  reply.clear_rows();
  return OutcomeOf(accepted, reply, rows);
}

// The reply and index come from the caller and may still hold an earlier message. Reading must
// replace their contents, or the comparison with the freshly built generic outcome fails.
ReadOutcome ByReader(const std::string& bytes, ScanResponse* reply, ScanRowIndex* rows) {
  const bool accepted = ScanReplyReader(reply, rows)
                            .Read(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return OutcomeOf(accepted, *reply, *rows);
}

void ExpectReadAlike(const std::string& bytes, ScanResponse* reply, ScanRowIndex* rows) {
  const ReadOutcome want = ByGenericParse(bytes);
  const ReadOutcome got = ByReader(bytes, reply, rows);
  // A failed ASSERT leaves only this helper, so the caller's loop goes on to its next input. The
  // one on the entry count also keeps the loop below from indexing past the shorter list.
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

// The index must agree with protobuf on lenient points too: the last value of a repeated scalar
// wins, unknown fields are skipped, and a known field number with an unexpected wire type counts
// as unknown.
TEST(ScanReply, ReadsAsTheGenericParse) {
  const std::string row = RowField(3, FamilyField(1, 4));
  // The encodings go beyond what a normal writer produces. 0x92 0x00 is a two-byte spelling of the
  // row tag 18, and a number above 32 bits keeps its low half. Ten bytes are the longest varint,
  // as 64 bits need ten groups of seven, so eleven are refused.
  const struct {
    const char* name;
    std::string bytes;
    bool refused;
  } cases[] = {
      {"a server's reply", ServerScanReply(), false},
      {"nothing", "", false},
      {"fields between and after rows", row + NumberField(1, 2) + row + BytesField(3, "k") + row,
       false},
      {"a field set twice: the last counts", NumberField(1, 5) + NumberField(1, 6) + row, false},
      {"a row's key length twice",
       BytesField(2, NumberField(1, 9) + FamilyField(1, 2) + NumberField(1, 4)), false},
      {"a family's fields in the other order",
       BytesField(2, BytesField(2, NumberField(2, 8) + NumberField(1, 3))), false},
      {"unknown fields of every wire type",
       NumberField(99, 1) + TagOf(98, 1) + std::string(8, 'x') + BytesField(97, "yy") +
           TagOf(96, 5) + "zzzz" + TagOf(95, 3) + NumberField(1, 1) + TagOf(95, 4) + row,
       false},
      {"rows as a varint field", NumberField(2, 7) + row, false},
      {"an unknown field inside a row",
       BytesField(2, NumberField(1, 2) + NumberField(9, 1) + FamilyField(1, 1)), false},
      {"an unknown field inside a family",
       BytesField(2, BytesField(2, NumberField(1, 1) + BytesField(3, "q"))), false},
      {"a tag written long",
       std::string("\x92\x00", 2) + BytesField(2, NumberField(1, 1) + FamilyField(0, 1)).substr(1),
       false},
      {"a negative family id", RowField(1, FamilyField(-5, 2)), false},
      {"a key length with bits beyond 32", BytesField(2, NumberField(1, 0x7ffffffffULL)), false},
      {"a family longer than an int", RowField(0, FamilyField(1, 0x80000000U)), false},
      {"the status after the key", BytesField(10, BytesField(1, "k")) + NumberField(1, 3) + row,
       false},

      {"field number 0", NumberField(0, 1) + row, true},
      {"field number 0 in a row", BytesField(2, NumberField(0, 1)), true},
      {"field number 0 in a family", BytesField(2, BytesField(2, NumberField(0, 1))), true},
      {"wire type 6", TagOf(7, 6) + row, true},
      {"wire type 7 in a row", BytesField(2, TagOf(1, 7)), true},
      {"a group's end alone", TagOf(9, 4) + row, true},
      {"a group's end in a row", BytesField(2, TagOf(9, 4)), true},
      {"a group never ended", TagOf(9, 3) + row, true},
      {"a group ended with another field", TagOf(9, 3) + TagOf(8, 4), true},
      {"a varint of eleven bytes", TagOf(6, 0) + std::string(10, '\xff') + '\x01', true},
      {"a key length of eleven bytes",
       BytesField(2, TagOf(1, 0) + std::string(10, '\xff') + '\x01'), true},
      {"a row longer than the message", TagOf(2, 2) + VarintOf(50) + NumberField(1, 1), true},
      {"a family longer than its row",
       BytesField(2, TagOf(2, 2) + VarintOf(5) + NumberField(1, 1)) + row, true},
      {"a next key longer than the message", TagOf(3, 2) + VarintOf(9) + "abc", true},
      {"a fixed32 cut short", row + TagOf(8, 5) + "ab", true},
      {"a fixed64 cut short", row + TagOf(8, 1) + "abcdefg", true},
      {"a length of eleven bytes", TagOf(2, 2) + std::string(10, '\x80') + '\x00', true},
  };
  ScanResponse reply;
  ScanRowIndex rows;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds the table itself to the generic parse first. Without this, a case that is accepted
    // where a refusal was meant would still pass, as both readers would agree.
    EXPECT_EQ(ByGenericParse(c.bytes).accepted, !c.refused);
    // The same reader and index read every case, as a scanner's do from reply to reply.
    ExpectReadAlike(c.bytes, &reply, &rows);
  }
}

// Every prefix, and every byte of the reply changed to a few telling values.
TEST(ScanReply, CutAndDamagedRepliesReadAsTheGenericParse) {
  const std::string whole = ServerScanReply();
  ScanResponse reply;
  ScanRowIndex rows;
  // Not every prefix is refused. One that ends between two top-level fields is a complete message:
  // the empty one, the 2 bytes of the status, or the 18 that also hold the first row.
  for (size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    ExpectReadAlike(whole.substr(0, length), &reply, &rows);
  }
  for (size_t at = 0; at < whole.size(); ++at) {
    // 0x80 and 0xff make a varint run on, and 0x7f is the largest that ends in one byte. Read as
    // tags, 0x00 and 0x01 name field 0, 0x0a is a length-delimited field 1, 0x12 a row or family,
    // and 0x0c the end of a group.
    for (const char value : {'\x00', '\x01', '\x7f', '\x80', '\xff', '\x0a', '\x12', '\x0c'}) {
      SCOPED_TRACE(testing::Message() << "byte " << at << " = " << int{value});
      std::string damaged = whole;
      damaged[at] = value;
      ExpectReadAlike(damaged, &reply, &rows);
    }
  }
}

TEST(ScanReply, CountsWhatTheRowsName) {
  ScanResponse reply;
  ScanRowIndex rows;
  // The two calls build separate but equal strings, and the first lives until the end of the full
  // expression, so the pointer stays valid while Read runs.
  ASSERT_TRUE(ScanReplyReader(&reply, &rows)
                  .Read(reinterpret_cast<const uint8_t*>(ServerScanReply().data()),
                        ServerScanReply().size()));
  EXPECT_EQ(rows.rows(), 3U);
  EXPECT_EQ(rows.families(), 3U);
  // The keys give 3 + 0 + 5 and the families 10 + 20 + 0, which makes 38 bytes of plaintext.
  EXPECT_EQ(rows.plainLength(), 3U + 10 + 20 + 0 + 5 + 0);
  EXPECT_FALSE(rows.oversized());
  EXPECT_EQ(reply.status(), 0);
  EXPECT_EQ(reply.nextkey(), "next");
  EXPECT_EQ(reply.numrowsprocessed(), 41U);
  EXPECT_TRUE(reply.has_scankey());

  // A refused message leaves no rows behind from the last one.
  const std::string cut = ServerScanReply().substr(0, 12);
  // Twelve bytes hold the status, the first row's header and key length, and its first family. The
  // row claims 14 bytes but only 8 follow its header, so the message is refused after a family has
  // already been seen, and that family must not stay in the index.
  EXPECT_FALSE(ScanReplyReader(&reply, &rows)
                   .Read(reinterpret_cast<const uint8_t*>(cut.data()), cut.size()));
  EXPECT_EQ(rows.rows(), 0U);
  EXPECT_TRUE(rows.entries().empty());
}

}  // namespace
}  // namespace vekt::fs
