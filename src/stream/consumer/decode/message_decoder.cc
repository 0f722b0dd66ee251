/*
 * Turns a scanned row into stream fields in two stages: the first column family is decoded into a
 * document, then the row key and that document are read together into srow->stream. The entry
 * point taking a table only fetches the family maps and passes them on. Documents and records are
 * built in the caller's arena, so the arena must outlive the use of the row's fields.
 */
#include "stream/consumer/decode/message_decoder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "format/document/document.h"
#include "format/document/json_record.h"
#include "format/in_arena.h"
#include "format/stream/keys.h"
#include "format/stream/message_row.h"
#include "table/admin/table_schema.h"
#include "table/document/cf_id_path_map.h"
#include "table/document/json_codec.h"
#include "table/scan/scan_batch.h"
#include "trace/error_text.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Callers see EINVAL whatever went wrong; the underlying code survives only in the trace. abs lets
// a negative code be named too.
int DecoderFailed(int err) {
  VEKT_TRACE(StreamsListener, Err, "Decoder failed with err %s(%d)", STRERROR(std::abs(err)), err);
  return EINVAL;
}

// The row's first family rebuilt into a document, or null with why not.
const Document* DecodeFirstFamily(const JsonFamilyMaps& maps, Arena* arena, const ScannedRow& srow,
                                  int* err) {
  // The sign is tested before the cast, which would turn a length of -1 into a huge size.
  if (srow.families < 1 || srow.fIds == nullptr || srow.fLengths == nullptr ||
      srow.fLengths[0] < 0 || static_cast<size_t>(srow.fLengths[0]) > srow.rowLength) {
    *err = DecoderFailed(EINVAL);
    return nullptr;
  }
  PerCFRowCol family{srow.fIds[0],
                     StringRef(srow.data + srow.keyLength, static_cast<size_t>(srow.fLengths[0]))};
  PerCFRowCol* families[] = {&family};
  // Placed in the arena because the document returned below belongs to this record and is still
  // read after the function's locals are gone.
  auto* record =
      NewInArena<JsonRecord>(arena, srow.data, srow.keyLength, arena, false, false, false);
  // The map only reads the table's paths; the decoder copies what it keeps.
  CfIdPathMap pathMap(false, const_cast<IdToJsonPath*>(&maps.idToPath));
  const int decodeErr = JsonCoDec::decode(arena, pathMap, families, 1, record, 0);
  if (decodeErr != 0) {
    *err = DecoderFailed(decodeErr);
    return nullptr;
  }
  const Document* doc = record->getDocument();
  if (doc == nullptr) *err = DecoderFailed(EINVAL);
  return doc;
}

}  // namespace

int DecodeStreamScannedRow(TableState& table, Arena* arena, ScannedRow* srow) {
  // Holding this reference keeps the maps alive until the row is decoded, even if the table drops
  // its own meanwhile.
  std::shared_ptr<const JsonFamilyMaps> maps;
  const int mapErr = TakeJsonFamilyMaps(table, &maps);
  if (mapErr != 0 || maps == nullptr) {
    printf("ERROR: Failed to get CF map, err %d\n", mapErr);
    // A call that reports success but yields no maps must still fail, so 0 is replaced by EINVAL.
    return DecoderFailed(mapErr != 0 ? mapErr : EINVAL);
  }
  return DecodeStreamRow(*maps, arena, srow);
}

int DecodeStreamRow(const JsonFamilyMaps& maps, Arena* arena, ScannedRow* srow) {
  int err = 0;
  const Document* doc = DecodeFirstFamily(maps, arena, *srow, &err);
  if (doc == nullptr) return err;

  const StringRef key(srow->data, srow->keyLength);
  MessageRowFields& out = srow->stream;
  StringRef topic;
  int feedId = 0;
  int topicUniq = 0;
  int64_t seq = 0;
  if (RunnelKeyFormat::DecodeMsgKey(key, &topic, &feedId, &topicUniq, nullptr, &seq) !=
      RUNNEL_MSG_KEY_SEQNUM) {
    char printable[128];
    VEKT_TRACE(StreamsListener, Err, "RowKey:[%s] of incorrect format",
               DumpPrintableString(key.data(), key.size(), printable, sizeof printable));
    return EINVAL;
  }
  // Looked at only after the key is decoded, so a row that arrives with an error still carries its
  // topic, partition and sequence number when it is refused.
  if (srow->err != 0) {
    out.topic = topic;
    out.feedId = feedId;
    out.seq = seq;
    VEKT_TRACE(StreamsListener, Err, "Decoder failed with err %d", srow->err);
    return EINVAL;
  }
  if (DecodeMessageRow(key, doc, doc->GetRowTs()->SignedTime(), arena, &out) != 0) {
    return EINVAL;
  }
  if (out.enclRowNumMsgs != 0) {
    VEKT_TRACE(StreamsListener, Debug, "Message count in row key %d messages in row: %u",
               out.enclRowNumMsgs, static_cast<unsigned>(out.numMsgs));
  }
  return 0;
}

std::string RunnelGetNextKey(std::string_view lastKey) {
  RunnelKeyFormat keys;
  StringRef next = keys.GetNextMsgKey(StringRef(lastKey), 1);
  // The bytes are copied out first, since ReleaseMem gives up the key they are in.
  std::string bytes(next.view());
  next.ReleaseMem();
  return bytes;
}

}  // namespace vekt::fs
