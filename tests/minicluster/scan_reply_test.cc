// The table service's writer of scan replies, against the generic serialisation of the same reply.
#include "minicluster/services/scan_reply.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

namespace vekt::fs::minicluster {
namespace {

ScanRow Row(uint32_t keyLength, std::vector<std::pair<int32_t, uint32_t>> families) {
  ScanRow row;
  row.set_keylength(keyLength);
  for (const auto& [id, length] : families) {
    FamilyValueIndex& value = *row.add_values();
    value.set_id(id);
    value.set_length(length);
  }
  return row;
}

// `count` rows of a 1 KiB-row table of three families.
std::vector<ScanRow> Rows(int count) {
  std::vector<ScanRow> rows;
  for (int i = 0; i < count; ++i) rows.push_back(Row(9, {{1, 700}, {2, 300}, {5, 24 + i}}));
  return rows;
}

TEST(ScanReply, WritesTheBytesOfTheGenericSerialisation) {
  ScanRow wide;  // Longer than a one-byte length, with lengths that take up to five bytes.
  wide.set_keylength(70000);
  for (int32_t id = 1; id <= 300; ++id) {
    FamilyValueIndex& value = *wide.add_values();
    value.set_id(id);
    value.set_length(static_cast<uint32_t>(id) << (id % 25));
  }
  ScanRow odd;  // Fields absent, a negative id, and a family's field that this build does not know.
  odd.add_values()->set_length(3);
  odd.add_values()->set_id(-7);
  odd.mutable_values(1)->mutable_unknown_fields()->append("\x18\x01", 2);
  odd.add_values();
  ScanRow unknown = Row(2, {{-1, 0}});  // A field of the row's own that this build does not know.
  unknown.mutable_unknown_fields()->append("\x1a\x02hi", 4);

  const std::function<void(ScanResponse&)> kNone = [](ScanResponse&) {};
  const std::function<void(ScanResponse&)> kGoesOn = [](ScanResponse& reply) {
    reply.set_status(0);
    reply.set_nextkey("row-0128");
    reply.set_numrowsprocessed(127);
  };
  const struct {
    const char* name;
    std::function<void(ScanResponse&)> fields;
    std::vector<ScanRow> own;   // Rows in the message.
    std::vector<ScanRow> kept;  // Rows kept in their wire form.
  } kCases[] = {
      {"nothing at all", kNone, {}, {}},
      {"rows without a status", kNone, {}, Rows(2)},
      {"the end of a scan: no rows, no next key",
       [](ScanResponse& reply) {
         reply.set_status(0);
         reply.set_numrowsprocessed(0);
       },
       {},
       {}},
      {"one row, the next key absent",
       [](ScanResponse& reply) {
         reply.set_status(0);
         reply.set_numrowsprocessed(1);
       },
       {},
       Rows(1)},
      {"a fetch of 127 rows that goes on", kGoesOn, {}, Rows(127)},
      {"a row with many cells", kGoesOn, {}, {Row(3, {{1, 5}}), wide, Row(4, {})}},
      {"rows with absent and unknown fields",
       kGoesOn,
       {},
       {Row(1, {{-1, 0}}), odd, ScanRow(), unknown, Row(5, {{2, 1}})}},
      {"kept rows after rows of the message's own", kGoesOn, Rows(3), {wide, odd}},
      {"every other field, a negative status",
       [](ScanResponse& reply) {
         reply.set_status(-5);
         reply.set_nextkey(std::string("\0\xff", 2));
         reply.set_schemaversionold(true);
         reply.mutable_filter()->set_id("0000002a");
         reply.mutable_filter()->set_serializedstate("");
         reply.set_numrowsprocessed(uint64_t{1} << 40);
         reply.mutable_scankey()->set_key(std::string(32, 'k'));
         reply.set_encryptedlength(130000);
         reply.mutable_accessresp();
         reply.mutable_unknown_fields()->append("\xa0\x06\x01", 3);
       },
       Rows(1), Rows(2)},
      {"a refusal with no rows", [](ScanResponse& reply) { reply.set_status(22); }, {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScanResponse whole, apart;
    c.fields(whole);
    c.fields(apart);
    for (const ScanRow& row : c.own) {
      *whole.add_rows() = row;
      *apart.add_rows() = row;
    }
    std::string kept;
    for (const ScanRow& row : c.kept) {
      *whole.add_rows() = row;
      AppendScanRow(row, kept);
    }
    std::string written = "what an earlier reply left";
    WriteScanReply(apart, kept, written);
    EXPECT_EQ(written, whole.SerializePartialAsString());
    ScanResponse parsed;
    ASSERT_TRUE(parsed.ParsePartialFromString(written));
    EXPECT_EQ(parsed.rows_size(), whole.rows_size());
  }
}

}  // namespace
}  // namespace vekt::fs::minicluster
