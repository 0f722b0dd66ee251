/*
 * Turns a stored message row into parallel arrays with one slot per message. DecodeMessageRow
 * splits the key, reads the row-level fields, then walks the message array once and fills slot i
 * of the arena arrays through the small typed readers above it. Those readers take an absent field
 * as normal and a wrongly typed one as a failure. The arrays are handed to the caller after the
 * last message has decoded, so a failure midway exposes none of them.
 */
#include "format/stream/message_row.h"

#include <cerrno>
#include <string>

#include "base/arena.h"
#include "format/document/doc_key_value.h"
#include "format/document/document.h"
#include "format/in_arena.h"
#include "format/stream/keys.h"
#include "proto/runnelserver.pb.h"

namespace vekt::fs {
namespace {

// Null both for a name that is not there and for a node without a value, so callers test one
// pointer.
const DocValue* Member(const Document* map, const std::string& name) {
  const int slot = map->FindElement(name.data(), static_cast<uint32_t>(name.size()));
  if (slot < 0) return nullptr;
  const DocKeyValue* node = map->GetKeyValueAtIndex(static_cast<uint32_t>(slot));
  return node != nullptr ? node->GetValue() : nullptr;
}

const Document* MapOf(const DocValue* value) {
  return value != nullptr && value->type == FIELD_TYPE_DOCUMENT ? value->value.v_doc : nullptr;
}

const Document* ArrayOf(const DocValue* value) {
  return value != nullptr && value->type == FIELD_TYPE_ARRAY ? value->value.v_doc : nullptr;
}

// Relies on the integer types being numbered in a row from INT8 to INT64; the value must not be
// null.
bool IsInteger(const DocValue* value) {
  return value->type >= FIELD_TYPE_INT8 && value->type <= FIELD_TYPE_INT64;
}

// An absent field leaves `out` empty; one of another type than binary is a broken row.
bool ReadBinary(const Document* map, const std::string& name, BinaryValue* out) {
  const DocValue* value = Member(map, name);
  if (value == nullptr) return true;
  if (value->type != FIELD_TYPE_BINARY) return false;
  *out = *value->value.v_binary;
  return true;
}

// An absent field leaves `out` as the caller set it, which makes a missing time delta count as 0.
bool ReadInteger(const Document* map, const std::string& name, int64_t* out) {
  const DocValue* value = Member(map, name);
  if (value == nullptr) return true;
  if (!IsInteger(value)) return false;
  *out = value->INT64Value();
  return true;
}

int CountElements(const Document* array) {
  int count = 0;
  for ([[maybe_unused]] const DocKeyValue* element : array->children()) ++count;
  return count;
}

bool ReadHeaders(const Document* array, Arena* arena, StreamsRecordHeaders* out) {
  const RunnelInternalDefaults& v = RunnelInternalDefaults::default_instance();
  const int count = CountElements(array);
  if (count == 0) return true;
  const auto headers = NewArrayInArena<StreamsRecordHeader>(arena, count);
  int j = 0;
  for (const DocKeyValue* element : array->children()) {
    const Document* header = MapOf(element->GetValue());
    if (header == nullptr || !ReadBinary(header, v.fmsgskey(), &headers[j].hKey) ||
        !ReadBinary(header, v.fmsgsvalue(), &headers[j].hVal)) {
      return false;
    }
    ++j;
  }
  out->numHeaders = count;
  out->headers = headers.data();
  return true;
}

}  // namespace

int DecodeMessageRow(StringRef rowKey, const Document* row, int64_t rowTime, Arena* arena,
                     MessageRowFields* out) {
  // The field names are the vocabulary's.
  const RunnelInternalDefaults& v = RunnelInternalDefaults::default_instance();
  StringRef topic;
  int feedId = 0;
  int64_t seq = 0;
  if (RunnelKeyFormat::DecodeMsgKey(rowKey, &topic, &feedId, nullptr, nullptr, &seq) !=
      RUNNEL_MSG_KEY_SEQNUM) {
    return EINVAL;
  }
  // Set before the document is looked at, so an EINVAL from here on still leaves the key's fields
  // filled in.
  out->topic = topic;
  out->feedId = feedId;
  out->seq = seq;
  if (row == nullptr || row->IsArray()) return EINVAL;
  out->timestamp = rowTime;
  const DocValue* type = Member(row, v.fmsgstimestamptype());
  // An absent type, or one not stored as INT8, reads as log-append time.
  out->timestampType =
      type != nullptr && type->type == FIELD_TYPE_INT8 ? type->value.v_int8 : kRunnelLogAppendTime;
  out->enclRowNumMsgs = static_cast<int>(RunnelKeyFormat::DecodeMsgCount(rowKey));
  out->producerJson = Member(row, v.fmsgsprod());

  const Document* messages = ArrayOf(Member(row, v.fmsgslist()));
  if (messages == nullptr) return EINVAL;
  const int numMsgs = CountElements(messages);
  if (numMsgs == 0) return 0;

  const auto keys = NewArrayInArena<BinaryValue>(arena, numMsgs);
  const auto values = NewArrayInArena<BinaryValue>(arena, numMsgs);
  const auto times = NewArrayInArena<int64_t>(arena, numMsgs);
  const auto headers = NewArrayInArena<StreamsRecordHeaders>(arena, numMsgs);
  const auto offsetDeltas = NewArrayInArena<int64_t>(arena, numMsgs);
  const bool logAppendTime = out->timestampType == kRunnelLogAppendTime;
  int i = 0;
  for (const DocKeyValue* element : messages->children()) {
    const Document* message = MapOf(element->GetValue());
    if (message == nullptr) return EINVAL;
    int64_t delta = 0;
    // Under log-append time the time delta is not read at all: it stays 0, each message gets the
    // row's time, and a delta of a wrong type does not fail the row.
    if (!ReadBinary(message, v.fmsgskey(), &keys[i]) ||
        !ReadBinary(message, v.fmsgsvalue(), &values[i]) ||
        (!logAppendTime && !ReadInteger(message, v.fmsgstimestampdelta(), &delta)) ||
        !ReadInteger(message, v.fmsgsoffsetdelta(), &offsetDeltas[i])) {
      return EINVAL;
    }
    // Readers take seq + i + delta as the message's offset, which must be a number.
    int64_t offset = 0;
    // With seq 100, the third message (i = 2) and an offset delta of 3 give offset 105; either sum
    // leaving 64 bits fails the row.
    if (__builtin_add_overflow(seq, int64_t{i}, &offset) ||
        __builtin_add_overflow(offset, offsetDeltas[i], &offset)) {
      return EINVAL;
    }
    // Unsigned subtraction wraps where a signed one would be undefined on overflow. A row time of
    // 1000 and a delta of 30 give 970.
    times[i] = static_cast<int64_t>(static_cast<uint64_t>(rowTime) - static_cast<uint64_t>(delta));
    // A header field that is absent or no array means no headers, whereas a bad entry inside the
    // array fails the row.
    if (const Document* list = ArrayOf(Member(message, v.fmsgheaders())); list != nullptr) {
      if (!ReadHeaders(list, arena, &headers[i])) return EINVAL;
    }
    ++i;
  }
  out->numMsgs = numMsgs;
  out->keyBinaryValues = keys.data();
  out->valueBinaryValues = values.data();
  out->msgTimestamps = times.data();
  out->headersArray = headers.data();
  out->msgOffsetDeltas = offsetDeltas.data();
  return 0;
}

}  // namespace vekt::fs
