// The row keys of a stream's table, message rows and topic tags (format/stream, stream/cdc). Any
// bytes as a key: every decoder stays inside them, what it returns lies inside them, and a message
// key that decodes encodes again to the same bytes. The rest of the input as a stored document:
// read as a message row and as a topic's tag.

#include <cstring>
#include <memory>
#include <string>

#include "base/arena.h"
#include "format/document/document.h"
#include "format/in_arena.h"
#include "format/rowcol/decoder.h"
#include "format/stream/keys.h"
#include "format/stream/message_row.h"
#include "fuzz/fuzz.h"
#include "proto/common.pb.h"
#include "proto/runnelserver.pb.h"
#include "stream/cdc/record_text.h"
#include "stream/cdc/topic_tag.h"

using namespace vekt::fs;

namespace {

// An empty part passes wherever it points, since no byte of it can be read; any other must have
// both its ends within `whole`.
bool Inside(StringRef part, StringRef whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// The output variables are shared by all the calls below, so after a failed decode they may still
// hold what an earlier call left. Each is therefore checked only once its own decoder has accepted
// the key.
void Keys(StringRef key, StringRef topicName) {
  RunnelKeyFormat keys;
  StringRef topic, prefix, uniqText, group;
  int feed = 0, uniq = 0;
  int64_t seq = 0;
  // Sixteen hex digits fill the 64 bits of `seq`, so 17 asks for one more than fits and 0 for
  // none.
  for (uint32_t width : {0u, 1u, 3u, 8u, 16u, 17u})
    (void)RunnelKeyFormat::DecodeHexString(key, width, &seq);
  (void)RunnelKeyFormat::DecodeFeedId(key, &feed);
  if (RunnelKeyFormat::DecodeSeqPrefix(key, &topic, &feed, &uniq, &prefix)) {
    // The prefix runs 15 bytes past the topic's length: a topic of 5 bytes must come with a prefix
    // of 20.
    FUZZ_CHECK(Inside(topic, key) && Inside(prefix, key) && prefix.size() == topic.size() + 15);
  }
  const RunnelMsgKeyType type =
      RunnelKeyFormat::DecodeMsgKey(key, &topic, &feed, &uniq, &prefix, &seq);
  if (type == RUNNEL_MSG_KEY_SEQNUM) {
    StringRef again = keys.EncodeMsgKey(topic, feed, uniq, seq, false);
    // The key may go on after the part that was decoded, so only the encoded length is compared;
    // testing the size first keeps memcmp inside `key`.
    FUZZ_CHECK(again.size() <= key.size() && memcmp(again.data(), key.data(), again.size()) == 0);
    again.ReleaseMem();
    StringRef next = keys.GetNextMsgKey(key, 1);
    // Empty means that there is no next key; any other result must sort strictly after this one.
    FUZZ_CHECK(next.empty() || next.view() > key.view());
    next.ReleaseMem();
  }
  if (type != RUNNEL_MSG_KEY_INVALID) keys.GetInfinityKeyFromSeqPrefix(key).ReleaseMem();
  const int64_t count = RunnelKeyFormat::DecodeMsgCount(key);
  // This holds for any bytes, not just for keys that are message counts, so a key that doesn't
  // decode must still give a count in range.
  FUZZ_CHECK(count >= 0 && count < (int64_t{1} << 28));
  uint32_t count32 = 0;
  (void)RunnelKeyFormat::DecodeSeqPrefixAndMsgCount(key, &topic, &feed, &uniq, &prefix, &count32);
  (void)RunnelKeyFormat::DecodeCount(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  (void)RunnelKeyFormat::VerifyBytesForMsgCountKey(&key, 1);

  if (RunnelKeyFormat::DecodeTopicMetaKey(key, &topic)) FUZZ_CHECK(Inside(topic, key));
  if (RunnelKeyFormat::DecodeTopicLcKey(key, &topic, &uniqText)) {
    FUZZ_CHECK(Inside(topic, key) && Inside(uniqText, key));
  }
  if (keys.DecodeTopicAssignKey(key, &topic, &uniqText, &group)) {
    FUZZ_CHECK(Inside(topic, key) && Inside(uniqText, key));
    // Unlike the topic and `uniqText`, the group is released here, and only after a successful
    // decode.
    group.ReleaseMem();
  }
  if (RunnelKeyFormat::DecodeKeyIndexPrefixNoAlloc(key, &prefix)) FUZZ_CHECK(Inside(prefix, key));
  StringRef msgKey;
  bool tombstone = false;
  if (RunnelKeyFormat::DecodeIndexMsgKeyAndOffset(key, topicName, &msgKey, &seq, &tombstone)) {
    FUZZ_CHECK(Inside(msgKey, key));
  }
  (void)RunnelKeyFormat::DecodeEventMsgKey(key.data(), static_cast<uint32_t>(key.size()));

  Arena arena;
  RecordText text(&arena, 16);
  text.AppendEscaped(key.view());
  // Compared as unsigned: where char is signed, the byte 0xC3 would be -61 and fail, though as 195
  // it is no control character.
  for (const char c : text.view()) FUZZ_CHECK(static_cast<uint8_t>(c) >= 0x20);
}

void Rows(StringRef key, const std::string& bytes) {
  Arena arena;
  Document* doc = nullptr;
  const char* copy = CopyBytesToArena(&arena, bytes.data(), bytes.size());
  // The second call relies on the first having set `doc`, which is null until then; the short
  // circuit keeps that order.
  if (RowColDecoder::DecodeJsonDocFromBuffer(&arena, copy, static_cast<uint32_t>(bytes.size()),
                                             true, nullptr, nullptr, 0, &doc) != 0 ||
      doc->EnsureFullyDecoded() != 0) {
    return;
  }
  MessageRowFields row;
  if (DecodeMessageRow(key, doc, 1000, &arena, &row) == 0) {
    FUZZ_CHECK(row.numMsgs >= 0);
    for (int i = 0; i < row.numMsgs; ++i) {
      FUZZ_CHECK(row.headersArray[i].numHeaders >= 0);
      // The pointer is null exactly when the count is zero, so either one tells a reader whether
      // there are headers.
      FUZZ_CHECK((row.headersArray[i].numHeaders == 0) == (row.headersArray[i].headers == nullptr));
    }
  } else {
    // A row that fails to decode must leave no messages behind, so that a loop over `numMsgs` does
    // nothing.
    FUZZ_CHECK(row.numMsgs == 0);
  }
  const RunnelMetaDecoder decoder(&RunnelInternalDefaults::default_instance());
  RunnelTopicMetaEntryTag tag;
  (void)decoder.ExtractRunnelTopicMetaEntryTag(doc, &tag);
  (void)decoder.ExtractRunnelTopicMetaEntryTag(doc->AsDocValue(), &tag);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // The string ends at 256 bytes or at a backslash followed by anything but another backslash, so
  // the input itself decides where key, topic name and document part.
  const std::string keyBytes = in.ConsumeRandomLengthString(256);
  const std::string topicName = in.ConsumeRandomLengthString(32);
  const std::string rest = in.ConsumeRemainingBytesAsString();
  // A buffer of the key's exact size, so that a step past it is seen.
  const auto key = std::make_unique<char[]>(keyBytes.size());
  std::copy(keyBytes.begin(), keyBytes.end(), key.get());
  const StringRef keyRef(key.get(), keyBytes.size());
  Keys(keyRef, topicName);
  Rows(keyRef, rest);
  return 0;
}
