// Change-data message values framed by hand: values that do not fit their frame, wrapping lengths
// among them, are delivered as stored and fail the row; the others are converted.

#include "stream/consumer/decode/cdc_decoder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/arena.h"
#include "proto/dbserver.pb.h"
#include "table/scan/scan_batch.h"

namespace vekt::fs {
namespace {

std::string Le32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

std::string Frame(uint32_t rawLen, uint32_t crowbufLen, const std::string& rest) {
  return Le32(rawLen) + Le32(crowbufLen) + rest;
}

// A well-framed change of an empty row, with `rowBytes` bytes of row data.
std::string GoodChange(size_t rowBytes) {
  RawChangeData raw;
  raw.set_initialcopy(true);
  const std::string body = raw.SerializeAsString();
  return Frame(static_cast<uint32_t>(body.size()), static_cast<uint32_t>(rowBytes),
               body + std::string(rowBytes, 'r'));
}

// A decoded row over the values, as the message row decoder leaves it.
struct Row {
  explicit Row(const std::vector<std::string>& given) : values(given) {
    for (const std::string& v : values) {
      stored.push_back(
          {reinterpret_cast<const uint8_t*>(v.data()), static_cast<uint32_t>(v.size())});
    }
    fields = stored;
    srow.stream.numMsgs = static_cast<int>(fields.size());
    srow.stream.valueBinaryValues = fields.data();
  }
  bool Stored(size_t i) const {
    return fields[i].data == stored[i].data && fields[i].len == stored[i].len;
  }

  std::vector<std::string> values;
  std::vector<BinaryValue> stored;
  std::vector<BinaryValue> fields;
  ScannedRow srow;
};

TEST(CdcDecoder, ValuesThatDoNotFitTheirFrameStayAsStored) {
  const struct {
    const char* what;
    std::string value;
  } kCases[] = {
      {"2 bytes", "ab"},
      {"4 bytes, rawLen 1", Le32(1)},
      {"one byte too many", Frame(10, 20, std::string(31, 'x'))},
      {"one byte short", Frame(10, 20, std::string(29, 'x'))},
      // 8 + 0xfffffff8 + 0x10 wraps to 16 in 32 bits.
      {"wrapping lengths", Frame(0xfffffff8u, 0x10, std::string(8, 'x'))},
      {"rawLen past the value", Frame(0xffffffffu, 0, std::string(8, 'x'))},
      {"crowbufLen past the value", Frame(0, 0xffffffffu, std::string(8, 'x'))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Arena arena;
    Row row({c.value});
    EXPECT_EQ(DecodeCDCRecord(&arena, &row.srow, CdcFeedView{}), EIO);
    EXPECT_TRUE(row.Stored(0));
  }
}

TEST(CdcDecoder, OneBadMessageFailsTheRowButNotTheOthers) {
  Arena arena;
  Row row({GoodChange(20), Frame(10, 20, std::string(31, 'x')), GoodChange(0)});
  EXPECT_EQ(DecodeCDCRecord(&arena, &row.srow, CdcFeedView{}), EIO);
  EXPECT_FALSE(row.Stored(0));
  EXPECT_TRUE(row.Stored(1));
  EXPECT_FALSE(row.Stored(2));
}

TEST(CdcDecoder, ShortAndUnparsableValues) {
  {
    // An empty value fits its empty frame: an empty change over no row bytes is rendered.
    Arena arena;
    Row row({""});
    (void)DecodeCDCRecord(&arena, &row.srow, CdcFeedView{});
    EXPECT_FALSE(row.Stored(0));
  }
  {
    // A frame that fits around bytes that are no change.
    Arena arena;
    Row row({Frame(3, 0, "\xff\xff\xff")});
    EXPECT_EQ(DecodeCDCRecord(&arena, &row.srow, CdcFeedView{}), EIO);
    EXPECT_TRUE(row.Stored(0));
  }
  {
    Arena arena;
    ScannedRow empty;
    EXPECT_EQ(DecodeCDCRecord(&arena, &empty, CdcFeedView{}), 0);
  }
}

TEST(CdcDecoder, ConvertsOnlyTopicsWithChangesForConsumersThatAskForText) {
  const struct {
    int32_t version;
    int ofType;
    bool want;
  } kCases[] = {{0, 2, false}, {0, 0, false}, {1, 1, false}, {1, 0, true}, {2, 2, true}};
  for (const auto& c : kCases) EXPECT_EQ(NeedCDCDecoder(c.version, c.ofType), c.want);
}

}  // namespace
}  // namespace vekt::fs
