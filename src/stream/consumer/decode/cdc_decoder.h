// Change-data messages turned into the JSON text of their change records. A change topic's message
// value is framed as
//
//   rawLen (u32 LE) | crowbufLen (u32 LE) | RawChangeData (rawLen bytes) | row bytes (crowbufLen)
//
// where a value of fewer than 8 bytes carries only the header fields that fit (none below 4). The
// value must be exactly as long as its frame says; the lengths come from a producer and are
// checked in 64 bits, so no sum of them can wrap.
#pragma once

#include <cstdint>

#include "base/string_ref.h"

namespace vekt::fs {

class Arena;
class CfIdPathMap;
struct ScannedRow;

// What the conversion needs of a partition and its topic.
struct CdcFeedView {
  CfIdPathMap* cfIdMapJsonPath = nullptr;  // Family id to JSON path, for document tables.
  CfIdPathMap* cfIdMapCfName = nullptr;    // Family id to family name, for binary tables.
  StringRef streamName;                    // For log lines.
  StringRef topicName;
  int feedId = 0;
};

// Whether a partition's rows are converted: the topic carries change records and the consumer
// did not ask for them as stored.
bool NeedCDCDecoder(int32_t cdcVersion, int cdcOFType);

// Replaces each message value of a decoded message row by its record's text, in the arena. 0 when
// every message converted; EIO when one did not: a value whose frame does not fit it, or whose
// change does not parse, stays as stored; one whose record renders no text becomes empty. The
// others are converted all the same.
[[nodiscard]] int DecodeCDCRecord(Arena* arena, ScannedRow* srow, const CdcFeedView& feed);

}  // namespace vekt::fs
