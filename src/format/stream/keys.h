// The row keys of a stream's table. Every key starts with the string-key type byte; the byte after
// it says the kind, so kinds sort apart: log compaction "L", topic metadata "T", assignments "a",
// cursors "c", the producer-id row "i", then message and index rows "p".
//
//   partition      03 "p" feed(3 hex)
//   message        partition "t" topic ":" uniq(8 hex) seq(16 hex) [count]
//   index          partition "t" topic ":" uniq(8 hex) msgkey ":" offset(16 hex) type(1 hex)
//   topic meta     03 "T" topic                    (pattern form: 03 "T(" pattern ")")
//   compaction     03 "Lt" topic ":" uniq(8 hex)
//   assignment     03 "at" topic ":" uniq(8 hex) "G" group
//   cursor         03 "ct" topic ":" uniq(8 hex) "p" feed(3 hex) "G" group
//   producer ids   03 "ip"
//
// Hex is lower case; ids are written as their 32-bit two's complement. A message key's count is
// found by position after the sequence, never by searching: its characters may be ':'. Topic
// names hold no ':'; the encoders do not check that (callers validate names at their entry).
//
// Encoders refuse what their fixed widths cannot hold (a partition id outside 0..4095, a count of
// 2^28 or more) with an empty key; a caller tests for that before using the key, because an empty
// key as a scan bound means no bound. Decoders read only the bytes they are given, return views
// into them and allocate nothing, except where said.
//
// Keys of a RunnelKeyFormat come from its arena, or without one from new[], which the caller frees
// with StringRef::ReleaseMem. Every key is followed by a NUL that is not part of it. An object with
// an arena is used by one thread at a time; the rest is reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/string_ref.h"

namespace vekt::fs {

class Arena;
class FidMsg;
class LogCompactionEventMsgVal;

enum RunnelMsgKeyType {
  RUNNEL_MSG_KEY_INFINITY = 0,  // a producer's key: the sequence is the infinity text
  RUNNEL_MSG_KEY_SEQNUM = 1,
  RUNNEL_MSG_KEY_INVALID = 2,
};

class RunnelKeyFormat {
 public:
  static constexpr char dot_ = '.';
  static constexpr uint32_t nybbleMask = 15;

  RunnelKeyFormat() = default;
  explicit RunnelKeyFormat(Arena* arena) : arena_(arena) {}

  // Reads the first `width` bytes as lower-case hex into 64 bits; 16 digits from 8 on wrap to a
  // negative value. False when the key is shorter or a byte is no such digit.
  static bool DecodeHexString(StringRef key, uint32_t width, int64_t* retValue);

  // Partition keys. The encoder's key is always from new[].
  static StringRef EncodeFeedId(int feedId);
  static bool DecodeFeedId(StringRef pkey, int* feedIdp);

  // Message keys. Any output may be null; outputs after the point of failure are left alone.
  static bool DecodeSeqPrefix(const StringRef& mkey, StringRef* topicp, int* feedIdp,
                              int* topicUniqp, StringRef* topicFeedp);
  static RunnelMsgKeyType DecodeMsgKey(const StringRef& mkey, StringRef* topicp, int* feedIdp,
                                       int* topicUniqp, StringRef* seqPrefixp, int64_t* seqp);
  // 0 when the key carries no count or does not decode.
  static int64_t DecodeMsgCount(StringRef mkey);
  // False also when `seqPrefix` or `msgCount` is null. `msgCount` is left alone without a count.
  static bool DecodeSeqPrefixAndMsgCount(const StringRef& mkey, StringRef* topic, int* feedIdp,
                                         int* topicUniqp, StringRef* seqPrefix, uint32_t* msgCount);

  // The count characters: 7-bit groups, least significant first, 0x80 on all but the last; each
  // byte b then becomes '0' + (b & 15), '0' + (b >> 4). Writes at most 8 characters to `out` and
  // returns their number; 0 for a count of 2^28 or more, which 8 characters cannot hold.
  static size_t EncodeMsgCount(uint32_t val, uint8_t* out);
  static size_t EncodeGetNumBytes(uint32_t val);
  // A field of more than 8 characters, or of an odd number, reads as 0.
  static uint32_t DecodeCount(const uint8_t* input, size_t inputSize);
  static size_t ExpandNybblesIntoBytes(const uint8_t* inBuffer, size_t inSize, uint8_t* outBuffer);
  static size_t ShrinkBytesIntoNybbles(const uint8_t* inBuffer, size_t inSize, uint8_t* outBuffer);
  static uint32_t DecodeVLE(const uint8_t* input, size_t inputSize);

  // Whether a producer's key still ends in exactly the two placeholder bytes.
  static bool VerifyBytesForMsgCountKey(const StringRef* rowKey, int numRecords);

  StringRef EncodeMsgKey(const StringRef& topic, int feedId, int topicUniq, int64_t seq,
                         bool appendByte);
  StringRef EncodeMsgKey(const StringRef& topic, int feedId, int topicUniq);
  StringRef EncodeMsgKey(const StringRef& topic, int feedId, int topicUniq, bool appendByte);
  // The key at sequence + incNumSeq, without count; empty when `mkey` is not a key with a sequence
  // number or the sum leaves 0..2^63 - 1.
  StringRef GetNextMsgKey(StringRef mkey, int incNumSeq);
  // Empty when `seqPrefix` does not decode.
  StringRef GetInfinityKeyFromSeqPrefix(StringRef seqPrefix);

  // Bookkeeping keys.
  StringRef EncodeTopicMetaKey(StringRef topicName, bool isRegex);
  StringRef EncodeTopicLcKey(StringRef topicName, int topicUniq);
  StringRef EncodeTopicAssignKey(StringRef topicName, int topicUniq, StringRef listenerGroupId);
  StringRef EncodeListenerCommitOffsetKey(const StringRef& topicName, int topicUniq, int feedID,
                                          const StringRef& listenerGroupId);
  StringRef EncodeIdempotentProducerKey();
  void EncodeTopicMetaBoundaries(StringRef* startKey, StringRef* endKey);
  void EncodeTopicLcBoundaries(StringRef* startKey, StringRef* endKey);
  void EncodeTopicAssignBoundaries(StringRef* startKey, StringRef* endKey);
  // `lgid` is a copy in a key of this object; the other two are views.
  bool DecodeTopicAssignKey(const StringRef& rowKey, StringRef* topicName, StringRef* topicUniq,
                            StringRef* lgid);
  static bool DecodeTopicMetaKey(StringRef rowKey, StringRef* topicName);
  static bool DecodeTopicLcKey(StringRef rowKey, StringRef* topicName, StringRef* topicUniq);
  // "name:" and the instance id in hex without leading zeros, from new[], with no NUL after it.
  static StringRef EncodeTopicKeyFromTopicNameAndUniq(StringRef topicName, int32_t topicUniq);

  // Index rows and log-compaction events. The index key comes from `arena`, or new[] without one.
  static StringRef EncodeIndexRowKey(int feed, const StringRef& topicName, int topicUniq,
                                     const StringRef& msgKey, int64_t offset, bool isTombstone,
                                     Arena* arena);
  // From new[]. For the instance id -1 the range is empty: its end wraps to instance 0.
  static void EncodeIndexRowKeyBoundaries(int feed, const StringRef& topicName, int topicUniq,
                                          StringRef* outStartKey, StringRef* outEndKey);
  static bool DecodeKeyIndexPrefixNoAlloc(StringRef inKey, StringRef* topicNameAndUniq);
  // False for a key too short to be an index key of `topicName`.
  static bool DecodeIndexMsgKeyAndOffset(const StringRef& rowKey, const StringRef& topicName,
                                         StringRef* msgKeyOut, int64_t* msgOffsetOut,
                                         bool* isTombstoneOut);
  // "cid.cinum.uniq", each a signed 32-bit decimal, from new[].
  static StringRef EncodeEventMsgKey(const FidMsg& fid);
  // Reads within `keySz`; a field that is missing or not a number reads as 0.
  static FidMsg DecodeEventMsgKey(const char* key, uint32_t keySz);
  static StringRef EncodeEventMsgValue(const LogCompactionEventMsgVal& msgVal);

 private:
  char* AllocateKey(size_t size);
  void EncodeBoundaries(StringRef startPrefix, StringRef endPrefix, StringRef* startKey,
                        StringRef* endKey);

  Arena* arena_ = nullptr;
};

}  // namespace vekt::fs
