/*
 * Turns a chain of record batches into encoded rows in two passes. The first builds a JSON
 * document per batch, with a nested document per record, and has the codec encode it, noting the
 * sizes. The second copies key and document of each row into one arena buffer and describes the
 * row in the request and the iovec list. Nothing is added to either until all batches have
 * encoded, so a codec error leaves both as they were.
 */
#include "stream/producer/message_rows.h"

#include <cerrno>
#include <cstring>

#include "base/arena.h"
#include "format/document/doc_value.h"
#include "format/document/document.h"
#include "format/document/json_record.h"
#include "format/in_arena.h"
#include "format/stream/message_row.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelserver.pb.h"
#include "stream/producer/names.h"
#include "stream/producer/producer_record.h"
#include "stream/producer/record_batch.h"
#include "table/document/json_codec.h"
#include "trace/trace.h"
#include "trace/xor_crc32.h"

namespace vekt::fs {
namespace {

const RunnelInternalDefaults& Names() { return ProducerNames(); }

// The record and what it allocates come from the arena, so nothing here is deleted one by one; the
// rows last as long as the arena does.
JsonRecord* NewRecord(Arena* arena, bool isRoot = false) {
  return NewInArena<JsonRecord>(arena, nullptr, 0, arena, isRoot, false, true);
}

JsonValue* Map(Arena* arena, JsonRecord* record) {
  JsonValue* value = JsonValueAlloc(arena);
  value->SetDocument(record->getDocument());
  return value;
}

// A count of 0 still gets one slot, so the caller has a real array to pass on.
JsonValue** Values(Arena* arena, int count) {
  return NewArrayInArena<JsonValue*>(arena, static_cast<size_t>(count > 0 ? count : 1)).data();
}

const uint8_t* Bytes(const void* p) { return static_cast<const uint8_t*>(p); }

JsonRecord* RecordDocument(Arena* arena, ProducerRecordCommon* record,
                           const ProducerRecordBatch& batch, bool withDelta, JsonRecord* row) {
  const RunnelInternalDefaults& v = Names();
  JsonRecord* doc = NewRecord(arena);
  // Set on the row and not on the record's document, so a single expiry record marks its whole
  // batch.
  if (record->isProducerExpiryMsg()) row->set(v.fmsgsexpireidempotentprodid(), true);
  if (record->keySz() != 0) doc->set(v.fmsgskey(), Bytes(record->key()), record->keySz());
  // Set even when the value is empty, unlike a header's value below, which is left out when its
  // size is 0.
  doc->set(v.fmsgsvalue(), Bytes(record->value()), record->valueSz());
  if (const int n = record->numHeaders(); n > 0) {
    JsonValue** headers = Values(arena, n);
    for (int k = 0; k < n; ++k) {
      JsonRecord* h = NewRecord(arena);
      h->set(v.fmsgskey(), Bytes(record->headerKey(k)), record->headerKeySz(k));
      if (record->headerValSz(k) != 0) {
        h->set(v.fmsgsvalue(), Bytes(record->headerVal(k)), record->headerValSz(k));
      }
      headers[k] = Map(arena, h);
    }
    doc->setArray(v.fmsgheaders(), headers, n);
  }
  if (withDelta) {
    // A batch keeps its records within 30000 ms of each other, so the delta fits a short.
    const auto delta = static_cast<int32_t>(batch.maxTimestamp_ - record->timestamp());
    // With a batch maximum of 5000, a record at 4900 gives 100 and is stored as a byte; one at
    // 4800 gives 200 and is stored as a short.
    if (delta <= 127) {
      doc->set(v.fmsgstimestampdelta(), static_cast<int8_t>(delta));
    } else {
      doc->set(v.fmsgstimestampdelta(), static_cast<int16_t>(delta));
    }
  }
  return doc;
}

}  // namespace

int EncodeMessageRows(Arena* arena, TableState& table, const MessageRowsLayout& layout,
                      ProducerRecordBatch* head, int numBatches, int64_t now, PutRequest* request,
                      std::vector<iovec>* iovs) {
  const RunnelInternalDefaults& v = Names();
  VEKT_TRACE(StreamsClient, Debug, "PreparePut: creating %d rows", numBatches);
  std::vector<StringRef> pieces(static_cast<size_t>(numBatches));
  size_t total = 0;
  ProducerRecordBatch* b = head;
  for (int i = 0; i < numBatches; ++i, b = b->next_) {
    VEKT_TRACE(StreamsClient, Debug,
               "PreparePut: Json encoding %d-th row out of %d with %d numRecords", i, numBatches,
               b->numRecords_);
    JsonRecord* row = NewRecord(arena, true);
    JsonValue** records = Values(arena, b->numRecords_);
    // Decided before the second pass gives an untimed batch its time. The records of such a batch
    // therefore carry no delta, although their row is stamped with `now`.
    const bool withDelta = b->IsTimestampSet() && layout.timestampType != kRunnelLogAppendTime;
    RecordCallbackCtx* ctx = b->records_;
    for (int j = 0; j < b->numRecords_; ++j, ctx = ctx->next_) {
      records[j] = Map(arena, RecordDocument(arena, ctx->record_, *b, withDelta, row));
    }
    row->setArray(v.fmsgslist(), records, b->numRecords_);
    row->set(v.fmsgscount(), static_cast<int8_t>(b->numRecords_));
    row->set(v.fmsgsprod(), layout.clientId);
    if (layout.idempotent) {
      row->set(v.fmsgsidempotentprod(), int64_t{b->idempotentProdId_});
      row->set(v.fmsgsseqnum(), int64_t{b->idempotentSeqNum_});
    }
    row->set(v.fmsgstimestamptype(), layout.timestampType);
    PerCFRowCol** encoded = nullptr;
    int numEncoded = 0;
    const int rc = JsonCoDec::encode(arena, table, row, &encoded, &numEncoded);
    if (rc != 0 || encoded == nullptr || numEncoded == 0) {
      VEKT_TRACE(StreamsClient, Err,
                 "Error %d during encoding row %d out of %d, cfRowCosl %p, numCfRowCols %d", rc, i,
                 numBatches, static_cast<void*>(encoded), numEncoded);
      // A codec that reports success but yields no column is treated as a failure too, since the
      // next line reads the first column.
      return rc != 0 ? rc : EINVAL;
    }
    pieces[static_cast<size_t>(i)] = encoded[0]->cfRowCol;
    VEKT_TRACE(StreamsClient, Debug,
               "PreparePut: current batch %d out of numBatches %d, size %lu, jsonEncodedSize %lu, "
               "numRecords %d",
               i, numBatches, static_cast<unsigned long>(b->claim_.GetClaimSz()),
               static_cast<unsigned long>(encoded[0]->cfRowCol.size()), b->numRecords_);
    // With a 20-byte key and documents of 100 and 150 bytes, the total comes to 290: the key is
    // counted once per row because each row carries its own copy.
    total += layout.rowKey.size() + encoded[0]->cfRowCol.size();
  }

  // One allocation holds all the rows back to back, so the iovecs pushed below point into it and
  // stay valid as long as the arena.
  char* buffer = static_cast<char*>(arena->AllocateAligned(total > 0 ? total : 1));
  char* at = buffer;
  b = head;
  for (int i = 0; i < numBatches; ++i, b = b->next_) {
    char* start = at;
    CompressedRow* out = request->add_compressedrows();
    if (layout.timestampType == kRunnelCreateTime) {
      // Written to the batch as well as to the row, so both show the same time afterwards.
      if (!b->IsTimestampSet()) b->maxTimestamp_ = now;
      out->set_timestamp(b->maxTimestamp_);
    } else {
      b->timestampType_ = kRunnelLogAppendTime;
    }
    // Key first, document straight after: the key length set below tells where one ends and the
    // other begins.
    std::memcpy(at, layout.rowKey.data(), layout.rowKey.size());
    at += layout.rowKey.size();
    out->set_compressedkeylength(static_cast<uint32_t>(layout.rowKey.size()));
    const StringRef piece = pieces[static_cast<size_t>(i)];
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
    FamilyValueIndex* family = out->add_families();
    family->set_id(layout.familyId);
    family->set_length(static_cast<uint32_t>(piece.size()));
    // Covers key and document together, and the checksum is taken over the same span; a 20-byte
    // key and a 100-byte document give 120.
    const auto length = static_cast<size_t>(at - start);
    out->set_payloadlength(static_cast<uint32_t>(length));
    out->set_crc(XorCrc32::Of(start, length));
    // Pushed in the order the rows were added to the request, which is what pairs each payload
    // with its row.
    iovs->push_back({start, length});
  }
  VEKT_TRACE(StreamsClient, Debug, "PreparePut: Done");
  return 0;
}

}  // namespace vekt::fs
