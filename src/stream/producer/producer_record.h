// A record: one message an application hands to the producer, with the callback told its outcome.
// The send path, the batches, the row writer and the completions read every record through
// ProducerRecordCommon, whatever its origin; ProducerRecordC is the C interface's.
//
// A record embeds its pool claim and its callback context, so joining a batch allocates nothing:
// the batch links the contexts through `next_` and owns neither them nor the records. Key and
// value stay the caller's and are read only when the rows are encoded; both must stay unchanged
// until the callback has run.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/string_ref.h"
#include "stream/client/runnel_magic.h"
#include "stream/producer/buffer_pool.h"

struct JNIEnv_;

namespace vekt::fs {

class ProducerRecordBatch;
class ProducerRecordCommon;
class PutResponse;
class RunnelTopicFeed;

// err 0 or the flush's error; partition: the partition's place in its topic; offset: the
// record's when err is 0, else -1.
using ProducerCallback = void (*)(int32_t err, ProducerRecordCommon* record, int partition,
                                  int64_t offset, void* ctx);

struct RecordCallbackCtx {
  ProducerRecordCommon* record_ = nullptr;
  ProducerCallback cb_ = nullptr;
  void* ctx_ = nullptr;
  RecordCallbackCtx* next_ = nullptr;  // the batch's next record
};

class ProducerRecordCommon : public RunnelMagic {
 public:
  ProducerRecordCommon() : RunnelMagic(kProducerRecord) { cbCtx_.record_ = this; }
  // Gives back whatever the claim still holds.
  ~ProducerRecordCommon() override;
  ProducerRecordCommon(const ProducerRecordCommon&) = delete;
  ProducerRecordCommon& operator=(const ProducerRecordCommon&) = delete;

  virtual void ReleaseMem(JNIEnv_* env) = 0;
  virtual RunnelTopicFeed* topicFeed() = 0;
  virtual const StringRef* topicFullName() = 0;
  virtual int topicFeedID() = 0;    // -1: the producer chooses
  virtual int64_t timestamp() = 0;  // milliseconds, -1 without one
  virtual const void* key() = 0;
  virtual uint32_t keySz() = 0;
  virtual const void* value() = 0;
  virtual uint32_t valueSz() = 0;
  virtual bool isProducerExpiryMsg() const = 0;
  virtual int numHeaders() const = 0;
  virtual const void* headerKey(int i) const = 0;
  virtual const void* headerVal(int i) const = 0;
  virtual uint32_t headerKeySz(int i) const = 0;
  virtual uint32_t headerValSz(int i) const = 0;
  // Reports one flush: every record of `numBatches` batches from `batches`, in chain order. On
  // success (`putResp` set and `err` 0) the response holds one base offset per batch.
  virtual void DoCallbacks(const PutResponse* putResp, ProducerRecordBatch* batches, int numBatches,
                           int feedIndex, int err, JNIEnv_* env) = 0;

  // What the record is charged: key and value, at least one byte. Summed in 64 bits by the caller
  // that checks sizes; here both are bounded by a row's lengths.
  uint32_t size() {
    const uint32_t sz = keySz() + valueSz();
    return sz == 0 ? 1 : sz;
  }
  BufferPoolClaim* claim() { return &claim_; }
  RecordCallbackCtx* cbCtx() { return &cbCtx_; }

 private:
  BufferPoolClaim claim_;
  RecordCallbackCtx cbCtx_;
};

// The records of one flush in chain order, each with the offset it is reported with: from the
// reply's base for its batch on, one more per record of the batch, or -1 when the flush failed or
// has no reply. The successor is read before a record is handed out, so the caller may delete it.
class CompletedRecords {
 public:
  CompletedRecords(const PutResponse* putResp, ProducerRecordBatch* batches, int numBatches,
                   int err);

  // Moves to the next record; false after the last.
  bool Next();
  ProducerRecordCommon* record() const { return ctx_->record_; }
  RecordCallbackCtx* ctx() const { return ctx_; }
  ProducerRecordBatch* batch() const { return batch_; }
  int batchIndex() const { return index_; }
  int64_t offset() const { return offset_; }
  // The reply's timestamp of the batch; -1 without a usable reply, or when its list of timestamps
  // is shorter than the batches (none of its entries can be placed then).
  int64_t replyTimestamp() const;
  // Whether offsets come from a reply: one is given and the flush did not fail.
  bool replied() const { return replied_; }

 private:
  void EnterBatch(ProducerRecordBatch* batch);

  const PutResponse* const putResp_;
  const int numBatches_;
  const bool replied_;
  ProducerRecordBatch* batch_ = nullptr;
  ProducerRecordBatch* nextBatch_;
  int index_ = -1;
  RecordCallbackCtx* ctx_ = nullptr;
  RecordCallbackCtx* nextCtx_ = nullptr;
  int64_t offset_ = -1;
  int64_t batchOffset_ = -1;
  bool hasBase_ = false;
};

class ProducerRecordC final : public ProducerRecordCommon {
 public:
  ProducerRecordC(RunnelTopicFeed* feed, const void* key, uint32_t keySz, const void* value,
                  uint32_t valueSz, int64_t timestamp, bool isProducerExpiryMsg);
  ~ProducerRecordC() override;

  void ReleaseMem(JNIEnv_*) override {}
  RunnelTopicFeed* topicFeed() override { return feed_; }
  const StringRef* topicFullName() override;
  int topicFeedID() override;
  int64_t timestamp() override { return timestamp_; }
  const void* key() override { return key_; }
  uint32_t keySz() override { return keySz_; }
  const void* value() override { return value_; }
  uint32_t valueSz() override { return valueSz_; }
  bool isProducerExpiryMsg() const override { return isProducerExpiryMsg_; }
  int numHeaders() const override { return 0; }
  // C records carry no headers, and nobody asks beyond numHeaders.
  const void* headerKey(int i) const override;
  const void* headerVal(int i) const override;
  uint32_t headerKeySz(int i) const override;
  uint32_t headerValSz(int i) const override;
  void DoCallbacks(const PutResponse* putResp, ProducerRecordBatch* batches, int numBatches,
                   int feedIndex, int err, JNIEnv_* env) override;

  // The C caller's callback, which takes the record as an opaque handle; the C interface's
  // completion passes it on.
  using CallerCallback = void (*)(int32_t err, void* record, int partition, int64_t offset,
                                  void* ctx);
  void SetCallerCallback(CallerCallback cb) { callerCb_ = cb; }
  CallerCallback callerCallback() const { return callerCb_; }

  void MarkAsInUse() { inUse_ = true; }
  // False when the record was in use already; of two racing senders one wins.
  bool TryMarkAsInUse() { return !inUse_.exchange(true); }
  void ResetInUse() { inUse_ = false; }
  bool inUse() const { return inUse_; }

 private:
  RunnelTopicFeed* feed_;
  const void* key_;
  uint32_t keySz_;
  const void* value_;
  uint32_t valueSz_;
  int64_t timestamp_;
  CallerCallback callerCb_ = nullptr;
  std::atomic<bool> inUse_{false};  // set by the sender, cleared by the completing thread
  bool isProducerExpiryMsg_;
  StringRef fullName_;  // the feed's, kept for topicFullName's pointer
};

// Whether the calling thread is running the callbacks of C records that a flush completed. A
// flush or close of a producer there would wait for that flush's completion, which waits for the
// callbacks, or for a flush of another thread's that waits for it.
bool InSendCallback();

}  // namespace vekt::fs
