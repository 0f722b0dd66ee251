/*
 * Rewrites the values of a change topic's row in place, from framed binary to JSON text. Each
 * value passes through the same steps: its header is read, the lengths are checked against the
 * value's size, the change is parsed, and a record object renders it into the arena. A value that
 * fails does not stop the loop, and its error is kept for the return.
 */
#include "stream/consumer/decode/cdc_decoder.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include "proto/dbserver.pb.h"
#include "stream/cdc/binary_table_record.h"
#include "stream/cdc/json_table_record.h"
#include "stream/config/runnel_config.h"
#include "table/scan/scan_batch.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Built byte by byte, so neither the alignment of p nor the host's byte order matters: 05 01 00 00
// gives 261.
uint32_t ReadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The frame of one message value, read as far as the value reaches.
struct Frame {
  uint64_t headerLen = 0;
  uint64_t rawLen = 0;
  uint64_t crowbufLen = 0;
};

// A field that does not fit stays 0. A 6-byte value yields rawLen from its first four bytes,
// headerLen 4 and crowbufLen 0, so its last two bytes count as raw data.
Frame ReadFrame(const uint8_t* data, uint64_t len) {
  Frame frame;
  if (len >= 4) {
    frame.rawLen = ReadLe32(data);
    frame.headerLen = 4;
  }
  if (len >= 8) {
    frame.crowbufLen = ReadLe32(data + 4);
    frame.headerLen = 8;
  }
  return frame;
}

// Whether the frame covers the value exactly, compared so that no length can wrap.
bool FitsExactly(const Frame& frame, uint64_t len) {
  // headerLen never exceeds len, and the first test guards the second subtraction. With len 20 and
  // headerLen 8, a rawLen of 5 needs a crowbufLen of 7, while a rawLen of 13 is refused before 12
  // - 13 could wrap.
  return frame.rawLen <= len - frame.headerLen &&
         frame.crowbufLen == len - frame.headerLen - frame.rawLen;
}

// The text of one change, in the arena; null when the record renders none.
const char* RenderChange(Arena* arena, const CdcFeedView& feed, const RawChangeData& raw,
                         const char* crowbuf, uint32_t crowbufLen, uint32_t* textLen) {
  // A change without a row gets the empty default message, so the record classes have something to
  // refer to in either case.
  const CompressedRow& crow = raw.has_crow() ? raw.crow() : CompressedRow::default_instance();
  const bool isJson = raw.has_isjson() && raw.isjson();
  const bool initialCopy = raw.has_initialcopy() && raw.initialcopy();
  // Widened before multiplying, as three times a large 32-bit length would overflow. 100 row bytes
  // give 556.
  const uint64_t textSize = 3 * static_cast<uint64_t>(crowbufLen) + 256;
  // The records keep their texts in the arena, so only the text outlives them.
  std::optional<CDCJsonTableRecord> jsonRecord;
  std::optional<CDCBinaryTableRecord> binaryRecord;
  CDCRecord* record = nullptr;
  if (isJson) {
    record = &jsonRecord.emplace(arena, feed.cfIdMapJsonPath, crow, true, initialCopy, crowbuf,
                                 crowbufLen, textSize);
  } else {
    record = &binaryRecord.emplace(arena, feed.cfIdMapCfName, crow, false, initialCopy, crowbuf,
                                   crowbufLen, textSize);
  }
  const char* text = record->recAsJsonString();
  *textLen = text != nullptr ? record->recAsJsonStringLen() : 0;
  return text;
}

}  // namespace

bool NeedCDCDecoder(int32_t cdcVersion, int cdcOFType) {
  return cdcVersion >= 1 && cdcOFType != COFT_CDRECORD;
}

int DecodeCDCRecord(Arena* arena, ScannedRow* srow, const CdcFeedView& feed) {
  MessageRowFields& row = srow->stream;
  if (row.numMsgs < 1) return 0;
  int result = 0;
  for (int i = 0; i < row.numMsgs; ++i) {
    BinaryValue& value = row.valueBinaryValues[i];
    const uint64_t len = value.len;
    const Frame frame = ReadFrame(value.data, len);
    if (!FitsExactly(frame, len)) {
      VEKT_TRACE(StreamsListener, Err,
                 "Corrupted length, Feed Stream [%s] Topic: [%s] feedid %d: curLoc %d rawLen %d "
                 "iovecLen %d totalSize %d",
                 Printable(feed.streamName.view()), Printable(feed.topicName.view()), feed.feedId,
                 static_cast<int>(frame.headerLen), static_cast<int>(frame.rawLen),
                 static_cast<int>(frame.crowbufLen), static_cast<int>(len));
      // Later values that convert do not clear this, so one bad value marks the whole row.
      result = EIO;
      continue;
    }
    const uint8_t* raw = value.data + frame.headerLen;
    RawChangeData change;
    if (!change.ParseFromArray(raw, static_cast<int>(frame.rawLen))) {
      VEKT_TRACE(StreamsListener, Err,
                 "Failed to parse RawChangeData, Feed Stream [%s] Topic: [%s] feedid %d",
                 Printable(feed.streamName.view()), Printable(feed.topicName.view()), feed.feedId);
      result = EIO;
      continue;
    }
    uint32_t textLen = 0;
    const char* text =
        RenderChange(arena, feed, change, reinterpret_cast<const char*>(raw + frame.rawLen),
                     static_cast<uint32_t>(frame.crowbufLen), &textLen);
    // From here the value points into the arena and no longer at the stored bytes, so it lives
    // only as long as the arena. A null text leaves a null pointer with length 0.
    value.data = reinterpret_cast<const uint8_t*>(text);
    value.len = textLen;
    if (text == nullptr) {
      VEKT_TRACE(StreamsListener, Debug,
                 "Fetched a NULL cdc record, Feed Stream [%s] Topic: [%s] feedid %d",
                 Printable(feed.streamName.view()), Printable(feed.topicName.view()), feed.feedId);
      result = EIO;
    }
  }
  return result;
}

}  // namespace vekt::fs
