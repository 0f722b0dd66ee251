// A message row of a stream: one producer batch of one partition, under the partition's message
// key, whose document holds the messages at the root of the default family:
//
//   "m": [{"k": key, "v": value, "h": [{"k", "v"}...], "d": time delta, "e": offset delta}...]
//   "c": count, "p": producer, "t": timestamp type, "i", "s": idempotent producer id and sequence
//
// DecodeMessageRow reads the decoded document into the offsets, timestamps, keys, values and
// headers of its messages. What it returns points into the key and the document, and into `arena`
// for the arrays; nothing is copied. One thread at a time per arena.
#pragma once

#include <cstdint>

#include "base/string_ref.h"
#include "format/document/field_type.h"

namespace vekt::fs {

class Arena;
class DocValue;
class Document;

// The row's timestamp type; only log-append time changes how a row is read.
inline constexpr int8_t kRunnelNoTimestampType = 1;
inline constexpr int8_t kRunnelCreateTime = 2;
inline constexpr int8_t kRunnelLogAppendTime = 3;

struct StreamsRecordHeader {
  BinaryValue hKey;
  BinaryValue hVal;  // empty: null and 0
};

struct StreamsRecordHeaders {
  int numHeaders = 0;
  StreamsRecordHeader* headers = nullptr;
};

// The stream fields of a scanned row. Each array has `numMsgs` elements, null when there are none.
// Message i of the row has the offset seq + i + msgOffsetDeltas[i].
struct MessageRowFields {
  StringRef topic;
  int feedId = 0;
  int64_t seq = 0;        // of the row's first message
  int64_t timestamp = 0;  // the row's update time
  int8_t timestampType = 0;
  const DocValue* producerJson = nullptr;  // "p", null without one
  int numMsgs = 0;
  BinaryValue* keyBinaryValues = nullptr;  // a message without key: null and 0
  BinaryValue* valueBinaryValues = nullptr;
  int64_t* msgTimestamps = nullptr;
  StreamsRecordHeaders* headersArray = nullptr;
  int enclRowNumMsgs = 0;  // the count in the row key; 0 without one
  int64_t* msgOffsetDeltas = nullptr;
};

// `rowTime` is the row's update time as the stored row carries it. EINVAL for a key that is no
// message key with a sequence number (nothing is set then), and for a document that breaks the
// row's format: no message array, a message or header that is not a map, a key, value or delta of
// another type, and an offset delta that puts its message's offset beyond 64 bits. After a failure
// `numMsgs` stays 0 and no array is set.
[[nodiscard]] int DecodeMessageRow(StringRef rowKey, const Document* row, int64_t rowTime,
                                   Arena* arena, MessageRowFields* out);

}  // namespace vekt::fs
