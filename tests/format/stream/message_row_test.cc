// Message rows as the producer writes them, stored and read back, then decoded into the offsets,
// timestamps, keys, values and headers of their messages.

#include "format/stream/message_row.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/arena.h"
#include "format/stream/keys.h"
#include "proto/runnelserver.pb.h"
#include "tests/format/support.h"

namespace vekt::fs {
namespace {

const uint8_t* Bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// A null data pointer prints as "<null>" and a zero-length value as an empty string, so the tests
// can tell a missing key or value from an empty one. The third message relies on this: its "v" is
// set with length 0 and must come back empty, not null.
std::string Text(BinaryValue value) {
  return value.data == nullptr ? "<null>"
                               : std::string(reinterpret_cast<const char*>(value.data), value.len);
}

// A batch of three messages under create time: one with key, 100 ms older than the newest; one
// 200 ms older with an offset delta and two headers, the second without value; one bare.
struct Row {
  // The deltas are stored in different integer widths on purpose, 100 as int8 and 200 as int16, so
  // that decoding has to accept both. The child documents live in the arena, which must therefore
  // outlive the row.
  explicit Row(Arena* arena) : arena(arena), doc(arena, true, false) {
    for (Document*& m : messages) m = Document::Alloc(arena, false, false);
    messages[0]->set("k", Bytes("k0"), 2);
    messages[0]->set("v", Bytes("v0"), 2);
    messages[0]->set("d", int8_t{100});
    messages[1]->set("v", Bytes("v1"), 2);
    messages[1]->set("d", int16_t{200});
    // An offset is the row's sequence plus the message's index plus this delta. With sequence 100
    // this message gets 100 + 1 + 2 = 103, while the next one, which has no delta, gets 100 + 2 =
    // 102.
    messages[1]->set("e", int8_t{2});
    for (Document*& h : headers) h = Document::Alloc(arena, false, false);
    headers[0]->set("k", Bytes("hk"), 2);
    headers[0]->set("v", Bytes("hv"), 2);
    headers[1]->set("k", Bytes("hk2"), 3);
    messages[2]->set("v", Bytes(""), 0);
    doc.set("c", int8_t{3});
    doc.set("p", StringRef("producer-1"));
    // The width matters here: "t" counts only when stored as a byte, and the "long type" case
    // below shows an int64 being treated as if the field were missing.
    doc.set("t", int8_t{kRunnelCreateTime});
  }

  // The row as a reader gets it: serialized and parsed again.
  Document* Stored() {
    // The arrays are put together here and not in the constructor, so a test case can still change
    // messages and headers before they are serialized. Null comes back if the bytes do not parse.
    DocValue* h[] = {headers[0]->AsDocValue(), headers[1]->AsDocValue()};
    messages[1]->setArray("h", h, 2);
    DocValue* m[] = {messages[0]->AsDocValue(), messages[1]->AsDocValue(),
                     messages[2]->AsDocValue()};
    doc.setArray("m", m, 3);
    return Parse(arena, Serialize(&doc));
  }

  Arena* arena;
  Document doc;
  Document* messages[3];
  Document* headers[2];
};

// The count is plain text appended after the encoded key. "30" makes the decoder report 3 enclosed
// messages, and without a count it reports 0.
std::string Key(int64_t seq, const std::string& count = "") {
  RunnelKeyFormat keys;
  StringRef key = keys.EncodeMsgKey("orders", 5, 0x1a2b, seq, false);
  // The bytes are copied out before ReleaseMem, since the view refers to memory that the key gives
  // up there.
  std::string bytes(key.view());
  key.ReleaseMem();
  return bytes + count;
}

TEST(MessageRow, DecodesABatch) {
  Arena arena;
  Row row(&arena);
  Document* stored = row.Stored();
  ASSERT_NE(stored, nullptr);
  MessageRowFields out;
  const std::string key = Key(100, "30");
  // 5000 is the row's own timestamp, from which the "d" deltas are subtracted: 5000 - 100 = 4900
  // for the first message and 5000 - 200 = 4800 for the second. The third has no delta and keeps
  // 5000.
  ASSERT_EQ(DecodeMessageRow(key, stored, 5000, &arena, &out), 0);
  EXPECT_EQ(out.topic.view(), "orders");
  EXPECT_EQ(out.feedId, 5);
  EXPECT_EQ(out.seq, 100);
  EXPECT_EQ(out.timestamp, 5000);
  EXPECT_EQ(out.timestampType, kRunnelCreateTime);
  EXPECT_EQ(out.enclRowNumMsgs, 3);
  ASSERT_NE(out.producerJson, nullptr);
  EXPECT_EQ(out.producerJson->Bytes().view(), "producer-1");
  ASSERT_EQ(out.numMsgs, 3);
  std::vector<std::string> got;
  for (int i = 0; i < out.numMsgs; ++i) {
    // Each message becomes one line of text, key=value @timestamp #offset and then its headers, so
    // a single comparison covers all the parallel output arrays.
    std::string text = Text(out.keyBinaryValues[i]) + "=" + Text(out.valueBinaryValues[i]) + " @" +
                       std::to_string(out.msgTimestamps[i]) + " #" +
                       std::to_string(out.seq + i + out.msgOffsetDeltas[i]);
    for (int j = 0; j < out.headersArray[i].numHeaders; ++j) {
      const StreamsRecordHeader& h = out.headersArray[i].headers[j];
      text += " " + Text(h.hKey) + ":" + Text(h.hVal);
    }
    // A message without headers has a null header pointer as well as a zero count, so code that
    // walks the headers must go by the count.
    if (out.headersArray[i].numHeaders == 0) {
      EXPECT_EQ(out.headersArray[i].headers, nullptr);
    }
    got.push_back(text);
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{"k0=v0 @4900 #100", "<null>=v1 @4800 #103 hk:hv hk2:<null>",
                                      "<null>= @5000 #102"}));
  // Views into the stored document, not copies.
  EXPECT_EQ(out.valueBinaryValues[0].data, stored->getBytes("m[0].v")->data);
}

TEST(MessageRow, TimestampTypesAndMissingFields) {
  // The text delta passes under log-append time but is refused under create time in the next test,
  // because only create time reads it. The last case uses a delta of 2^40, too wide for 32 bits,
  // and expects a negative timestamp, so neither truncation nor clamping is allowed.
  const struct {
    const char* what;
    std::function<void(Row&)> change;
    std::vector<int64_t> times;
  } kCases[] = {
      // Without a byte "t" the row is under log-append time and "d" is never read.
      {"no type", [](Row& r) { (void)r.doc.deleteField("t"); }, {5000, 5000, 5000}},
      {"long type", [](Row& r) { r.doc.set("t", int64_t{2}); }, {5000, 5000, 5000}},
      {"log append, text delta",
       [](Row& r) {
         r.doc.set("t", int8_t{kRunnelLogAppendTime});
         r.messages[0]->set("d", StringRef("x"));
       },
       {5000, 5000, 5000}},
      {"long delta",
       [](Row& r) { r.messages[2]->set("d", int64_t{1} << 40); },
       {4900, 4800, 5000 - (int64_t{1} << 40)}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // A new arena and row for each case keep one case's change from reaching the next.
    Arena arena;
    Row row(&arena);
    c.change(row);
    MessageRowFields out;
    ASSERT_EQ(DecodeMessageRow(Key(100), row.Stored(), 5000, &arena, &out), 0);
    EXPECT_EQ(out.enclRowNumMsgs, 0);
    ASSERT_EQ(out.numMsgs, 3);
    EXPECT_EQ(std::vector<int64_t>(out.msgTimestamps, out.msgTimestamps + 3), c.times);
  }
}

TEST(MessageRow, RefusesRowsThatBreakTheFormat) {
  // Both overflow cases fail at the second message. In the first, 1 + 1 already leaves no room for
  // a delta of the largest int64. In the second, the largest int64 less 1, plus index 1, is
  // exactly the largest, and the delta of 2 passes it.
  const struct {
    const char* what;
    std::function<void(Row&)> change;
    std::string key;
  } kCases[] = {
      {"producer's key", [](Row&) {}, "\3p005torders:00001a2b7fffffffffffffff"},
      {"not a message key", [](Row&) {}, "\3Torders"},
      {"text key", [](Row& r) { r.messages[0]->set("k", StringRef("k0")); }, Key(1)},
      {"text delta", [](Row& r) { r.messages[1]->set("d", StringRef("x")); }, Key(1)},
      {"text offset delta", [](Row& r) { r.messages[1]->set("e", StringRef("x")); }, Key(1)},
      {"header key a number", [](Row& r) { r.headers[1]->set("k", int64_t{1}); }, Key(1)},
      // Offsets are seq + index + delta, which must not pass the largest number.
      {"offset delta past the end",
       [](Row& r) { r.messages[1]->set("e", std::numeric_limits<int64_t>::max()); }, Key(1)},
      {"offset delta past the end from the last sequence", [](Row&) {},
       Key(std::numeric_limits<int64_t>::max() - 1)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Arena arena;
    Row row(&arena);
    c.change(row);
    MessageRowFields out;
    EXPECT_EQ(DecodeMessageRow(c.key, row.Stored(), 5000, &arena, &out), EINVAL);
    // Failure is all or nothing for the messages: even when the first message is good and the
    // second has the text delta, no messages are reported and the key array stays null.
    EXPECT_EQ(out.numMsgs, 0);
    EXPECT_EQ(out.keyBinaryValues, nullptr);
  }

  Arena arena;
  MessageRowFields out;
  Document bare(&arena, true, false);
  // "m" must be an array, and below each of its elements must be a document, so a number in either
  // place is refused.
  bare.set("m", int64_t{1});
  EXPECT_EQ(DecodeMessageRow(Key(7), &bare, 1, &arena, &out), EINVAL);
  EXPECT_EQ(out.seq, 7);  // the key's fields stay set
  Document list(&arena, true, false);
  DocValue* notMaps[] = {Long(&arena, 1)};
  list.setArray("m", notMaps, 1);
  EXPECT_EQ(DecodeMessageRow(Key(7), &list, 1, &arena, &out), EINVAL);
  Document empty(&arena, true, false);
  // C++ has no zero-length arrays, so one null element stands in and the count of 0 keeps it out
  // of the list.
  DocValue* none[] = {nullptr};
  empty.setArray("m", none, 0);
  // An empty list is valid: decoding succeeds and reports no messages.
  EXPECT_EQ(DecodeMessageRow(Key(7), &empty, 1, &arena, &out), 0);
  EXPECT_EQ(out.numMsgs, 0);
}

// The names read here are the vocabulary's.
TEST(MessageRow, FieldNamesAreTheVocabulary) {
  const RunnelInternalDefaults& v = RunnelInternalDefaults::default_instance();
  // Joining the names checks all eight in one comparison, in the order of the calls. These are the
  // same letters that Row writes by hand, so a renamed field fails here first.
  EXPECT_EQ(v.fmsgslist() + v.fmsgskey() + v.fmsgsvalue() + v.fmsgheaders() + v.fmsgsprod() +
                v.fmsgstimestamptype() + v.fmsgstimestampdelta() + v.fmsgsoffsetdelta(),
            "mkvhptde");
  EXPECT_EQ(v.defaulttimestamptype(), CreateTime);
  EXPECT_EQ(int{LogAppendTime}, kRunnelLogAppendTime);
  EXPECT_EQ(int{NoTimestampType}, kRunnelNoTimestampType);
}

}  // namespace
}  // namespace vekt::fs
