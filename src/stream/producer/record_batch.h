// The records of one partition written together as one message row. A batch is full at 64
// records or once its claims pass 16383 bytes, and refuses a record more than 30000 ms from its
// smallest or largest timestamp, or one that is timed where its records are not (or the reverse):
// a refusal closes it for good. It takes over the pool bytes of every record it accepts.
//
// A batch with a negative sequence number is a dummy: it takes anything and is never written; it
// gathers records whose send failed, to report them together. One thread uses a batch at a time:
// its send buffer's, under that buffer's lock, then the flush's.
#pragma once

#include <cstdint>

#include "stream/producer/buffer_pool.h"

namespace vekt::fs {

struct RecordCallbackCtx;

class ProducerRecordBatch {
 public:
  static constexpr int kMaxRecords = 64;
  static constexpr uint32_t kMaxBytes = 16383;        // a batch past this is full
  static constexpr int64_t kTimestampWindow = 30000;  // ms, either side
  static constexpr int64_t kNoTimestamp = -1;

  explicit ProducerRecordBatch(int64_t seqnum);

  bool AddRecordToBatch(RecordCallbackCtx* record);
  bool NeedToFlush() const { return canBeFlushed_; }
  // Whether the record's timestamp fits the batch's window.
  bool TemporallyClose(RecordCallbackCtx* record);
  bool IsTimestampSet() const { return maxTimestamp_ != kNoTimestamp; }

  int numRecords_ = 0;
  RecordCallbackCtx* records_ = nullptr;  // oldest
  RecordCallbackCtx* recordsEnd_ = nullptr;
  int32_t idempotentProdId_ = 0;
  int32_t idempotentSeqNum_ = 0;
  int64_t seqnum_;
  ProducerRecordBatch* next_ = nullptr;
  BufferPoolClaim claim_;
  bool dummyBatch_;
  bool canBeFlushed_ = false;
  int64_t maxTimestamp_ = kNoTimestamp;
  int64_t minTimestamp_ = kNoTimestamp;
  int8_t timestampType_;  // the row's, which the row writer may change
  bool timed_ = false;    // of the first record: whether the records carry timestamps
};

}  // namespace vekt::fs
