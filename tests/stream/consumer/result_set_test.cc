// Poll result sets: the limits that decide which messages a poll takes, the one buffer that holds
// their bytes, and the two shapes the result is handed over in. The packed Java form is read back
// here by a decoder written from its layout alone.
#include "stream/consumer/results/result_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "format/stream/message_row.h"
#include "stream/topics/topic_feed.h"
#include "tests/stream/consumer/feed_owner.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {
namespace {

// Points into the string without copying it, so the string must outlive each use of the view.
BinaryValue Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size())};
}

// Owns the feeds a test makes. A feed sits in its own heap object, so pointers handed out earlier
// stay valid when the vector grows. Get makes a new object on every call, even for a partition it
// has made before.
struct Feeds {
  RunnelTopicFeed* Get(const char* stream, const char* topic, int id) {
    all.push_back(std::make_unique<RunnelTopicFeed>(stream, topic, id, true, false));
    all.back()->Normalize();
    return all.back().get();
  }
  std::vector<std::unique_ptr<RunnelTopicFeed>> all;
};

// One number stands in for several message fields: seq 5 reads back as offset 5 and timestamp
// 1005, with timestamp type 2.
int32_t Add(ListenerResultSet& set, ListenerResultSetFeed* record, const std::string& key,
            const std::string& value, bool* full, const std::string& producer = "", int64_t seq = 0,
            const StreamsRecordHeaders* headers = nullptr) {
  return set.AddMessage(record, Bytes(key), Bytes(value), Bytes(producer), seq, 1000 + seq, 2,
                        headers, seq, 1, full);
}

TEST(ResultSet, LimitsDecideWhichMessagesAPollTakes) {
  struct Step {
    int partition;
    uint32_t bytes;  // all in the value
    int32_t err;
    bool full;
  };
  // 104857600 bytes, far above the 204800 that the largest case offers, so a limit set to this
  // value never decides a step.
  const uint32_t kBig = 100u << 20;
  const struct {
    const char* what;
    uint32_t minBytes, partitionBytes, maxBytes;
    // -1 sets no limit on the number of messages.
    int32_t maxMsgs;
    std::vector<Step> steps;
  } kCases[] = {
      {"a first message past fetch.max.bytes is taken and fills the set",
       1,
       kBig,
       100,
       -1,
       {{0, 200, 0, true}, {0, 10, ENOSPC, true}}},
      {"a message that would pass fetch.max.bytes is refused",
       200000,
       kBig,
       150,
       -1,
       {{0, 100, 0, false}, {1, 60, ENOSPC, true}, {1, 50, 0, false}}},
      {"fetch.min.bytes up to 128 KiB caps a poll at 128 KiB",
       1,
       kBig,
       kBig,
       -1,
       {{0, 102400, 0, false}, {1, 102400, ENOSPC, true}}},
      {"a larger fetch.min.bytes leaves only fetch.max.bytes",
       200000,
       kBig,
       kBig,
       -1,
       {{0, 102400, 0, false}, {1, 102400, 0, false}}},
      {"a full partition refuses without filling the set",
       1,
       150,
       kBig,
       -1,
       {{0, 100, 0, false}, {0, 100, ENOSPC, false}, {1, 100, 0, false}, {2, 500, 0, false}}},
      {"max.poll.records 1 takes one message",
       1,
       kBig,
       kBig,
       1,
       {{0, 1, 0, false}, {1, 1, ENOSPC, true}}},
  };
  // The edges, in numbers: with fetch.max.bytes 150, 100 + 60 is refused but 100 + 50 is taken, so
  // the limit itself may be reached and a refusal does not close the set to a smaller message.
  // Under the 128 KiB cap 102400 + 102400 = 204800 passes 131072 and is refused. With 150 bytes a
  // partition, partition 2 still takes 500, because its first message is taken whatever its size.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Feeds feeds;
    ListenerResultSet set(c.minBytes, c.partitionBytes, c.maxBytes, c.maxMsgs, nullptr);
    for (const Step& s : c.steps) {
      // Steps that name the same partition pass different feed objects but get the same record
      // back, so the partition's bytes add up across steps.
      ListenerResultSetFeed* record =
          set.LookupOrCreateFeed(feeds.Get("/s", "t", s.partition), nullptr);
      const uint32_t before = set.curBufOff();
      // A fresh flag for each step keeps a true from an earlier refusal out of this step's check.
      bool full = false;
      EXPECT_EQ(Add(set, record, "", std::string(s.bytes, 'v'), &full), s.err);
      EXPECT_EQ(full, s.full);
      // Key and producer are empty, so a message taken moves the offset by its value alone, and
      // one refused must leave the buffer offset where it was.
      EXPECT_EQ(set.curBufOff() - before, s.err == 0 ? s.bytes : 0u);
    }
  }
}

TEST(ResultSet, AnErrorRecordCountsAgainstMaxPollRecords) {
  Feeds feeds;
  ListenerResultSet set(1, 1000, 1000, 1, nullptr);
  // The record holds an error and no message, yet it uses up the limit of one. The add below is
  // then refused although both byte limits still have room for its two bytes.
  set.LookupOrCreateFeed(feeds.Get("/s", "t", 0), nullptr)->set_error(2);
  EXPECT_TRUE(set.HasExceededFetchMaxMsgs());
  bool full = false;
  EXPECT_EQ(Add(set, set.LookupOrCreateFeed(feeds.Get("/s", "t", 1), nullptr), "k", "v", &full),
            ENOSPC);
  EXPECT_TRUE(full);

  ListenerResultSet unlimited(1, 1u << 30, 1u << 30, -1, nullptr);
  ListenerResultSetFeed* record = unlimited.LookupOrCreateFeed(feeds.Get("/s", "t", 0), nullptr);
  // A minimum of 1 byte caps this poll at 128 KiB; 1000 messages of two bytes come to 2000, so
  // only a message limit could stop them.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(Add(unlimited, record, "k", "v", &full), 0);
  EXPECT_FALSE(unlimited.HasExceededFetchMaxMsgs());
}

TEST(ResultSet, ConsecutiveMessagesOfOneProducerShareItsName) {
  Feeds feeds;
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> messages;  // key+value, producer
    // Names go into the same buffer behind the message's bytes, each with a closing NUL. With
    // alternating producers "ab" takes 0 and 1, "A" and its NUL take 2 and 3, "cd" takes 4 and 5,
    // so "B" lands at 6 and the second "A" at 10. Only the latest name is shared, so that "A" is
    // stored again.
    std::vector<int32_t> producerOffsets;
  } kCases[] = {
      {"one producer", {{"ab", "P"}, {"cd", "P"}, {"ef", "P"}}, {2, 2, 2}},
      {"alternating producers", {{"ab", "A"}, {"cd", "B"}, {"ef", "A"}}, {2, 6, 10}},
      // A first copy at offset 0 is not remembered, so the next message stores a second one.
      {"a first name at offset 0", {{"", "P"}, {"", "P"}, {"", "P"}}, {0, 2, 2}},
      {"no producer", {{"ab", ""}}, {kNoProducerOffset}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ListenerResultSet set(1, 1u << 20, 1u << 20, -1, nullptr);
    ListenerResultSetFeed* record = set.LookupOrCreateFeed(feeds.Get("/s", "t", 0), nullptr);
    bool full = false;
    for (const auto& [kv, producer] : c.messages) {
      ASSERT_EQ(Add(set, record, kv, "", &full, producer), 0);
    }
    for (size_t i = 0; i < c.producerOffsets.size(); ++i) {
      const MessageInfo& m = *record->msgList()[i];
      EXPECT_EQ(m.producerOff_, c.producerOffsets[i]) << i;
      StringRef name;
      // Must give back the producer's name whether the message stored its own copy or shares an
      // earlier one, and an empty name when there was none.
      record->GetMsgProducer(static_cast<uint32_t>(i), &name);
      EXPECT_EQ(std::string(name.view()), c.messages[i].second);
      if (m.producerSz_ != 0) {
        // The NUL is not counted in the size. Offsets are relative to the start of the set's
        // buffer.
        EXPECT_EQ(set.buf()[m.producerOff_ + m.producerSz_], '\0');
      }
    }
  }
}

TEST(ResultSet, TheBufferGrowsInSteps) {
  Feeds feeds;
  ListenerResultSet set(1, 1u << 30, 1u << 30, -1, nullptr);
  // No buffer exists before the first message is added.
  EXPECT_EQ(set.buf(), nullptr);
  EXPECT_EQ(set.maxBufSz(), 0u);
  ListenerResultSetFeed* record = set.LookupOrCreateFeed(feeds.Get("/s", "t", 0), nullptr);
  bool full = false;
  // One byte more than 131072, so the buffer takes two steps of that size: 262144. The cap of 128
  // KiB does not refuse it, because it is the first message.
  ASSERT_EQ(Add(set, record, "", std::string(131073, 'x'), &full), 0);
  EXPECT_EQ(set.maxBufSz(), 262144u);

  // Declared before the set that points to it, so it is destroyed after the set.
  TestFeedOwner owner;
  OneMessageListenerResultSet one(&owner);
  EXPECT_EQ(one.maxBufSz(), OneMessageListenerResultSet::kInlineBufSize);
  ListenerResultSetFeed* single = one.LookupOrCreateFeed(feeds.Get("/s", "t", 0), nullptr);
  // Key and value come to 3001 bytes, after which the set has a buffer of one whole step instead
  // of its inline one. The value is read back below to show that it survived the change.
  ASSERT_EQ(Add(one, single, "k", std::string(3000, 'x'), &full, "P"), 0);
  EXPECT_EQ(one.maxBufSz(), 131072u);
  const char* value = nullptr;
  uint32_t size = 0;
  single->GetMsgValue(0, &value, &size);
  EXPECT_EQ(std::string(value, size), std::string(3000, 'x'));
  StringRef producer;
  single->GetMsgProducer(0, &producer);
  EXPECT_EQ(producer.data(), nullptr);  // the one-message form keeps no names
}

TEST(ResultSet, EmptyKeysAndRecordsWithoutMessages) {
  Feeds feeds;
  TestFeedOwner owner;
  OneMessageListenerResultSet one(&owner);
  ListenerResultSetFeed* record = one.LookupOrCreateFeed(feeds.Get("/s", "t", 0), nullptr);
  int64_t timestamp = 0;
  int32_t type = 0;
  // Asking for a message that is not there is allowed here: the call overwrites the zeros with -1
  // and the no-timestamp type.
  record->GetMsgTimestamp(0, &timestamp, &type);
  EXPECT_EQ(timestamp, -1);
  EXPECT_EQ(type, kRunnelNoTimestampType);
  bool full = false;
  ASSERT_EQ(Add(one, record, "", "", &full), 0);
  // Both start with values the call must replace, so the checks below cannot pass by leaving them
  // alone.
  const char* key = "x";
  uint32_t size = 9;
  record->GetMsgKey(0, &key, &size);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(size, 0u);
  // Offset 0 does not tell an empty key from one stored at the buffer's start; the size does.
  EXPECT_EQ(record->getMessageInfo()->keyOff_, 0);
  // The one message taken, the set is full.
  EXPECT_FALSE(one.ShouldWaitForMoreRows(false));
}

TEST(ResultSet, OneRecordPerPartitionIdentity) {
  Feeds feeds;
  ListenerResultSet set(1, 1000, 1000, -1, nullptr);
  ListenerResultSetFeed* first = set.LookupOrCreateFeed(feeds.Get("/s", "t", 3), nullptr);
  // The second feed is a new object with the same names and id, so finding the first record proves
  // that lookup goes by identity and not by pointer.
  EXPECT_EQ(set.LookupOrCreateFeed(feeds.Get("/s", "t", 3), nullptr), first);
  EXPECT_NE(set.LookupOrCreateFeed(feeds.Get("/s", "t", 4), nullptr), first);
  EXPECT_NE(set.LookupOrCreateFeed(feeds.Get("/s", "u", 3), nullptr), first);
}

TEST(ResultSet, AManyMessagePollPastItsWaitReturnsRecordsWithoutBytes) {
  Feeds feeds;
  ListenerResultSet set(1000, 1u << 20, 1u << 20, -1, nullptr);
  // With nothing in the set it goes on waiting even when the argument is true.
  EXPECT_TRUE(set.ShouldWaitForMoreRows(true));                             // nothing yet
  set.LookupOrCreateFeed(feeds.Get("/s", "t", 0), nullptr)->set_error(-1);  // end of partition
  EXPECT_TRUE(set.ShouldWaitForMoreRows(false));
  // A record without messages is enough to end the wait, but only with true; the same set still
  // waits with false, since it has none of the 1000 bytes asked for.
  EXPECT_FALSE(set.ShouldWaitForMoreRows(true));
  bool full = false;
  ASSERT_EQ(Add(set, set.LookupOrCreateFeed(feeds.Get("/s", "t", 1), nullptr), "k", "v", &full), 0);
  EXPECT_TRUE(set.ShouldWaitForMoreRows(false));  // below fetch.min.bytes
}

// The packed result read back from its layout.
struct Unpacked {
  struct Message {
    int64_t offset, timestamp, type;
    std::string key, value, producer;
    // Kept as read, because the offset and not the empty name marks a message without a producer.
    int64_t producerOff;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  struct Partition {
    std::string stream, topic;
    // streamOff keeps the raw offset of the stream name, which tells where the names begin in the
    // bytes.
    int64_t streamOff, id, error;
    std::vector<Message> messages;
  };
  std::vector<Partition> partitions;
};

// Walks the longs with one index. A partition takes 7: length and offset of the stream name, the
// same for the topic, id, error and message count. A message takes 10: offset, timestamp, type,
// then length and offset for key, value and producer, then the header count. A header takes 4, two
// for its key and two for its value. Nothing separates the parts, so one wrong count would shift
// the reading of what follows.
Unpacked Unpack(const PackedResult& packed) {
  const std::vector<int64_t>& l = packed.longs;
  // Takes a length and an offset in the order they are packed. An empty text must carry offset 0.
  const auto text = [&](int64_t len, int64_t off) {
    if (len == 0) {
      EXPECT_EQ(off, 0);
      return std::string();
    }
    EXPECT_GE(off, 0);
    EXPECT_LE(off + len, static_cast<int64_t>(packed.numBytes));
    return std::string(packed.bytes + off, static_cast<size_t>(len));
  };
  Unpacked out;
  size_t i = 0;
  while (i < l.size()) {
    EXPECT_LE(i + 7, l.size());
    Unpacked::Partition p{
        text(l[i], l[i + 1]), text(l[i + 2], l[i + 3]), l[i + 1], l[i + 4], l[i + 5], {}};
    const int64_t messages = l[i + 6];
    i += 7;
    for (int64_t m = 0; m < messages; ++m) {
      Unpacked::Message msg{
          l[i], l[i + 1], l[i + 2], text(l[i + 3], l[i + 4]), text(l[i + 5], l[i + 6]),
          "",   l[i + 8], {}};
      // -1001 stands for no producer and must come with length 0. It is no place in the bytes, so
      // it is tested before the name is read.
      if (l[i + 8] == -1001) {
        EXPECT_EQ(l[i + 7], 0);
      } else {
        msg.producer = text(l[i + 7], l[i + 8]);
        // The name's length leaves out the NUL that must follow it.
        EXPECT_EQ(packed.bytes[l[i + 8] + l[i + 7]], '\0');
      }
      const int64_t headers = l[i + 9];
      i += 10;
      for (int64_t h = 0; h < headers; ++h, i += 4) {
        msg.headers.emplace_back(text(l[i], l[i + 1]), text(l[i + 2], l[i + 3]));
      }
      p.messages.push_back(msg);
    }
    out.partitions.push_back(p);
  }
  return out;
}

TEST(ResultSet, TheJavaResultPacksPartitionsMessagesAndHeaders) {
  Feeds feeds;
  ListenerResultSet set(1, 1u << 20, 1u << 20, -1, nullptr);
  bool full = false;
  ListenerResultSetFeed* p0 = set.LookupOrCreateFeed(feeds.Get("/s", "t", 0), nullptr);
  const std::string hk = "hk", hv = "hv";
  // The header points at hk and hv, and the list points at the header, so these locals have to
  // live until the set is packed.
  StreamsRecordHeader header{Bytes(hk), Bytes(hv)};
  StreamsRecordHeaders headers{1, &header};
  ASSERT_EQ(Add(set, p0, "k1", "v1", &full, "", 5), 0);
  ASSERT_EQ(Add(set, p0, "", "v2", &full, "prod", 6, &headers), 0);
  set.LookupOrCreateFeed(feeds.Get("/s", "t", 1), nullptr)->set_error(2);
  // Without messages a stale partition is left out of the result, as is the record below that has
  // neither message nor error. Of five records three are packed.
  set.LookupOrCreateFeed(feeds.Get("/s", "t", 2), nullptr)->set_error(ESTALE);
  set.LookupOrCreateFeed(feeds.Get("/s", "t", 3), nullptr);  // nothing
  // Messages added, then the fetch met a stale table: they are delivered, without the error.
  ListenerResultSetFeed* p4 = set.LookupOrCreateFeed(feeds.Get("/s", "t", 4), nullptr);
  ASSERT_EQ(Add(set, p4, "k4", "v4", &full, "prod", 9), 0);
  p4->set_error(ESTALE);
  // Taken after the last add and before packing, to mark where the message bytes end.
  const uint32_t messageBytes = set.curBufOff();
  uint32_t numMsgs = 0;
  // The five keys and values k1, v1, v2, k4 and v4 make 10 bytes. Producer names and headers are
  // not counted.
  EXPECT_EQ(set.ByteSize(&numMsgs), 2 + 2 + 2 + 2 + 2);
  EXPECT_EQ(numMsgs, 3u);

  const PackedResult packed = set.EncodeJniResultSet();
  // Partition 0 has 7 longs, a plain message of 10 and one of 14 with its header; partition 1 has
  // only its 7; partition 4 has 7 and 10. That makes 55.
  EXPECT_EQ(packed.longs.size(), (7 + 10 + 14) + 7 + (7 + 10));
  const Unpacked u = Unpack(packed);
  ASSERT_EQ(u.partitions.size(), 3u);
  EXPECT_EQ(u.partitions[0].streamOff, messageBytes);  // names come after every message byte
  for (const auto& p : u.partitions) {
    EXPECT_EQ(p.stream, "/s");
    EXPECT_EQ(p.topic, "t");
  }
  const auto& first = u.partitions[0];
  EXPECT_EQ(first.id, 0);
  ASSERT_EQ(first.messages.size(), 2u);
  EXPECT_EQ(first.messages[0].offset, 5);
  EXPECT_EQ(first.messages[0].timestamp, 1005);
  EXPECT_EQ(first.messages[0].type, 2);
  EXPECT_EQ(first.messages[0].key, "k1");
  EXPECT_EQ(first.messages[0].producerOff, -1001);
  EXPECT_EQ(first.messages[1].key, "");
  EXPECT_EQ(first.messages[1].value, "v2");
  EXPECT_EQ(first.messages[1].producer, "prod");
  EXPECT_EQ(first.messages[1].headers,
            (std::vector<std::pair<std::string, std::string>>{{"hk", "hv"}}));
  EXPECT_EQ(u.partitions[1].id, 1);
  EXPECT_EQ(u.partitions[1].error, 2);
  EXPECT_TRUE(u.partitions[1].messages.empty());
  EXPECT_EQ(u.partitions[2].id, 4);
  EXPECT_EQ(u.partitions[2].error, 0);
  ASSERT_EQ(u.partitions[2].messages.size(), 1u);
  EXPECT_EQ(u.partitions[2].messages[0].producer, "prod");

  ListenerResultSet empty(1, 1000, 1000, -1, nullptr);
  const PackedResult none = empty.EncodeJniResultSet();
  EXPECT_TRUE(none.longs.empty());
  EXPECT_EQ(none.bytes, nullptr);
}

// Writes the highest of the given bytes first: 258 in four bytes becomes 0, 0, 1, 2. The cast
// keeps the low eight bits of each shifted value.
void PutBigEndian(std::string* out, uint64_t v, int bytes) {
  for (int b = bytes - 1; b >= 0; --b) out->push_back(static_cast<char>(v >> (8 * b)));
}

// The packed result read by the Java side's own reading of it, from a seeded random poll.
TEST(ResultSet, TheJavaSideReadsThePackedResult) {
  // A fixed seed makes a failing poll come up again on the next run.
  std::mt19937 random(0x5eed);
  SCOPED_TRACE("seed 0x5eed");
  // The length is drawn from 0 to max, so empty keys, values and header parts turn up too.
  const auto word = [&](int max) {
    std::string w(std::uniform_int_distribution<int>(0, max)(random), ' ');
    for (char& ch : w) ch = static_cast<char>('a' + random() % 26);
    return w;
  };
  Feeds feeds;
  ListenerResultSet set(1, 1u << 20, 1u << 20, -1, nullptr);
  std::vector<std::string> kept;  // the bytes the headers point at stay alive here
  // Growth would move the strings, and a short string may keep its bytes inside the object, which
  // would leave header pointers dangling. At most 86 strings are added: 6 topics, and 4 for each
  // of up to 20 messages.
  kept.reserve(1000);
  std::string expected;
  bool full = false;
  for (int p = 0; p < 6; ++p) {
    const std::string topic = "t" + std::to_string(p % 2);
    ListenerResultSetFeed* record =
        set.LookupOrCreateFeed(feeds.Get("/str", kept.emplace_back(topic).c_str(), p), nullptr);
    if (p == 5) {
      record->set_error(ENOENT);
      expected += "P /str " + topic + " 5 2 0\n";
      continue;
    }
    const int messages = 1 + static_cast<int>(random() % 4);
    expected +=
        "P /str " + topic + " " + std::to_string(p) + " 0 " + std::to_string(messages) + "\n";
    for (int m = 0; m < messages; ++m) {
      const std::string key = word(3), value = word(6);
      // About half the messages have no producer, and the rest draw from two names, so both shared
      // and repeated names occur.
      const std::string producer = random() % 2 ? "prod" + std::to_string(random() % 2) : "";
      std::vector<StreamsRecordHeader> headers;
      std::string headerText;
      for (int h = static_cast<int>(random() % 3); h > 0; --h) {
        const std::string& hk = kept.emplace_back(word(2));
        const std::string& hv = kept.emplace_back(word(2));
        headers.push_back({Bytes(hk), Bytes(hv)});
        headerText += (headerText.empty() ? "" : ",") + hk + "=" + hv;
      }
      const StreamsRecordHeaders list{static_cast<int>(headers.size()), headers.data()};
      // Offsets differ across partitions: message 2 of partition 3 is 302, with timestamp 1302.
      const int64_t seq = 100 * p + m;
      ASSERT_EQ(Add(set, record, key, value, &full, producer, seq, &list), 0);
      expected += "M " + std::to_string(seq) + " " + std::to_string(1000 + seq) + " 2 " + key +
                  " " + value + " " + (producer.empty() ? "-" : producer) + " " +
                  (headerText.empty() ? "-" : headerText) + "\n";
    }
  }
  const PackedResult packed = set.EncodeJniResultSet();
  std::string input;
  PutBigEndian(&input, packed.longs.size(), 4);
  // A negative value such as -1001 goes out as its two's complement bits, which a signed 64-bit
  // read turns back into the same number.
  for (int64_t v : packed.longs) PutBigEndian(&input, static_cast<uint64_t>(v), 8);
  PutBigEndian(&input, packed.numBytes, 4);
  input.append(packed.bytes, packed.numBytes);

  test::Subprocess java({JAVA_PROGRAM, PACKED_RESULT_READER});
  java.Write(input);
  // Closing the input before reading lets a reader that waits for its end go on to write its
  // output.
  java.CloseInput();
  const std::string output = java.ReadAll();
  ASSERT_EQ(java.Wait(), 0) << output;
  // Records come in no promised order: compare them as sets of partition blocks.
  const auto blocks = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      // A "P" line opens a block and the lines after it join that block, so the order of messages
      // within a partition is still compared. Text before the first "P" gets a block of its own,
      // since back() needs one to exist.
      if (line.starts_with("P ")) out.emplace_back();
      if (out.empty()) out.emplace_back();
      out.back() += line + "\n";
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(blocks(output), blocks(expected));
}

// The C records hold the set, and each set record holds its partition buffer.
TEST(ResultSet, TheLastCRecordDestroyedDeletesTheSet) {
  TestFeedOwner owner;
  TestFeedOwner::Topic topic;
  RunnelStreamInfo sinfo("/s", InodeRef(), nullptr);
  const int64_t start = 0;
  std::vector<FeedBuffer*> buffers;
  for (int id = 0; id < 6; ++id) buffers.push_back(owner.NewBuffer(&sinfo, topic, id, &start));

  // On the heap because the set deletes itself when its last reference goes; a local would be
  // destroyed twice.
  auto* set = new ListenerResultSet(1, 1u << 20, 1u << 20, -1, &owner);
  EXPECT_EQ(owner.resultSets, 1);
  bool full = false;
  for (int id = 0; id < 6; ++id) {
    ListenerResultSetFeed* r = set->LookupOrCreateFeed(buffers[id]->feedInfo_, buffers[id]);
    // Partitions 0, 1 and 5 get a message, 2 an error, 3 only a stale mark, and 4 nothing at all.
    if (id < 2 || id == 5) {
      ASSERT_EQ(Add(*set, r, "k", "v", &full), 0);
    }
    if (id == 2) r->set_error(5);
    // Without messages a stale partition stays out; with them it is delivered, without the error.
    if (id == 3 || id == 5) r->set_error(ESTALE);
  }
  // One reference is the creator's and one the set record's, held also for partitions that will
  // not be delivered.
  for (FeedBuffer* fb : buffers) EXPECT_EQ(fb->refCount_, 2u);
  ListenerResultSetFeed** records = nullptr;
  uint32_t count = 0;
  set->EncodeCResultSet(&records, &count);
  ASSERT_EQ(count, 4u);
  // One reference for each record handed out, so each record must be released once.
  EXPECT_EQ(set->refCount(), 4);
  std::vector<std::pair<int, int>> delivered;
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_TRUE(records[i]->isConsumerRecord());
    delivered.emplace_back(records[i]->topicFeed()->topicFeedID(), records[i]->error());
  }
  std::sort(delivered.begin(), delivered.end());
  EXPECT_EQ(delivered, (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 5}, {5, 0}}));
  // Three of four releases change nothing yet: the set and the buffers stay, even those of the
  // released records.
  for (uint32_t i = 0; i < 3; ++i) records[i]->parentResultSet()->DecRefCount();
  EXPECT_EQ(buffers[0]->refCount_, 2u);
  EXPECT_EQ(owner.resultSets, 1);
  records[3]->parentResultSet()->DecRefCount();  // deletes the set
  // Reads only the buffers: the records went with the set and must not be touched after the last
  // release.
  for (FeedBuffer* fb : buffers) EXPECT_EQ(fb->refCount_, 1u);
  EXPECT_EQ(owner.resultSets, 0);

  auto* one = new OneMessageListenerResultSet(&owner);
  ListenerResultSetFeed* r = one->LookupOrCreateFeed(buffers[0]->feedInfo_, buffers[0]);
  // A record visited without a result is replaced, and lets its buffer go.
  r = one->LookupOrCreateFeed(buffers[1]->feedInfo_, buffers[1]);
  EXPECT_EQ(buffers[0]->refCount_, 1u);
  r->set_error(ESTALE);
  one->EncodeCResultSet(&records, &count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(records, nullptr);
  // No record was handed out, so no release will ever delete this set and the test does it.
  delete one;
  one = new OneMessageListenerResultSet(&owner);
  r = one->LookupOrCreateFeed(buffers[1]->feedInfo_, buffers[1]);
  ASSERT_EQ(Add(*one, r, "k", "v", &full), 0);
  one->EncodeCResultSet(&records, &count);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(one->refCount(), 1);
  EXPECT_EQ(records[0], r);
  r->parentResultSet()->DecRefCount();
  EXPECT_EQ(buffers[1]->refCount_, 1u);
  EXPECT_EQ(owner.resultSets, 0);

  {
    // Drops the creator's references under the owner's mutex. They are the last ones, so
    // afterwards no buffer is left allocated.
    const std::lock_guard lock(owner.mutex);
    for (FeedBuffer* fb : buffers) fb->DecRefCount();
  }
  EXPECT_EQ(owner.allocated, 0);
  EXPECT_TRUE(topic.destroyed == false && topic.refCount == 6);  // the creator's references
  EXPECT_EQ(owner.closedStreams.size(), 6u);
}

}  // namespace
}  // namespace vekt::fs
