// Stream descriptors: which are accepted and what a stream's table takes from them. The
// descriptors are written byte by byte here, so that our own serializer is not the oracle.
#include "stream/admin/stream_desc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "proto/dbserver.pb.h"
#include "proto/streamdesc.pb.h"
#include "tests/support/trace_capture.h"

namespace vekt::fs {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Writes seven bits at a time, lowest first, with the top bit set on all but the last byte. For
// 300 the first byte is ac, from 0x12c with 0x80 set and cut to eight bits, and the rest is 2,
// giving ac 02.
std::string Varint(uint64_t v) {
  std::string out;
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>(v | 0x80));
  out.push_back(static_cast<char>(v));
  return out;
}
// A varint field; negative values take ten bytes, as int32 and int64 do on the wire.
std::string F(int no, int64_t v) {
  // The tag is the field number shifted by three with wire type 0, so F(2, 7) is the bytes 10 07.
  return Varint(static_cast<uint64_t>(no) << 3) + Varint(static_cast<uint64_t>(v));
}
// The stream's attributes, field 1 of the descriptor.
std::string Attr(const std::string& fields) {
  // Wire type 2 means a length and then that many bytes. Attr(F(2, 16)) is 0a 02 10 10.
  return Varint(1 << 3 | 2) + Varint(fields.size()) + fields;
}

// Attribute fields: 2 partitions, 5 compaction, 6 lag, 7 delete retention, 11 throttle.
// Descriptor field 2 is the ttl.
TEST(StreamDesc, OnlyTheFirstBrokenRuleIsReported) {
  const std::string kBound = "9223372036854775807]";
  // The last three rows break several rules at once to fix the order of the checks: partition
  // count, ttl, compaction, then lag ahead of throttle and retention. The ttl stands last on the
  // wire in two of them and is still judged before compaction, so the order is that of the rules
  // and not of the bytes.
  const struct {
    const char* what;
    std::string wire;
    const char* line;  // null when accepted
  } kCases[] = {
      {"nothing set", "", nullptr},
      {"1 partition", Attr(F(2, 1)), nullptr},
      {"4095 partitions", Attr(F(2, 4095)), nullptr},
      {"0 partitions", Attr(F(2, 0)), "Number of default partitions cannot be less than 1"},
      {"-1 partitions", Attr(F(2, -1)), "Number of default partitions cannot be less than 1"},
      {"4096 partitions", Attr(F(2, 4096)), "Number of default partitions cannot exceed 4095"},
      {"ttl 0", F(2, 0), nullptr},
      {"ttl -1", F(2, -1), "TTL cannot be negative"},
      {"compaction disabled", Attr(F(5, 0)), nullptr},
      {"compaction enabled", Attr(F(5, 1)),
       "Log compaction can not be set at the time of stream create"},
      {"compaction forced", Attr(F(5, 2)),
       "Log compaction can not be set at the time of stream create"},
      {"lag 0 and max", Attr(F(6, 0) + F(6, kMax)), nullptr},
      {"lag -1", Attr(F(6, -1)), "mincompactionlag must be between [0, 9223372036854775807]"},
      {"throttle max", Attr(F(11, kMax)), nullptr},
      {"throttle -1", Attr(F(11, -1)), "throttle factor must be between [0, 9223372036854775807]"},
      {"retention max", Attr(F(7, kMax)), nullptr},
      {"retention -1", Attr(F(7, -1)), "deleteRetention must be between [0, 9223372036854775807]"},
      {"count before ttl and compaction", Attr(F(2, 0) + F(5, 1)) + F(2, -1),
       "Number of default partitions cannot be less than 1"},
      {"ttl before compaction", Attr(F(5, 1) + F(7, -1)) + F(2, -1), "TTL cannot be negative"},
      {"lag before throttle and retention", Attr(F(6, -1) + F(7, -1) + F(11, -1)),
       "mincompactionlag must be between"},
  };
  TraceCapture trace;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    RunnelStreamDescriptor desc;
    ASSERT_TRUE(desc.ParseFromString(c.wire));
    // The check takes a pointer it could write through, so the bytes are compared before and
    // after.
    const std::string before = desc.SerializeAsString();
    EXPECT_EQ(IsValidStreamDesc(&desc), c.line == nullptr);
    EXPECT_EQ(desc.SerializeAsString(), before);
    const std::string lines = trace.Take();
    if (c.line == nullptr) {
      EXPECT_EQ(lines.find("IsValidStreamDesc"), std::string::npos) << lines;
      continue;
    }
    const size_t at = lines.find(std::string("IsValidStreamDesc: ") + c.line);
    EXPECT_NE(at, std::string::npos) << lines;
    // Searching again just past the first hit shows that checking stopped at the first broken
    // rule.
    EXPECT_EQ(lines.find("IsValidStreamDesc", at + 1), std::string::npos) << lines;
  }
  EXPECT_FALSE(IsValidStreamDesc(nullptr));
  EXPECT_NE(trace.Take().find("IsValidStreamDesc: Stream descriptor cannot be null"),
            std::string::npos);
}

TEST(StreamDesc, AnEmptyDescriptorMakesOnePartitionAndTheFixedAttributes) {
  RunnelStreamDescriptor desc;
  // The count is that of the partitions and not of the tablets, of which there is one more.
  EXPECT_EQ(StreamSplitKeyCount(desc), 1);
  TableAttr attr;
  FillStreamTableAttr(desc, &attr);
  EXPECT_TRUE(attr.has_runnelattr());
  EXPECT_EQ(attr.runnelattr().ByteSizeLong(), 0u);
  EXPECT_FALSE(attr.has_clientcompression());
  EXPECT_TRUE(attr.json());
  EXPECT_TRUE(attr.isrunneltable());
  EXPECT_EQ(attr.maxvalueszinmemindex(), 0xFFFFFFFFu);
  SchemaFamily family;
  FillStreamMessagesFamily(desc, &family);
  // Unset fields stay unset in the family and are not filled in with a zero.
  EXPECT_FALSE(family.has_ttl());
  EXPECT_FALSE(family.has_compression());
}

TEST(StreamDesc, SetFieldsReachTheTableAsTheyAre) {
  // Attributes with 16 partitions and no producer-id expiry; client compression off but set;
  // compression 3; ttl 7 seconds.
  RunnelStreamDescriptor desc;
  // Client compression is given as 0, which must arrive as set and false, unlike the empty
  // descriptor above where it stays absent.
  ASSERT_TRUE(desc.ParseFromString(Attr(F(2, 16)) + F(2, 7) + F(3, 3) + F(4, 0)));
  EXPECT_EQ(StreamSplitKeyCount(desc), 16);
  TableAttr attr;
  FillStreamTableAttr(desc, &attr);
  EXPECT_EQ(attr.runnelattr().defaultnumfeedspertopic(), 16);
  EXPECT_FALSE(attr.runnelattr().has_produceridexpirysecs());
  TableAttr stored;
  ASSERT_TRUE(stored.ParseFromString(attr.SerializeAsString()));
  // The expiry was never written, so the 604800 seconds, seven days, can only be the field's
  // default, which the stored form leaves to its reader.
  EXPECT_EQ(stored.runnelattr().produceridexpirysecs(), 604800u);
  EXPECT_TRUE(attr.has_clientcompression());
  EXPECT_FALSE(attr.clientcompression());
  SchemaFamily family;
  FillStreamMessagesFamily(desc, &family);
  EXPECT_EQ(family.ttl(), 7000);
  EXPECT_EQ(static_cast<int>(family.compression()), 3);
}

// The largest value that can still be multiplied is kMax / 1000, or 9223372036854775, giving a
// number that ends in 775000. One second more would need 776000 at the end, past the limit's
// 775807, so the result stays at kMax instead of overflowing to a negative ttl.
TEST(StreamDesc, TtlMillisecondsSaturate) {
  const struct {
    int64_t secs;
    int64_t millis;
  } kCases[] = {
      {0, 0}, {1, 1000}, {kMax / 1000, kMax / 1000 * 1000}, {kMax / 1000 + 1, kMax}, {kMax, kMax},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.secs);
    EXPECT_EQ(StreamTtlMillis(c.secs), c.millis);
  }
}

// Zero padding keeps the keys in numeric order when they are compared as bytes. Partitions are
// numbered from 0, so the last of the 4095 allowed is 4094, or ffe, and three digits are enough.
TEST(StreamDesc, SplitKeysAreTheTypeBytePrefixAndThreeHexDigits) {
  EXPECT_EQ(StreamSplitKey(0), std::string("\x03p000", 5));
  EXPECT_EQ(StreamSplitKey(0xab), std::string("\x03p0ab", 5));
  EXPECT_EQ(StreamSplitKey(4094), std::string("\x03pffe", 5));
}

}  // namespace
}  // namespace vekt::fs
