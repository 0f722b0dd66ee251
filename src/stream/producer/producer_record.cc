/*
 * Reports a finished flush to the callbacks of its C records. DoCallbacks, called on one record,
 * walks the whole chain through CompletedRecords, whose Next enters each batch in turn and takes
 * its base offset from the reply. A per-thread count is raised meanwhile; the send buffer reads it
 * to open a new batch instead of waiting for room.
 */
#include "stream/producer/producer_record.h"

#include "base/check.h"
#include "proto/dbserver.pb.h"
#include "stream/producer/record_batch.h"
#include "stream/topics/topic_feed.h"

namespace vekt::fs {
namespace {

// A count rather than a flag, so a nested run of callbacks does not clear the outer one's mark.
constinit thread_local int t_sendCallbacks = 0;

}  // namespace

bool InSendCallback() { return t_sendCallbacks != 0; }

ProducerRecordCommon::~ProducerRecordCommon() {
  InvalidateMagic();
  if (claim_.GetClaimSz() != 0 && claim_.pool() != nullptr) claim_.pool()->ReleaseClaim(&claim_);
}

ProducerRecordC::ProducerRecordC(RunnelTopicFeed* feed, const void* key, uint32_t keySz,
                                 const void* value, uint32_t valueSz, int64_t timestamp,
                                 bool isProducerExpiryMsg)
    : feed_(feed),
      key_(key),
      keySz_(keySz),
      value_(value),
      valueSz_(valueSz),
      timestamp_(timestamp),
      isProducerExpiryMsg_(isProducerExpiryMsg) {}

ProducerRecordC::~ProducerRecordC() = default;

const StringRef* ProducerRecordC::topicFullName() {
  fullName_ = feed_->topicFullName();
  return &fullName_;
}

int ProducerRecordC::topicFeedID() { return feed_->topicFeedID(); }

// numHeaders is 0, so a loop over the headers never gets here; the negated literal is false and
// fails the check.
const void* ProducerRecordC::headerKey(int) const {
  VEKT_CHECK(!"Headers not supported for C API!");
  return nullptr;
}
const void* ProducerRecordC::headerVal(int) const {
  VEKT_CHECK(!"Headers not supported for C API!");
  return nullptr;
}
uint32_t ProducerRecordC::headerKeySz(int) const {
  VEKT_CHECK(!"Headers not supported for C API!");
  return 0;
}
uint32_t ProducerRecordC::headerValSz(int) const {
  VEKT_CHECK(!"Headers not supported for C API!");
  return 0;
}

CompletedRecords::CompletedRecords(const PutResponse* putResp, ProducerRecordBatch* batches,
                                   int numBatches, int err)
    : putResp_(putResp),
      numBatches_(numBatches),
      replied_(putResp != nullptr && err == 0),
      nextBatch_(numBatches > 0 ? batches : nullptr) {}

void CompletedRecords::EnterBatch(ProducerRecordBatch* batch) {
  batch_ = batch;
  ++index_;
  nextBatch_ = index_ + 1 < numBatches_ ? batch->next_ : nullptr;
  // A reply short of base offsets leaves the batches beyond its end at -1.
  hasBase_ = replied_ && index_ < putResp_->runnelseqnum_size();
  batchOffset_ = hasBase_ ? putResp_->runnelseqnum(index_) : -1;
  nextCtx_ = batch->records_;
}

// With bases 100 and 200 and batches of two records and one, the offsets are 100, 101 and 200: the
// step to 102 is overwritten on entering the second batch. A batch without records is passed over
// but still counts in index_, which keeps the reply's entries aligned.
bool CompletedRecords::Next() {
  if (ctx_ != nullptr && hasBase_) ++batchOffset_;
  while (nextCtx_ == nullptr) {
    if (nextBatch_ == nullptr) {
      ctx_ = nullptr;
      return false;
    }
    EnterBatch(nextBatch_);
  }
  ctx_ = nextCtx_;
  nextCtx_ = ctx_->next_;
  offset_ = batchOffset_;
  return true;
}

// Needs a Next that returned true first, as index_ starts at -1.
int64_t CompletedRecords::replyTimestamp() const {
  // A list shorter than the batches is no list: which batches it leaves out is unknown.
  if (!replied_ || putResp_->runneltimestamp_size() < numBatches_) {
    return ProducerRecordBatch::kNoTimestamp;
  }
  return putResp_->runneltimestamp(index_);
}

void ProducerRecordC::DoCallbacks(const PutResponse* putResp, ProducerRecordBatch* batches,
                                  int numBatches, int feedIndex, int err, JNIEnv_*) {
  CompletedRecords records(putResp, batches, numBatches, err);
  ++t_sendCallbacks;  // the C callbacks throw nothing
  while (records.Next()) {
    // The callback may destroy the record, and its context with it.
    RecordCallbackCtx* ctx = records.ctx();
    auto* record = static_cast<ProducerRecordC*>(ctx->record_);
    record->claim()->Reset();  // its bytes are the batch's
    // Cleared before the callback, which may send the same record again.
    record->ResetInUse();
    if (ctx->cb_ != nullptr) ctx->cb_(err, record, feedIndex, records.offset(), ctx->ctx_);
  }
  --t_sendCallbacks;
}

}  // namespace vekt::fs
