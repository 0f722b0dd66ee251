/*
 * Decides which records may share a message row and chains those it accepts. AddRecordToBatch
 * makes its checks before it changes the record, so the send buffer can offer a refused one to a
 * new batch.
 */
#include "stream/producer/record_batch.h"

#include "format/stream/message_row.h"
#include "stream/producer/producer_record.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

int64_t Distance(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

}  // namespace

ProducerRecordBatch::ProducerRecordBatch(int64_t seqnum)
    : seqnum_(seqnum), dummyBatch_(seqnum < 0), timestampType_(kRunnelCreateTime) {}

// Both ends are checked, which bounds the spread: with 100000 to 120000 held, 130000 fits, 130001
// is too far from the smallest and 89999 too far from the largest.
bool ProducerRecordBatch::TemporallyClose(RecordCallbackCtx* record) {
  if (records_ == nullptr) return true;
  const int64_t t = record->record_->timestamp();
  // An untimed record has no place in a timed row, nor the reverse: its delta would be garbage.
  if ((t != kNoTimestamp) != timed_) return false;
  if (!timed_) return true;
  if (minTimestamp_ != kNoTimestamp && Distance(t, minTimestamp_) > kTimestampWindow) return false;
  return maxTimestamp_ == kNoTimestamp || Distance(t, maxTimestamp_) <= kTimestampWindow;
}

bool ProducerRecordBatch::AddRecordToBatch(RecordCallbackCtx* record) {
  if (!dummyBatch_) {
    if (canBeFlushed_) {
      VEKT_TRACE(StreamsClient, Debug,
                 "AddRecordToBatch: cannot add record, need to flush, sz %lu numRecords %lu",
                 static_cast<unsigned long>(claim_.GetClaimSz()),
                 static_cast<unsigned long>(numRecords_));
      return false;
    }
    if (!TemporallyClose(record)) {
      canBeFlushed_ = true;
      VEKT_TRACE(StreamsClient, Debug,
                 "AddRecordToBatch: cannot add record, wide difference in timestamps");
      return false;
    }
  }
  const int64_t t = record->record_->timestamp();
  if (records_ == nullptr) timed_ = t != kNoTimestamp;
  // An untimed record's -1 is not above the initial -1, so the mark stays unset; a first record
  // timed 0 puts it at 2.
  if (maxTimestamp_ < t) maxTimestamp_ = t > 2 ? t : 2;
  if (minTimestamp_ == kNoTimestamp || minTimestamp_ > t) minTimestamp_ = t;
  if (records_ == nullptr) {
    records_ = record;
  } else {
    recordsEnd_->next_ = record;
  }
  recordsEnd_ = record;
  // A link left from an earlier chain would lead the completion walk into foreign records.
  record->next_ = nullptr;
  ++numRecords_;
  record->record_->claim()->TransferRecordClaimToBatch(&claim_);
  // Tested once the record is in, so the one that crosses the limit stays: 16000 bytes held and
  // 1000 more make 17000, and the batch is full.
  if (claim_.GetClaimSz() > kMaxBytes || numRecords_ == kMaxRecords) canBeFlushed_ = true;
  VEKT_TRACE(StreamsClient, Debug, "AddRecordToBatch: added record, sz %lu numRecords %lu",
             static_cast<unsigned long>(claim_.GetClaimSz()),
             static_cast<unsigned long>(numRecords_));
  return true;
}

}  // namespace vekt::fs
