// Offset lookups of the streams client: the tablets' statistics replies from which end offsets
// follow (stream/service `CheckFeedStatReply`), the message rows of the time index from which
// offsets for times follow (format/stream `DecodeMessageRow`, stream/topics `AnswerFromRow`), and
// the group's committed cursor rows where a partition starts (stream/consumer `DecodeCursor`).
// Replies of any bytes or made with sequences, next keys and statistics of any value; rows of any
// bytes or laid out as the producer writes them with sequences, timestamps and offset deltas of
// any value, stored and damaged.
//
// An accepted statistic has an end offset, its maximum plus one; a walk's next key lies beyond the
// key it asked from. An accepted row has an offset for each message, as poll computes it, and the
// answer for a time is its first message at or after the time, with that message's offset.

#include <cstring>
#include <deque>
#include <limits>
#include <string>

#include "base/arena.h"
#include "format/byte_io.h"
#include "format/document/doc_value.h"
#include "format/document/document.h"
#include "format/document/json_record.h"
#include "format/in_arena.h"
#include "format/rowcol/decoder.h"
#include "format/stream/keys.h"
#include "format/stream/message_row.h"
#include "fuzz/fuzz.h"
#include "proto/runnelserver.pb.h"
#include "stream/consumer/subscription/cursor_doc.h"
#include "stream/service/stream_service.h"
#include "stream/topics/offsets_for_times.h"

using namespace vekt::fs;

namespace {

const RunnelInternalDefaults& Names() { return RunnelInternalDefaults::default_instance(); }

int64_t AnyOr(FuzzedDataProvider& in, int64_t low, int64_t high) {
  return in.ConsumeIntegralInRange(0, 3) == 0 ? in.ConsumeIntegral<int64_t>()
                                              : in.ConsumeIntegralInRange(low, high);
}

void Statistics(FuzzedDataProvider& in) {
  const std::string key = in.ConsumeRandomLengthString(8);
  TopicFeedStatResponse reply;
  if (in.ConsumeIntegralInRange(0, 7) == 0) {
    (void)reply.ParsePartialFromString(in.ConsumeRandomLengthString(256));
  } else {
    for (int n = in.ConsumeIntegralInRange(0, 2); n > 0; --n) {
      TopicFeedStatInfo& info = *reply.add_feedinfos();
      if (in.ConsumeBool()) info.set_maxseq(AnyOr(in, -2, 1000));
      if (in.ConsumeBool()) info.set_minseq(AnyOr(in, -2, 1000));
      if (in.ConsumeBool()) info.set_physicalsize(in.ConsumeIntegral<uint64_t>());
    }
    if (in.ConsumeBool())
      reply.set_nextkey(in.ConsumeBool() ? key + "a" : in.ConsumeRandomLengthString(8));
  }
  if (CheckFeedStatReply(reply, StringRef(key)) != 0) return;
  if (reply.has_nextkey()) FUZZ_CHECK(StringRef(reply.nextkey()) > StringRef(key));
  for (const TopicFeedStatInfo& info : reply.feedinfos()) {
    const int64_t end = info.maxseq() + 1;
    FUZZ_CHECK(end >= 0);
  }
}

void AppendTo(void* arg, const char* bytes, size_t len) {
  static_cast<std::string*>(arg)->append(bytes, len);
}

// A message row as a producer writes it, with numbers of any value.
std::string MadeRow(FuzzedDataProvider& in) {
  Arena arena;
  auto* root = NewInArena<JsonRecord>(&arena, "k", 1, &arena, true, false, true);
  const int n = in.ConsumeIntegralInRange(0, 5);
  JsonValue** messages =
      reinterpret_cast<JsonValue**>(arena.AllocateAligned(sizeof(JsonValue*) * (n + 1)));
  // The document borrows the values' bytes until it is stored.
  std::deque<std::string> values;
  for (int i = 0; i < n; ++i) {
    auto* message = NewInArena<JsonRecord>(&arena, nullptr, 0, &arena, false, false, true);
    const std::string& value = values.emplace_back(in.ConsumeRandomLengthString(6));
    message->set(StringRef(Names().fmsgsvalue()), reinterpret_cast<const uint8_t*>(value.data()),
                 static_cast<uint32_t>(value.size()));
    if (in.ConsumeBool())
      message->set(StringRef(Names().fmsgstimestampdelta()), AnyOr(in, -2, 100));
    if (in.ConsumeBool()) message->set(StringRef(Names().fmsgsoffsetdelta()), AnyOr(in, -2, 100));
    messages[i] = JsonValueAlloc(&arena);
    messages[i]->SetDocument(message->getDocument());
  }
  root->setArray(StringRef(Names().fmsgslist()), messages, n);
  if (in.ConsumeBool()) {
    root->set(StringRef(Names().fmsgstimestamptype()),
              static_cast<int8_t>(in.ConsumeIntegralInRange(1, 3)));
  }
  std::string bytes;
  ByteWriter out(AppendTo, &bytes);
  if (root->getDocument()->RowColSerialize(&out, false, nullptr) != 0) return {};
  return bytes;
}

void Rows(FuzzedDataProvider& in) {
  RunnelKeyFormat keys;
  const int64_t seq = AnyOr(in, 0, 1000) & std::numeric_limits<int64_t>::max();
  StringRef key = keys.EncodeMsgKey(StringRef("t"), in.ConsumeIntegralInRange(0, 3), 1, seq, false);
  const std::string keyBytes(key.view());
  key.ReleaseMem();
  std::string bytes;
  if (in.ConsumeIntegralInRange(0, 7) == 0) {
    bytes = in.ConsumeRandomLengthString(512);
  } else {
    bytes = MadeRow(in);
    if (!bytes.empty() && in.ConsumeIntegralInRange(0, 3) == 0) {
      bytes[in.ConsumeIntegralInRange<size_t>(0, bytes.size() - 1)] ^=
          static_cast<char>(in.ConsumeIntegralInRange(1, 255));
    }
  }
  const int64_t rowTime = AnyOr(in, 0, 1000);
  const int64_t time = AnyOr(in, -1, 1000);

  Arena arena;
  const char* copy = CopyBytesToArena(&arena, bytes.data(), bytes.size());
  Document* doc = nullptr;
  if (RowColDecoder::DecodeJsonDocFromBuffer(&arena, copy, static_cast<uint32_t>(bytes.size()),
                                             true, nullptr, nullptr, 0, &doc) != 0 ||
      doc->EnsureFullyDecoded() != 0) {
    return;
  }
  MessageRowFields row;
  if (DecodeMessageRow(StringRef(keyBytes), doc, rowTime, &arena, &row) != 0) return;
  // Each message's offset, as poll and the search for a partition's first message compute it.
  volatile int64_t sink = 0;
  for (int i = 0; i < row.numMsgs; ++i) sink = sink ^ (row.seq + i + row.msgOffsetDeltas[i]);

  const TimeAnswer answer = AnswerFromRow(row, time);
  if (row.timestamp < time) {
    FUZZ_CHECK(answer.kind == TimeAnswer::kRowTooOld);
    return;
  }
  int first = -1;
  for (int i = 0; i < row.numMsgs && first < 0; ++i) {
    if (row.msgTimestamps[i] == std::numeric_limits<int64_t>::max() && row.msgTimestamps[i] >= time)
      break;
    if (row.msgTimestamps[i] >= time) first = i;
  }
  if (first < 0) {
    FUZZ_CHECK(answer.kind == TimeAnswer::kNextRow);
    return;
  }
  FUZZ_CHECK(answer.kind == TimeAnswer::kFound);
  FUZZ_CHECK(answer.time == row.msgTimestamps[first]);
  FUZZ_CHECK(answer.offset == row.seq + first + row.msgOffsetDeltas[first]);
}

// A group's committed cursor row, of any bytes or laid out with an offset and metadata of any type.
void Cursor(FuzzedDataProvider& in) {
  std::string bytes;
  if (in.ConsumeIntegralInRange(0, 7) == 0) {
    bytes = in.ConsumeRandomLengthString(256);
  } else {
    Arena arena;
    std::deque<std::string> texts;  // borrowed by the document until it is stored
    auto* root = NewInArena<JsonRecord>(&arena, "k", 1, &arena, true, false, true);
    auto* cursor = NewInArena<JsonRecord>(&arena, nullptr, 0, &arena, false, false, true);
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0:
        cursor->set(StringRef(Names().fcursor()),
                    texts.emplace_back(in.ConsumeRandomLengthString(4)));
        break;
      case 1:
        break;
      default:
        cursor->set(StringRef(Names().fcursor()), AnyOr(in, -2, 1000));
        break;
    }
    if (in.ConsumeBool()) {
      cursor->set(StringRef(Names().fmetadata()),
                  texts.emplace_back(in.ConsumeRandomLengthString(8)));
    }
    if (in.ConsumeIntegralInRange(0, 7) == 0) {
      root->set(StringRef(Names().cfcursors()), int64_t{1});
    } else {
      root->set(StringRef(Names().cfcursors()), cursor);
    }
    ByteWriter out(AppendTo, &bytes);
    if (root->getDocument()->RowColSerialize(&out, false, nullptr) != 0) return;
    if (!bytes.empty() && in.ConsumeIntegralInRange(0, 3) == 0) {
      bytes[in.ConsumeIntegralInRange<size_t>(0, bytes.size() - 1)] ^=
          static_cast<char>(in.ConsumeIntegralInRange(1, 255));
    }
  }
  Arena arena;
  const char* copy = CopyBytesToArena(&arena, bytes.data(), bytes.size());
  Document* doc = nullptr;
  if (RowColDecoder::DecodeJsonDocFromBuffer(&arena, copy, static_cast<uint32_t>(bytes.size()),
                                             true, nullptr, nullptr, 0, &doc) != 0 ||
      doc->EnsureFullyDecoded() != 0) {
    return;
  }
  JsonRecord rec("k", 1, &arena, false, false, false);
  rec.setDocument(doc);
  int64_t offset = -7;
  std::string metadata;
  const int err = DecodeCursor(StringRef("k"), true, rec.getValue(StringRef(Names().cfcursors())),
                               &offset, &metadata);
  FUZZ_CHECK(err == 0 || err == EINVAL);
  if (err != 0) FUZZ_CHECK(offset == -7);
  FUZZ_CHECK(DecodeCursor(StringRef("k"), false, nullptr, &offset, nullptr) == ENOMSG);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      Statistics(in);
      break;
    case 1:
      Rows(in);
      break;
    default:
      Cursor(in);
      break;
  }
  return 0;
}
