// The records of the Java producer. One Send call of Java passes many records packed in one byte
// array; the native copies the used bytes once into a ProducerJavaData, shared by that call's
// records under a count, and every ProducerRecordJNI points into that copy.
//
// A record's completion is an upcall "handleJniCallbacks" on the Java producer object that sent
// it, for up to 400 records at a time of one Java producer id, made on the thread that completes
// the flush (a write-queue flusher, attached to the VM) or, for records the producer refused, on
// the sending Java thread. The upcall's exceptions are handled as java_upcall.h says.
#pragma once

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "stream/producer/producer_record.h"

namespace vekt::fs {

// The ids the completions use, from the first Java producer opened. Null when its class lacks
// "handleJniCallbacks" or RunnelProducerResult cannot be found; then no producer opens.
struct ProducerJavaIds {
  jmethodID handleJniCallbacks;
  jclass resultClass;  // com.vekt.fs.jni.RunnelProducerResult, a global reference

  static const ProducerJavaIds* Get(JNIEnv* env, jobject javaProducer);
};

// What one Send call lends its records: global references to the Java producer and to its result
// objects, its producer id, and one copy of its record bytes. Freed by the release of its last
// record, on whichever thread that is.
class ProducerJavaData {
 public:
  ProducerJavaData(JNIEnv* env, const ProducerJavaIds* ids, jobject jproducer, jlong producerId,
                   jobjectArray ctxs, jbyteArray bytes, jint used, jint initRefCount);
  ProducerJavaData(const ProducerJavaData&) = delete;
  ProducerJavaData& operator=(const ProducerJavaData&) = delete;

  // Whether the global references and the copy could be had; else the caller deletes it.
  bool ok() const { return jproducer_ != nullptr && jctxArray_ != nullptr; }
  // Drops one record's reference; the last frees everything with `env`.
  void DecRefCount(JNIEnv* env);

  const ProducerJavaIds* ids() const { return ids_; }
  jobject jproducer() const { return jproducer_; }
  jobjectArray jctxArray() const { return jctxArray_; }
  int64_t producerId() const { return producerId_; }
  const uint8_t* bytes() const { return bytes_.get(); }

 private:
  ~ProducerJavaData() = default;
  void Free(JNIEnv* env);

  const ProducerJavaIds* const ids_;
  jobject jproducer_ = nullptr;
  jobjectArray jctxArray_ = nullptr;
  const int64_t producerId_;
  std::unique_ptr<uint8_t[]> bytes_;
  std::atomic<int32_t> refCount_;
};

// Where one header's key and value lie in the shared bytes.
struct ProducerRecordHeaderInfo {
  int32_t hKeyOffset;
  int32_t hKeySize;
  int32_t hValOffset;
  int32_t hValSize;
};

class ProducerRecordJNI final : public ProducerRecordCommon {
 public:
  // Takes `headersInfo` (null without headers). Offsets lie within the shared bytes.
  ProducerRecordJNI(ProducerJavaData* javaData, int32_t topicOffset, int32_t topicSize,
                    int32_t keyOffset, int32_t keySize, int32_t valueOffset, int32_t valueSize,
                    int32_t numHeaders, std::unique_ptr<ProducerRecordHeaderInfo[]> headersInfo,
                    int32_t feedId, int64_t timestamp, int32_t ctxIdx);
  ~ProducerRecordJNI() override = default;

  void ReleaseMem(JNIEnv_* env) override;
  RunnelTopicFeed* topicFeed() override { return nullptr; }
  const StringRef* topicFullName() override { return &topicFullName_; }
  int topicFeedID() override { return topicFeedID_; }
  int64_t timestamp() override { return timestamp_; }
  const void* key() override { return keyVoid_; }
  uint32_t keySz() override { return keySz_; }
  const void* value() override { return valueVoid_; }
  uint32_t valueSz() override { return valueSz_; }
  bool isProducerExpiryMsg() const override { return false; }
  int numHeaders() const override { return numHeaders_; }
  const void* headerKey(int index) const override;
  const void* headerVal(int index) const override;
  uint32_t headerKeySz(int index) const override;
  uint32_t headerValSz(int index) const override;
  // Every record of the batches is a ProducerRecordJNI; all of them, this one too, are deleted
  // when it returns.
  void DoCallbacks(const PutResponse* putResp, ProducerRecordBatch* batches, int numBatches,
                   int feedIndex, int err, JNIEnv_* env) override;

  ProducerJavaData* javaData() const { return javaData_; }
  int32_t ctxIdx() const { return ctxIdx_; }

 private:
  struct Header {
    const void* key;
    const void* value;
  };

  ProducerJavaData* const javaData_;
  StringRef topicFullName_;
  const int32_t topicFeedID_;
  const int64_t timestamp_;
  const uint32_t keySz_;
  const uint32_t valueSz_;
  const int32_t numHeaders_;
  const std::unique_ptr<ProducerRecordHeaderInfo[]> headersInfo_;
  std::unique_ptr<Header[]> headers_;
  const void* keyVoid_;
  const void* valueVoid_;
  const int32_t ctxIdx_;
};

}  // namespace vekt::fs
