// The row keys of a stream's table: their bytes against worked examples, their decoders against
// malformed keys, and seeded round trips whose byte order must be the order of their fields.

#include "format/stream/keys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/arena.h"
#include "format/stream/key_layout.h"
#include "proto/common.pb.h"
#include "proto/runnelserver.pb.h"

namespace vekt::fs {
namespace {

using namespace std::string_literals;

// Takes a key from new[] and frees it.
std::string Take(StringRef key) {
  std::string bytes(key.view());
  key.ReleaseMem();
  return bytes;
}

const std::string kOrders = "orders";

TEST(StreamKeys, WorkedExamples) {
  // No arena is given, so each key comes from new[] and has to pass through Take once.
  RunnelKeyFormat keys;
  StringRef start, end;
  // A message key is the type byte 3, 'p' with three hex digits of the partition, 't' with the
  // topic and ':', eight digits of the instance id and sixteen of the sequence: 300 is 12c, and -1
  // is ffffffff as its two's complement. An index key puts the message key, ':', sixteen digits of
  // offset and a tombstone digit in the place of the sequence.
  const struct {
    const char* what;
    StringRef key;
    // The producer key ends in two NUL bytes, which the s suffix keeps and a plain literal would
    // lose. Write the type byte in octal, as a hex escape would take a following 'a' or 'c' as
    // another digit.
    std::string bytes;
  } kCases[] = {
      {"message", keys.EncodeMsgKey(kOrders, 5, 0x1a2b, 300, false),
       "\3p005torders:00001a2b000000000000012c"},
      {"producer", keys.EncodeMsgKey(kOrders, 5, 0x1a2b, true),
       "\3p005torders:00001a2b7fffffffffffffff\0\0"s},
      {"infinity", keys.EncodeMsgKey(kOrders, 5, 0x1a2b), "\3p005torders:00001a2b7fffffffffffffff"},
      {"instance -1", keys.EncodeMsgKey(kOrders, 0, -1, 0, false),
       "\3p000torders:ffffffff0000000000000000"},
      {"partition", RunnelKeyFormat::EncodeFeedId(0), "\3p000"},
      {"partition 4095", RunnelKeyFormat::EncodeFeedId(4095), "\3pfff"},
      {"topic meta", keys.EncodeTopicMetaKey(kOrders, false), "\3Torders"},
      {"topic pattern", keys.EncodeTopicMetaKey("ord.*", true), "\3T(ord.*)"},
      {"log compaction", keys.EncodeTopicLcKey(kOrders, 0x1a2b), "\3Ltorders:00001a2b"},
      {"assignment", keys.EncodeTopicAssignKey(kOrders, 0x1a2b, "g1"), "\3atorders:00001a2bGg1"},
      {"cursor", keys.EncodeListenerCommitOffsetKey(kOrders, 0x1a2b, 5, "g1"),
       "\3ctorders:00001a2bp005Gg1"},
      {"producer ids", keys.EncodeIdempotentProducerKey(), "\3ip"},
      {"index", RunnelKeyFormat::EncodeIndexRowKey(5, kOrders, 0x1a2b, "k:1", 300, true, nullptr),
       "\3p005torders:00001a2bk:1:000000000000012c1"},
      {"index, empty key", RunnelKeyFormat::EncodeIndexRowKey(5, kOrders, 7, "", 0, false, nullptr),
       "\3p005torders:00000007:00000000000000000"},
      {"topic key", RunnelKeyFormat::EncodeTopicKeyFromTopicNameAndUniq(kOrders, 0x1a2b),
       "orders:1a2b"},
      {"topic key 0", RunnelKeyFormat::EncodeTopicKeyFromTopicNameAndUniq(kOrders, 0), "orders:0"},
      {"topic key 2^28", RunnelKeyFormat::EncodeTopicKeyFromTopicNameAndUniq(kOrders, 1 << 28),
       "orders:10000000"},
      {"topic key -1", RunnelKeyFormat::EncodeTopicKeyFromTopicNameAndUniq(kOrders, -1),
       "orders:ffffffff"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Keys from new[] are followed by a NUL, but for the topic key, which ends where it ends.
    if (std::string_view(c.what).substr(0, 9) != "topic key") {
      EXPECT_EQ(c.key.data()[c.key.size()], 0);
    }
    EXPECT_EQ(Take(c.key), c.bytes);
  }
  // One type byte, 4 bytes for the partition, 8 for 't', the name and ':', then 8 and 16 digits
  // make 37. The NUL behind them is not counted.
  EXPECT_EQ(Take(keys.EncodeMsgKey(kOrders, 5, 0x1a2b, 300, false)).size(), 37u);

  // The end of each range is its start with the last byte raised by one, so it sorts behind every
  // key with that prefix: "\3Torders" lies below "\3U".
  const struct {
    void (RunnelKeyFormat::*encode)(StringRef*, StringRef*);
    std::string start, end;
  } kRanges[] = {{&RunnelKeyFormat::EncodeTopicMetaBoundaries, "\3T", "\3U"},
                 {&RunnelKeyFormat::EncodeTopicLcBoundaries, "\3L", "\3M"},
                 {&RunnelKeyFormat::EncodeTopicAssignBoundaries, "\3a", "\3b"}};
  for (const auto& r : kRanges) {
    (keys.*r.encode)(&start, &end);
    EXPECT_EQ(Take(start), r.start);
    EXPECT_EQ(Take(end), r.end);
  }
  // The end is the prefix of the next instance id, 1a2c after 1a2b, so the range takes in the
  // index keys of one instance.
  RunnelKeyFormat::EncodeIndexRowKeyBoundaries(5, kOrders, 0x1a2b, &start, &end);
  EXPECT_EQ(Take(start), "\3p005torders:00001a2b");
  EXPECT_EQ(Take(end), "\3p005torders:00001a2c");
  RunnelKeyFormat::EncodeIndexRowKeyBoundaries(5, kOrders, -1, &start, &end);
  EXPECT_EQ(Take(start), "\3p005torders:ffffffff");
  EXPECT_EQ(Take(end), "\3p005torders:00000000");
}

TEST(StreamKeys, WidthsThatCannotHoldAValueGiveNoKey) {
  RunnelKeyFormat keys;
  uint8_t count[16] = {};
  // The partition has three hex digits, so 4095 is the last that fits. 4096 would need a fourth
  // and shift everything behind it. The refusal is an empty key, not a cut one.
  for (const int feed : {-1, 4096, INT32_MIN}) {
    SCOPED_TRACE(feed);
    EXPECT_TRUE(keys.EncodeMsgKey(kOrders, feed, 1, 0, true).empty());
    EXPECT_TRUE(RunnelKeyFormat::EncodeFeedId(feed).empty());
    EXPECT_TRUE(keys.EncodeListenerCommitOffsetKey(kOrders, 1, feed, "g").empty());
    EXPECT_TRUE(
        RunnelKeyFormat::EncodeIndexRowKey(feed, kOrders, 1, "k", 0, false, nullptr).empty());
  }
  // Four groups of seven bits end at 2^28 - 1. A length of zero characters tells a refusal apart
  // from a count of 0, which takes two.
  EXPECT_EQ(RunnelKeyFormat::EncodeMsgCount(1u << 28, count), 0u);
  EXPECT_EQ(RunnelKeyFormat::EncodeMsgCount(UINT32_MAX, count), 0u);
  EXPECT_EQ(RunnelKeyFormat::EncodeGetNumBytes(1u << 28), 0u);
  // The largest numbers of the compaction-event key need 35 characters.
  FidMsg fid;
  // The ids are written as signed decimal numbers, so 0x80000000 becomes -2147483648 and
  // 0xffffffff becomes -1. Three numbers of eleven characters and two dots make the 35.
  fid.set_cid(0x80000000u);
  fid.set_cinum(0xffffffffu);
  fid.set_uniq(0x80000000u);
  const StringRef event = RunnelKeyFormat::EncodeEventMsgKey(fid);
  EXPECT_EQ(event.data()[event.size()], 0);
  // Decoded before Take, which frees the bytes of the event key.
  const FidMsg back = RunnelKeyFormat::DecodeEventMsgKey(event.data(), event.size());
  EXPECT_EQ(Take(event), "-2147483648.-1.-2147483648");
  EXPECT_EQ(back.cid(), 0x80000000u);
  EXPECT_EQ(back.cinum(), 0xffffffffu);
  EXPECT_EQ(back.uniq(), 0x80000000u);
}

TEST(StreamKeys, MessageCounts) {
  // A count is split into groups of seven bits, lowest first, with 0x80 added to all but the last.
  // Each byte becomes two characters, low half first, each '0' plus that half. 300 gives 0xAC and
  // 0x02: 12 is '<', 10 is ':', and then comes "20". 127 is 0x7F and gives "?7".
  const struct {
    uint32_t count;
    const char* text;
  } kCases[] = {{0, "00"},
                {1, "10"},
                {64, "04"},
                {127, "?7"},
                {128, "0810"},
                {300, "<:20"},
                {16383, "???7"},
                {16384, "080810"},
                {(1u << 21) - 1, "?????7"},
                {1u << 21, "08080810"},
                {(1u << 28) - 1, "???????7"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.count);
    uint8_t out[8];
    const size_t n = RunnelKeyFormat::EncodeMsgCount(c.count, out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.text);
    EXPECT_EQ(RunnelKeyFormat::EncodeGetNumBytes(c.count), n);
    EXPECT_EQ(RunnelKeyFormat::DecodeCount(out, n), c.count);
  }
  for (const auto& [count, chars] :
       std::vector<std::pair<uint32_t, size_t>>{{127, 2}, {128, 4}, {16383, 4}, {16384, 6}}) {
    EXPECT_EQ(RunnelKeyFormat::EncodeGetNumBytes(count), chars) << count;
  }
  // Fields that the encoder never writes: odd, or longer than eight characters.
  const uint8_t kLong[] = "0810081008";
  EXPECT_EQ(RunnelKeyFormat::DecodeCount(kLong, 10), 0u);
  EXPECT_EQ(RunnelKeyFormat::DecodeCount(kLong, 3), 0u);
  EXPECT_EQ(RunnelKeyFormat::DecodeCount(kLong, 0), 0u);
}

TEST(StreamKeys, MessageKeyDecoding) {
  RunnelKeyFormat keys;
  StringRef topic, prefix;
  int feed = -7, uniq = -7;
  int64_t seq = -7;
  const std::string key = Take(keys.EncodeMsgKey(kOrders, 5, 0x1a2b, 300, false));
  ASSERT_EQ(RunnelKeyFormat::DecodeMsgKey(key, &topic, &feed, &uniq, &prefix, &seq),
            RUNNEL_MSG_KEY_SEQNUM);
  EXPECT_EQ(topic.view(), kOrders);
  EXPECT_EQ(std::tie(feed, uniq, seq), std::make_tuple(5, 0x1a2b, int64_t{300}));
  // The prefix is everything before the sequence: 1 type byte, 4 for the partition, 8 for the
  // topic with its marks and 8 digits of instance id.
  EXPECT_EQ(prefix.view(), key.substr(0, 21));
  EXPECT_EQ(RunnelKeyFormat::DecodeMsgCount(key), 0);

  const std::string producer = Take(keys.EncodeMsgKey(kOrders, 5, 0x1a2b, true));
  // Outputs that are not wanted may be null. The sequence 7fffffffffffffff is read as INT64_MAX
  // and reported as a kind of its own.
  EXPECT_EQ(RunnelKeyFormat::DecodeMsgKey(producer, nullptr, nullptr, nullptr, nullptr, &seq),
            RUNNEL_MSG_KEY_INFINITY);
  EXPECT_EQ(seq, INT64_MAX);
  EXPECT_EQ(RunnelKeyFormat::DecodeMsgCount(producer), 0);  // the placeholder reads as 0
  const StringRef producerRef(producer), bare(key);
  // A count of 3 takes two characters, just the room of the placeholder. A key without that room
  // fails, and so does one with four characters there.
  EXPECT_TRUE(RunnelKeyFormat::VerifyBytesForMsgCountKey(&producerRef, 3));
  EXPECT_FALSE(RunnelKeyFormat::VerifyBytesForMsgCountKey(&bare, 3));
  const std::string longer = key + "0810";
  const StringRef longerRef(longer);
  EXPECT_FALSE(RunnelKeyFormat::VerifyBytesForMsgCountKey(&longerRef, 3));

  EXPECT_EQ(RunnelKeyFormat::DecodeMsgCount(key + "<:20"), 300);
  EXPECT_EQ(RunnelKeyFormat::DecodeMsgCount(key + "0810"), 128);
  // A field too long for a count reads as 0 rather than as the number in its first characters.
  EXPECT_EQ(RunnelKeyFormat::DecodeMsgCount(key + std::string(1000, '?')), 0);
  uint32_t count = 99;
  // The count pointer is required: the same key decodes on the next call, where one is given.
  EXPECT_FALSE(RunnelKeyFormat::DecodeSeqPrefixAndMsgCount(key, nullptr, nullptr, nullptr, &prefix,
                                                           nullptr));
  EXPECT_TRUE(
      RunnelKeyFormat::DecodeSeqPrefixAndMsgCount(key, nullptr, nullptr, nullptr, &prefix, &count));
  EXPECT_EQ(count, 99u);  // no count field leaves it alone
  EXPECT_TRUE(RunnelKeyFormat::DecodeSeqPrefixAndMsgCount(key + "<:20", nullptr, nullptr, nullptr,
                                                          &prefix, &count));
  EXPECT_EQ(count, 300u);

  const std::string kPartition = "\3p005";
  // Widths are fixed but for the topic: 30 bytes leave 9 of the 16 sequence digits, and 18 leave 5
  // of the 8 instance digits. Hex digits must be lower case, so a number has one spelling and keys
  // can be compared as bytes.
  const struct {
    const char* what;
    std::string key;
  } kBad[] = {
      {"upper-case sequence", "\3p005torders:00001a2b000000000000012C"},
      {"cut in the sequence", key.substr(0, 30)},
      {"cut in the instance id", key.substr(0, 18)},
      {"empty topic", "\3p005t:00001a2b000000000000012c"},
      {"no ':'", "\3p005torders00001a2b000000000000012c"},
      {"no 't'", "\3p005xorders:00001a2b000000000000012c"},
      {"nothing after 't'", "\3p005t"},
      {"short partition", "\3p00"},
      {"other type byte", "\x0fp005torders:00001a2b000000000000012c"},
      {"empty", ""},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.what);
    feed = -7;
    EXPECT_EQ(RunnelKeyFormat::DecodeMsgKey(c.key, &topic, &feed, &uniq, &prefix, &seq),
              RUNNEL_MSG_KEY_INVALID);
    EXPECT_EQ(RunnelKeyFormat::DecodeMsgCount(c.key), 0);
    EXPECT_TRUE(keys.GetNextMsgKey(c.key, 1).empty());
  }
  // Sixteen digits from 8 on are a negative number, as its two's complement.
  EXPECT_TRUE(RunnelKeyFormat::DecodeHexString("ffffffffffffffffz", 16, &seq));
  EXPECT_EQ(seq, -1);
  // The text must have the given number of digits. Characters behind them, such as the z above,
  // are not looked at.
  EXPECT_FALSE(RunnelKeyFormat::DecodeHexString("fff", 4, &seq));
  EXPECT_FALSE(RunnelKeyFormat::DecodeHexString("0F", 2, &seq));
  EXPECT_TRUE(RunnelKeyFormat::DecodeFeedId(kPartition, &feed));
  EXPECT_EQ(feed, 5);
  EXPECT_FALSE(RunnelKeyFormat::DecodeFeedId("\3p00", &feed));
  EXPECT_FALSE(RunnelKeyFormat::DecodeFeedId("\x0fp005", &feed));

  // The next key drops the count and sorts after every key of the sequence it follows.
  const std::string ff = Take(keys.EncodeMsgKey(kOrders, 5, 0x1a2b, 0xff, false));
  const std::string next = Take(keys.GetNextMsgKey(ff + "???????7", 1));
  EXPECT_EQ(next, Take(keys.EncodeMsgKey(kOrders, 5, 0x1a2b, 0x100, false)));
  EXPECT_GT(next, ff + "???????7");
  // Infinity has no successor, and a step that would pass INT64_MAX gives an empty key instead of
  // wrapping to a negative sequence.
  EXPECT_TRUE(keys.GetNextMsgKey(producer, 1).empty());
  const std::string last = Take(keys.EncodeMsgKey(kOrders, 5, 0x1a2b, INT64_MAX - 1, false));
  EXPECT_TRUE(keys.GetNextMsgKey(last, 2).empty());
  EXPECT_EQ(Take(keys.GetInfinityKeyFromSeqPrefix(key + "0810")),
            Take(keys.EncodeMsgKey(kOrders, 5, 0x1a2b)));
}

TEST(StreamKeys, BookkeepingKeyDecoding) {
  RunnelKeyFormat keys;
  StringRef name, uniq, group;
  EXPECT_TRUE(RunnelKeyFormat::DecodeTopicMetaKey("\3Torders", &name));
  EXPECT_EQ(name.view(), kOrders);
  // The bare prefix is where the range of topic keys starts, not a key with an empty name.
  EXPECT_FALSE(RunnelKeyFormat::DecodeTopicMetaKey("\3T", &name));
  EXPECT_FALSE(RunnelKeyFormat::DecodeTopicMetaKey("\3Uorders", &name));
  EXPECT_FALSE(RunnelKeyFormat::DecodeTopicMetaKey("", &name));

  // The instance id comes back as its eight digits of text, not as a number. One of seven digits
  // is refused below.
  EXPECT_TRUE(RunnelKeyFormat::DecodeTopicLcKey("\3Ltorders:00001a2b", &name, &uniq));
  EXPECT_EQ(std::tie(name, uniq), std::make_tuple(StringRef("orders"), StringRef("00001a2b")));
  EXPECT_FALSE(RunnelKeyFormat::DecodeTopicLcKey("\3Ltorders00001a2b", &name, &uniq));
  EXPECT_FALSE(RunnelKeyFormat::DecodeTopicLcKey("\3Ltx:0000001", &name, &uniq));

  // A group may begin with the 'G' that marks it, and it may be empty: the first 'G' behind the
  // digits is the marker and the rest is the group.
  for (const std::string g : {"g1", "GG", ""}) {
    SCOPED_TRACE(g);
    const std::string key = Take(keys.EncodeTopicAssignKey(kOrders, 0x1a2b, g));
    ASSERT_TRUE(keys.DecodeTopicAssignKey(key, &name, &uniq, &group));
    EXPECT_EQ(std::tie(name, uniq), std::make_tuple(StringRef("orders"), StringRef("00001a2b")));
    EXPECT_NE(group.data(), key.data() + key.size() - g.size());  // a copy
    // The group has memory of its own, so Take has to free it.
    EXPECT_EQ(Take(group), g);
  }
  EXPECT_FALSE(keys.DecodeTopicAssignKey("\3atorders-long:", &name, &uniq, &group));
  EXPECT_FALSE(keys.DecodeTopicAssignKey("\3atorders:00001a2bg1", &name, &uniq, &group));
  EXPECT_FALSE(keys.DecodeTopicAssignKey("\3atorders00001a2bGg1", &name, &uniq, &group));
}

TEST(StreamKeys, IndexAndEventKeys) {
  const std::string key =
      Take(RunnelKeyFormat::EncodeIndexRowKey(5, kOrders, 0x1a2b, "k:1", 300, true, nullptr));
  ASSERT_EQ(key.size(), 42u);
  StringRef msgKey, prefix;
  int64_t offset = 0;
  bool tombstone = false;
  ASSERT_TRUE(
      RunnelKeyFormat::DecodeIndexMsgKeyAndOffset(key, kOrders, &msgKey, &offset, &tombstone));
  // The message key holds a ':' itself, so its end follows from the 18 bytes behind it, not from
  // the first ':'.
  EXPECT_EQ(std::tie(msgKey, offset, tombstone),
            std::make_tuple(StringRef("k:1"), int64_t{300}, true));
  ASSERT_TRUE(RunnelKeyFormat::DecodeKeyIndexPrefixNoAlloc(key, &prefix));
  EXPECT_EQ(prefix.view(), key.substr(0, 21));
  // A key shorter than the topic's name plus 33 bytes is no index key of it.
  EXPECT_FALSE(RunnelKeyFormat::DecodeIndexMsgKeyAndOffset(key.substr(0, 38), kOrders, &msgKey,
                                                           nullptr, nullptr));
  // The topic's length counts here: its 24 bytes and the 33 fixed ones are more than the 42 of the
  // key.
  EXPECT_FALSE(RunnelKeyFormat::DecodeIndexMsgKeyAndOffset(key, "a-much-longer-topic-name", &msgKey,
                                                           nullptr, nullptr));
  for (const std::string bad : {"\3p005t", "\3p005t:00001a2b", "\3p005torders:00001a2"}) {
    EXPECT_FALSE(RunnelKeyFormat::DecodeKeyIndexPrefixNoAlloc(bad, &prefix)) << bad;
  }

  FidMsg fid;
  fid.set_cid(2049);
  fid.set_cinum(16);
  fid.set_uniq(65536);
  const StringRef event = RunnelKeyFormat::EncodeEventMsgKey(fid);
  const FidMsg back = RunnelKeyFormat::DecodeEventMsgKey(event.data(), event.size());
  EXPECT_EQ(Take(event), "2049.16.65536");
  EXPECT_EQ(std::make_tuple(back.cid(), back.cinum(), back.uniq()),
            std::make_tuple(2049u, 16u, 65536u));
  // Parsing stops at the given size, not at a NUL.
  const char kUnterminated[] = {'1', '.', '2', '.', '3', '4', '5'};
  // Five bytes are "1.2.3", so the last number is 3 and not 345. A number that is missing, as on
  // the next line, reads as 0.
  EXPECT_EQ(RunnelKeyFormat::DecodeEventMsgKey(kUnterminated, 5).uniq(), 3u);
  EXPECT_EQ(RunnelKeyFormat::DecodeEventMsgKey("12", 2).cinum(), 0u);
}

// The compaction-event value, read back by the protocol compiler's own decoder.
TEST(StreamKeys, EventValueReadsBackWithTheProtocolCompiler) {
  LogCompactionEventMsgVal value;
  value.set_compactionconfig(CompactionEnable);
  value.set_topicname(kOrders);
  value.set_topicuniq(5);
  const std::string bytes = Take(RunnelKeyFormat::EncodeEventMsgValue(value));
  // Field 1 is a varint with 1, field 2 has a length of 6 and the name, and field 3 is a varint
  // with 5.
  EXPECT_EQ(bytes, "\x08\x01\x12\x06orders\x18\x05");

  // mkstemp writes the final name into this array, so it cannot be a pointer to a literal.
  char path[] = "/tmp/event-value-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  FILE* decoder = popen(("protoc --decode_raw < "s + path + " 2>/dev/null").c_str(), "r");
  ASSERT_NE(decoder, nullptr);
  std::string text;
  char buf[256];
  for (size_t n; (n = fread(buf, 1, sizeof buf, decoder)) > 0;) text.append(buf, n);
  const int status = pclose(decoder);
  // The file is removed before the status is looked at, so a skipped test leaves none behind.
  unlink(path);
  if (status != 0) GTEST_SKIP() << "protoc is not installed";
  EXPECT_EQ(text, "1: 1\n2: \"orders\"\n3: 5\n");
}

// Seeded keys of random fields: each decodes to its fields, and sorting the keys sorts the fields.
TEST(StreamKeys, SeededRoundTripsKeepTheOrderOfTheirFields) {
  static constexpr char kNameBytes[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-";
  for (uint32_t seed = 0; seed < 20; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937_64 random(seed);
    Arena arena;
    // Keys come from the arena here, so none goes through Take, and they stay valid until the end
    // of the seed.
    RunnelKeyFormat keys(&arena);
    using Fields = std::tuple<int, std::string, uint32_t, int64_t>;
    std::vector<std::pair<std::string, Fields>> rows;
    for (int i = 0; i < 300; ++i) {
      std::string name(1 + random() % 12, ' ');
      for (char& c : name) c = kNameBytes[random() % (sizeof kNameBytes - 1)];
      // Names from a small set, so that rows share partitions and prefixes of names.
      if (i % 3 != 0 && !rows.empty()) {
        // The stored field is the name with ':' behind it, and pop_back takes that off again.
        name = std::get<1>(rows[random() % rows.size()].second);
        name.pop_back();
      }
      const int feed = static_cast<int>(random() % 4096);
      // One in five is -1, whose digits ffffffff have to sort last. The others take 32 random
      // bits, so negative ids are common.
      const int uniq = random() % 5 == 0 ? -1 : static_cast<int>(random());
      // A quarter lie from INT64_MAX - 4 to INT64_MAX - 2, so that one more is still below
      // infinity, as checked further down. The others are shifted by 1 to 63 bits, which makes
      // them non-negative and spreads them over large and small numbers.
      const int64_t seq = random() % 4 == 0 ? INT64_MAX - 2 - static_cast<int64_t>(random() % 3)
                                            : static_cast<int64_t>(random() >> (random() % 63 + 1));
      // A shift of 36 to 63 leaves at most 28 bits, the widest count that can be written.
      const uint32_t count = static_cast<uint32_t>(random() >> (random() % 28 + 36));
      StringRef key = keys.EncodeMsgKey(name, feed, uniq, seq, false);
      uint8_t countText[8];
      std::string stored(key.view());
      stored.append(reinterpret_cast<char*>(countText),
                    RunnelKeyFormat::EncodeMsgCount(count, countText));

      StringRef topic;
      int feedOut, uniqOut;
      int64_t seqOut;
      ASSERT_EQ(RunnelKeyFormat::DecodeMsgKey(stored, &topic, &feedOut, &uniqOut, nullptr, &seqOut),
                RUNNEL_MSG_KEY_SEQNUM);
      EXPECT_EQ(std::make_tuple(std::string(topic.view()), feedOut, uniqOut, seqOut),
                std::make_tuple(name, feed, uniq, seq));
      EXPECT_EQ(RunnelKeyFormat::DecodeMsgCount(stored), count);
      const StringRef next = keys.GetNextMsgKey(stored, 1);
      EXPECT_GT(next.view(), std::string_view(stored));
      EXPECT_LT(next.view(), std::string_view(keys.EncodeMsgKey(name, feed, uniq)));

      // Groups made of the marker letter alone show that just the first 'G' is taken off.
      const std::string group(1 + random() % 3, 'G');
      StringRef n, u, g;
      ASSERT_TRUE(
          keys.DecodeTopicAssignKey(keys.EncodeTopicAssignKey(name, uniq, group), &n, &u, &g));
      EXPECT_EQ(std::make_tuple(std::string(n.view()), std::string(g.view())),
                std::make_tuple(name, group));
      // The id goes in unsigned, as its digits sort. The ':' matters for names that begin alike:
      // '-' sorts below ':', so the key of "a-" comes before that of "a".
      rows.push_back({stored, {feed, name + ":", static_cast<uint32_t>(uniq), seq}});
    }
    // Names compare with the ':' that ends them, as the keys do.
    std::vector<std::pair<std::string, Fields>> byKey = rows, byFields = rows;
    std::stable_sort(byKey.begin(), byKey.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::stable_sort(byFields.begin(), byFields.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    // Just the fields are compared, since rows with equal fields but different counts may stand in
    // another order in the two lists.
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(byKey[i].second, byFields[i].second) << i;
    }
  }
}

// The key constants are the vocabulary's defaults.
TEST(StreamKeys, LayoutIsTheVocabulary) {
  using namespace stream_keys;
  const RunnelInternalDefaults& v = RunnelInternalDefaults::default_instance();
  EXPECT_EQ(v.rowkeytypestring(), static_cast<uint32_t>(kRowKeyTypeString));
  EXPECT_EQ(v.rowkeytypebinary(), static_cast<uint32_t>(kRowKeyTypeBinary));
  EXPECT_EQ(v.keyprefixfeedid(), kFeedPrefix);
  EXPECT_EQ(v.keyprefixtopicname(), kTopicPrefix);
  EXPECT_EQ(v.keytopicend(), std::string(1, kTopicEnd));
  EXPECT_EQ(v.keyprefixtopicmeta(), kTopicMetaPrefix);
  EXPECT_EQ(v.keyprefixtopicmetaend(), kTopicMetaEnd);
  EXPECT_EQ(v.keyprefixtopiclogcompaction(), kLogCompactionPrefix);
  EXPECT_EQ(v.keyprefixtopiclogcompactionend(), kLogCompactionEnd);
  EXPECT_EQ(v.keyassignprefix(), kAssignPrefix);
  EXPECT_EQ(v.keyassignprefixend(), kAssignEnd);
  EXPECT_EQ(v.keycursorprefix(), kCursorPrefix);
  EXPECT_EQ(v.keycursorprefixend(), kCursorEnd);
  EXPECT_EQ(v.keyprefixgroup(), kGroupPrefix);
  EXPECT_EQ(v.idempotentproducerkey(), kProducerIdKey);
  EXPECT_EQ(v.keywidthfeedid(), kFeedWidth);
  EXPECT_EQ(v.keywidthtopicuniq(), kTopicUniqWidth);
  EXPECT_EQ(v.keywidthseq(), kSeqWidth);
  EXPECT_EQ(v.keywidthmsgoffset(), kMsgOffsetWidth);
  EXPECT_EQ(v.keywidthmsgtype(), kMsgTypeWidth);
  EXPECT_EQ(v.keywidthmsgcountmin(), static_cast<int>(kMsgCountMinWidth));
  EXPECT_EQ(v.keywidthmsgcountmax(), static_cast<int>(kMsgCountMaxWidth));
  EXPECT_EQ(v.keymsgcountvalue(), kMsgCountPlaceholder);
  EXPECT_EQ(v.keyseqinfinity(), kSeqInfinity);
  EXPECT_EQ(v.keyseqinfinityvalue(), kSeqInfinityValue);
  EXPECT_EQ(v.maxfeedspertopic(), kMaxFeedsPerTopic);
  EXPECT_EQ(v.maxmsgsperrow(), kMaxMsgsPerRow);
  char text[32];
  // The formats come from the vocabulary, so each argument must have the type its format expects.
  // The widths come out as 16, 3 and 8 digits.
  snprintf(text, sizeof text, v.keyfmtseq().c_str(), 300ull);
  EXPECT_STREQ(text, "000000000000012c");
  snprintf(text, sizeof text, v.keyfmtfeedid().c_str(), 5);
  EXPECT_STREQ(text, "005");
  snprintf(text, sizeof text, v.keyfmttopicuniq().c_str(), 0x1a2bu);
  EXPECT_STREQ(text, "00001a2b");
}

}  // namespace
}  // namespace vekt::fs
