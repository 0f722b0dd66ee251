/*
 * Reports finished records to the Java producer that sent them and then frees them.
 * ProducerRecordJNI::DoCallbacks walks the records of the completed batches and gathers neighbours
 * of one producer id into a CallbackGroup, whose End hands offsets, timestamps and result objects
 * to Java in one upcall. The records hold no bytes of their own: topic, key, value and headers
 * point into the copy in ProducerJavaData, whose count falls by one as each record is released.
 * The releases therefore come after the last upcall, since the end of the count also drops the
 * Java references that the upcalls use.
 */
#include "api/jni/streams/producer_records.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include "api/jni/runtime/id_cache.h"
#include "base/check.h"
#include "cluster/settings/java_upcall.h"
#include "cluster/settings/java_vm.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelcommon.pb.h"
#include "stream/producer/record_batch.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr int kMaxRecordsPerCallback = 400;
constexpr const char* kHandleJniCallbacks = "handleJniCallbacks";

struct ProducerIds {
  ProducerJavaIds ids{};

  explicit ProducerIds(IdLookup& l) {
    l.Class("RunnelJniProducer: the Java producer has no class");
    ids.handleJniCallbacks =
        l.Method(kHandleJniCallbacks, "(I[J[J[Lcom/vekt/fs/jni/RunnelProducerResult;II)V",
                 "RunnelJniProducer: no handleJniCallbacks method");
    // The result class is looked up by a second IdLookup, whose failure `l` does not see; it shows
    // as a null resultClass, which ProducerJavaIds::Get tests.
    if (!l.complete()) return;
    IdLookup result(l.env(), "com/vekt/fs/jni/RunnelProducerResult");
    result.Class("RunnelJniProducer: no class com/vekt/fs/jni/RunnelProducerResult");
    ids.resultClass = result.GlobalClass("RunnelJniProducer: no class RunnelProducerResult");
  }
};

IdCache<ProducerIds> g_producerIds;

// The records of one upcall: at most 400, all of one Java producer id, in a local frame of their
// own that the upcall ends.
class CallbackGroup {
 public:
  CallbackGroup(JNIEnv* env, const PutResponse* putResp, bool replied, int err)
      : env_(env), putResp_(putResp), replied_(replied), err_(err) {}

  // False for the 401st record or for another producer id; DoCallbacks then ends this group and
  // begins the next. With 900 records of one producer the groups hold 400, 400 and 100.
  bool Fits(const ProducerJavaData* data) const {
    return open_ && n_ < kMaxRecordsPerCallback && data->producerId() == producerId_;
  }

  void Begin(const ProducerJavaData* data) {
    target_ = data->jproducer();
    producerId_ = data->producerId();
    ids_ = data->ids();
    n_ = 0;
    // -1 matches no batch, so the first Add reads its batch's status even when that batch started
    // in the group before.
    lastBatch_ = -1;
    rowErr_ = 0;
    // Add leaves one local reference per record in the frame, hence room for 400, and the 8 more
    // cover the three arrays. The frame comes before the result array so that the array belongs to
    // it.
    frame_.emplace(env_, kMaxRecordsPerCallback + 8, kHandleJniCallbacks);
    // Open even if the frame or the array fails: jresults_ then stays null, Add still counts, so
    // groups split as usual, and End makes no upcall.
    open_ = true;
    if (!frame_->ok()) return;
    jresults_ = env_->NewObjectArray(kMaxRecordsPerCallback, ids_->resultClass, nullptr);
    if (jresults_ == nullptr) (void)TakeException(env_, kHandleJniCallbacks);
  }

  void Add(const ProducerRecordJNI& record, int batchIndex, int64_t offset, int64_t timestamp) {
    if (batchIndex != lastBatch_) {
      lastBatch_ = batchIndex;
      // One error goes with the whole group: the first status other than 0 among its batches.
      // Statuses 0, 5 and 7 give 5.
      if (replied_ && rowErr_ == 0) {
        // A reply without a status for the batch fails it, as the flush fails a short one.
        rowErr_ =
            batchIndex < putResp_->row_status_size() ? putResp_->row_status(batchIndex) : EINVAL;
      }
    }
    offsets_[n_] = offset;
    timestamps_[n_] = timestamp;
    if (jresults_ != nullptr) {
      const ProducerJavaData* data = record.javaData();
      jobject ctx = env_->GetObjectArrayElement(data->jctxArray(), record.ctxIdx());
      if (!TakeException(env_, kHandleJniCallbacks)) {
        env_->SetObjectArrayElement(jresults_, n_, ctx);
        (void)TakeException(env_, kHandleJniCallbacks);
      }
    }
    ++n_;
  }

  // The upcall for the records added since Begin, also for none.
  void End(int feedIndex) {
    if (!open_) return;
    open_ = false;
    if (jresults_ != nullptr) {
      jlongArray joffsets = env_->NewLongArray(kMaxRecordsPerCallback);
      jlongArray jtimestamps =
          joffsets != nullptr ? env_->NewLongArray(kMaxRecordsPerCallback) : nullptr;
      if (jtimestamps == nullptr) {
        (void)TakeException(env_, kHandleJniCallbacks);
      } else {
        // The Java arrays are 400 long whatever the count; for 3 records only the first 3 entries
        // are filled, and Java learns the 3 from the count argument.
        env_->SetLongArrayRegion(joffsets, 0, n_, offsets_.data());
        env_->SetLongArrayRegion(jtimestamps, 0, n_, timestamps_.data());
        const int error = replied_ ? rowErr_ : err_;
        env_->CallVoidMethod(target_, ids_->handleJniCallbacks, static_cast<jint>(n_), joffsets,
                             jtimestamps, jresults_, static_cast<jint>(feedIndex),
                             static_cast<jint>(error));
        (void)TakeException(env_, kHandleJniCallbacks);
      }
    }
    jresults_ = nullptr;
    frame_.reset();  // every local reference of the group with it
  }

 private:
  JNIEnv* const env_;
  const PutResponse* const putResp_;
  const bool replied_;
  const int err_;
  bool open_ = false;
  jobject target_ = nullptr;
  int64_t producerId_ = 0;
  const ProducerJavaIds* ids_ = nullptr;
  std::optional<JavaUpcallFrame> frame_;
  jobjectArray jresults_ = nullptr;
  int n_ = 0;
  int lastBatch_ = -1;
  int rowErr_ = 0;
  // Not initialized: only the first n_ entries, written by Add, are read.
  std::array<jlong, kMaxRecordsPerCallback> offsets_;
  std::array<jlong, kMaxRecordsPerCallback> timestamps_;
};

}  // namespace

const ProducerJavaIds* ProducerJavaIds::Get(JNIEnv* env, jobject javaProducer) {
  const ProducerIds* cached = g_producerIds.Get(env, javaProducer);
  return cached != nullptr && cached->ids.resultClass != nullptr ? &cached->ids : nullptr;
}

ProducerJavaData::ProducerJavaData(JNIEnv* env, const ProducerJavaIds* ids, jobject jproducer,
                                   jlong producerId, jobjectArray ctxs, jbyteArray bytes, jint used,
                                   jint initRefCount)
    : ids_(ids), producerId_(producerId), refCount_(initRefCount) {
  jproducer_ = env->NewGlobalRef(jproducer);
  jctxArray_ = static_cast<jobjectArray>(env->NewGlobalRef(ctxs));
  if (env->ExceptionCheck()) env->ExceptionClear();
  bytes_ = std::make_unique<uint8_t[]>(static_cast<size_t>(std::max<jint>(used, 1)));
  if (used > 0) env->GetByteArrayRegion(bytes, 0, used, reinterpret_cast<jbyte*>(bytes_.get()));
  // If one global reference failed, the other is dropped as well, so ok() is false and nothing of
  // Java stays held. Free leaves nulls behind, so calling it again deletes nothing twice.
  if (!ok()) Free(env);
}

void ProducerJavaData::Free(JNIEnv* env) {
  if (env == nullptr) return;  // No VM: nothing can hold these.
  if (jctxArray_ != nullptr) env->DeleteGlobalRef(std::exchange(jctxArray_, nullptr));
  if (jproducer_ != nullptr) env->DeleteGlobalRef(std::exchange(jproducer_, nullptr));
}

void ProducerJavaData::DecRefCount(JNIEnv* env) {
  // The thread that brings the count to 0 frees; a count of 3 gives 2, 1 and 0, and the third
  // caller deletes. Acquire-release order makes the others' earlier work on the object visible to
  // it. A caller must not touch the object afterwards.
  const int32_t newCnt = refCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  VEKT_CHECK(newCnt >= 0);
  if (newCnt > 0) return;
  Free(env);
  delete this;
}

// The pointers go straight into the shared bytes, so they hold as long as this record's reference
// does. A key, value or header part of size 0 is null, not a pointer to no bytes.
ProducerRecordJNI::ProducerRecordJNI(ProducerJavaData* javaData, int32_t topicOffset,
                                     int32_t topicSize, int32_t keyOffset, int32_t keySize,
                                     int32_t valueOffset, int32_t valueSize, int32_t numHeaders,
                                     std::unique_ptr<ProducerRecordHeaderInfo[]> headersInfo,
                                     int32_t feedId, int64_t timestamp, int32_t ctxIdx)
    : javaData_(javaData),
      topicFullName_(reinterpret_cast<const char*>(javaData->bytes()) + topicOffset,
                     static_cast<size_t>(topicSize)),
      topicFeedID_(feedId),
      timestamp_(timestamp),
      keySz_(static_cast<uint32_t>(keySize)),
      valueSz_(static_cast<uint32_t>(valueSize)),
      numHeaders_(numHeaders),
      headersInfo_(std::move(headersInfo)),
      keyVoid_(keySize != 0 ? javaData->bytes() + keyOffset : nullptr),
      valueVoid_(valueSize != 0 ? javaData->bytes() + valueOffset : nullptr),
      ctxIdx_(ctxIdx) {
  if (numHeaders_ <= 0) {
    VEKT_CHECK(headersInfo_ == nullptr);
    return;
  }
  headers_ = std::make_unique<Header[]>(static_cast<size_t>(numHeaders_));
  const uint8_t* bytes = javaData->bytes();
  for (int32_t i = 0; i < numHeaders_; ++i) {
    const ProducerRecordHeaderInfo& h = headersInfo_[i];
    headers_[i].key = h.hKeySize > 0 ? bytes + h.hKeyOffset : nullptr;
    headers_[i].value = h.hValSize > 0 ? bytes + h.hValOffset : nullptr;
  }
}

void ProducerRecordJNI::ReleaseMem(JNIEnv_* env) { javaData_->DecRefCount(env); }

const void* ProducerRecordJNI::headerKey(int index) const {
  VEKT_CHECK(index < numHeaders_);
  return headers_[index].key;
}

const void* ProducerRecordJNI::headerVal(int index) const {
  VEKT_CHECK(index < numHeaders_);
  return headers_[index].value;
}

uint32_t ProducerRecordJNI::headerKeySz(int index) const {
  return static_cast<uint32_t>(headersInfo_[index].hKeySize);
}

uint32_t ProducerRecordJNI::headerValSz(int index) const {
  return static_cast<uint32_t>(headersInfo_[index].hValSize);
}

void ProducerRecordJNI::DoCallbacks(const PutResponse* putResp, ProducerRecordBatch* batches,
                                    int numBatches, int feedIndex, int err, JNIEnv_* jenv) {
  JNIEnv* env = jenv != nullptr ? jenv : GetJniEnv();
  if (env != nullptr) {
    CompletedRecords records(putResp, batches, numBatches, err);
    CallbackGroup group(env, putResp, records.replied(), err);
    // Begun before the first record, so a completion without records still makes one upcall, with
    // count 0, on this record's producer.
    group.Begin(javaData_);
    while (records.Next()) {
      const auto& record = static_cast<const ProducerRecordJNI&>(*records.record());
      if (!group.Fits(record.javaData())) {
        group.End(feedIndex);
        group.Begin(record.javaData());
      }
      const ProducerRecordBatch& batch = *records.batch();
      int64_t timestamp = records.replyTimestamp();
      // With CreateTime Java gets the record's own timestamp, or the batch's largest if it had
      // none; otherwise the time from the reply.
      if (batch.timestampType_ == CreateTime) {
        timestamp = record.timestamp_ != ProducerRecordBatch::kNoTimestamp ? record.timestamp_
                                                                           : batch.maxTimestamp_;
      }
      group.Add(record, records.batchIndex(), records.offset(), timestamp);
    }
    group.End(feedIndex);
  }
  // Only now: the upcalls used the shared data, which the last release frees.
  ProducerRecordBatch* b = batches;
  for (int i = 0; i < numBatches && b != nullptr; ++i, b = b->next_) {
    for (RecordCallbackCtx* ctx = b->records_; ctx != nullptr;) {
      RecordCallbackCtx* next = ctx->next_;
      // This record is skipped here and goes last, because the loop still runs in its method.
      // ReleaseMem must precede each delete, as it reads the record's javaData_.
      if (ctx->record_ != this) {
        ctx->record_->ReleaseMem(env);
        delete ctx->record_;
      }
      ctx = next;
    }
  }
  ReleaseMem(env);
  delete this;
}

}  // namespace vekt::fs
