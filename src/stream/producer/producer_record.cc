#include "stream/producer/producer_record.h"

#include "base/check.h"
#include "proto/dbserver.pb.h"
#include "stream/producer/record_batch.h"
#include "stream/topics/topic_feed.h"

namespace vekt::fs {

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

void ProducerRecordC::DoCallbacks(const PutResponse* putResp, ProducerRecordBatch* batches,
                                  int numBatches, int feedIndex, int err, JNIEnv_*) {
  const bool useResponse = putResp != nullptr && err == 0;
  ProducerRecordBatch* b = batches;
  for (int i = 0; i < numBatches && b != nullptr; ++i, b = b->next_) {
    int64_t seqnum = useResponse ? putResp->runnelseqnum(i) : -1;
    RecordCallbackCtx* ctx = b->records_;
    while (ctx != nullptr) {
      // The callback may destroy the record, and its context with it.
      RecordCallbackCtx* next = ctx->next_;
      auto* record = static_cast<ProducerRecordC*>(ctx->record_);
      record->claim()->Reset();  // its bytes are the batch's
      record->ResetInUse();
      if (ctx->cb_ != nullptr) ctx->cb_(err, record, feedIndex, seqnum, ctx->ctx_);
      if (err == 0) ++seqnum;
      ctx = next;
    }
  }
}

}  // namespace vekt::fs
