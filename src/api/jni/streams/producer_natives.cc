// The natives of com.vekt.fs.jni.RunnelJniProducer: a producer opened with settings from Java,
// records sent in packs, flushes, the default cluster's prefix and a topic's partition count.
//
// A handle is one of the process's Java handles (java_handles.h), which only an open producer
// answers to; each native holds the producer for its call, so that a close meanwhile waits for
// it, and refuses any other value as it refuses 0. Send returns 0 whatever becomes
// of the records once the pack is accepted: every record is completed by an upcall
// "handleJniCallbacks" (producer_records.h), those the producer refuses before Send returns, on
// the caller's thread. A pack whose arrays do not describe its records is refused whole with 22,
// before any record is made.

#include <jni.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "api/common/entry.h"
#include "api/jni/java_handles.h"
#include "api/jni/jni_holders.h"
#include "api/jni/streams/java_users.h"
#include "api/jni/streams/producer_records.h"
#include "cluster/settings/java_upcall.h"
#include "cluster/settings/java_vm.h"
#include "stream/client/stream_clusters.h"
#include "stream/config/runnel_config.h"
#include "stream/producer/producer.h"
#include "stream/producer/record_batch.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::StreamsClient, Convention::kErrorNumber};

// The producer of an open handle for one native's call, or null.
class ProducerInUse : public JavaHandleUse<RunnelProducer> {
 public:
  explicit ProducerInUse(jlong handle) : JavaHandleUse(handle, JavaHandleKind::kProducer) {}
};

jlong OpenProducer(JNIEnv* env, jobject self, jstring clientid, jint rpcTimeoutMs,
                   jboolean hardMount, jboolean parallelFlushers, jboolean isIdempotent,
                   jlong bufferMaxSize, jlong bufferMaxMillis, jlong metadataMaxAgeMillis,
                   jstring defaultStream, jobject userInfo) {
  const ProducerJavaIds* ids = ProducerJavaIds::Get(env, self);
  if (ids == nullptr) {
    VEKT_TRACE(StreamsClient, Err, "----- jni OpenProducer: the producer's Java ids are missing");
    return 0;
  }
  InitGlobalJVM(env);
  UseJavaUsers();
  RunnelConfig config;
  {
    const UtfChars id(env, clientid);
    if (id.get() != nullptr) {
      config.SetClientId(StringRef(id.get()));
    } else if (env->ExceptionCheck()) {
      env->ExceptionClear();
    }
  }
  config.SetRpcTimeoutMs(rpcTimeoutMs);
  config.SetHardMount(hardMount != JNI_FALSE);
  config.SetParallelFlushers(parallelFlushers != JNI_FALSE);
  config.SetIsIdempotentProducer(isIdempotent != JNI_FALSE);
  config.SetBufferMaxSize(bufferMaxSize);
  config.SetBufferMaxMillis(bufferMaxMillis);
  config.SetMetadataMaxAgeMillis(metadataMaxAgeMillis);
  {
    // As the consumer's open applies its own default stream.
    const UtfChars stream(env, defaultStream);
    if (stream.get() != nullptr) {
      config.SetProducerStream(StringRef(stream.get()));
    } else if (env->ExceptionCheck()) {
      env->ExceptionClear();
    }
  }
  RunnelProducer* producer = RunnelProducer::GetProducer(&config, self, env, userInfo, nullptr,
                                                         /*isChangelog=*/false);
  if (producer == nullptr) return 0;
  const jlong handle = AddJavaHandle(producer, JavaHandleKind::kProducer);
  if (handle == 0) (void)producer->Close(env);
  return handle;
}

jstring GetDefaultClusterPath(JNIEnv* env, jlong clntPtr) {
  const ProducerInUse use(clntPtr);
  if (use.get() == nullptr) {
    VEKT_TRACE(StreamsClient, Err, "----- jni GetDefaultClusterPath: null clntPtr -----");
    return nullptr;
  }
  const char* prefix = nullptr;
  uint32_t size = 0;
  stream_clusters::GetDefaultClusterPrefixInfo(&prefix, &size);
  if (size == 0) return nullptr;
  const std::string text(prefix, size);
  jstring made = env->NewStringUTF(text.c_str());
  if (made == nullptr) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    VEKT_TRACE(StreamsClient, Err, "----- jni GetDefaultClusterPath: failed create string %s",
               text.c_str());
  }
  return made;
}

constexpr const char* kResultClass = "com/vekt/fs/jni/RunnelProducerResult";

// The class of arrays of result objects, made once from an empty one; null when it cannot be.
jclass ResultArrayClass(JNIEnv* env, jclass resultClass) {
  static std::atomic<jclass> made = nullptr;  // Global, kept for the process.
  if (const jclass cls = made.load(std::memory_order_acquire)) return cls;
  const LocalRef<jobjectArray> empty(env, env->NewObjectArray(0, resultClass, nullptr));
  const LocalRef<jclass> local(env,
                               empty.get() != nullptr ? env->GetObjectClass(empty.get()) : nullptr);
  auto global =
      local.get() != nullptr ? static_cast<jclass>(env->NewGlobalRef(local.get())) : nullptr;
  if (env->ExceptionCheck()) env->ExceptionClear();
  if (global == nullptr) return nullptr;
  jclass earlier = nullptr;
  if (!made.compare_exchange_strong(earlier, global, std::memory_order_acq_rel)) {
    env->DeleteGlobalRef(global);
    return earlier;
  }
  return global;
}

// Whether the first `n` elements of `ctxs` are result objects or null: the upcalls take them in
// arrays of that class, which another object would corrupt. An array of that class vouches for
// its elements at once. Nothing is left pending.
bool HoldsResults(JNIEnv* env, jobjectArray ctxs, jsize n, jclass resultClass) {
  const jclass arrayCls = ResultArrayClass(env, resultClass);
  if (arrayCls != nullptr && env->IsInstanceOf(ctxs, arrayCls) == JNI_TRUE) return true;
  for (jsize i = 0; i < n; ++i) {
    const LocalRef<jobject> element(env, env->GetObjectArrayElement(ctxs, i));
    if (env->ExceptionCheck()) {
      env->ExceptionClear();
      return false;
    }
    if (element.get() != nullptr && env->IsInstanceOf(element.get(), resultClass) != JNI_TRUE) {
      return false;
    }
  }
  return true;
}

// `ctxs` as an array of result objects: itself when it is one, else a copy of it, as the
// declaration lets Java pass any object array. Null, with the reason traced, when an element is
// another object or the copy cannot be made.
jobjectArray AsResults(JNIEnv* env, jobjectArray ctxs) {
  if (ctxs == nullptr) return nullptr;
  const LocalRef<jclass> resultClass(env, env->FindClass(kResultClass));
  if (resultClass.get() == nullptr) {
    env->ExceptionClear();
    VEKT_TRACE(StreamsClient, Err, "----- jni Send: no class %s -----", kResultClass);
    return nullptr;
  }
  const jsize n = env->GetArrayLength(ctxs);
  if (!HoldsResults(env, ctxs, n, resultClass.get())) {
    VEKT_TRACE(StreamsClient, Err, "----- jni Send: a result object of another class -----");
    return nullptr;
  }
  const jclass arrayCls = ResultArrayClass(env, resultClass.get());
  if (arrayCls != nullptr && env->IsInstanceOf(ctxs, arrayCls) == JNI_TRUE) return ctxs;
  jobjectArray copy = env->NewObjectArray(n, resultClass.get(), nullptr);
  for (jsize i = 0; copy != nullptr && i < n; ++i) {
    const LocalRef<jobject> element(env, env->GetObjectArrayElement(ctxs, i));
    env->SetObjectArrayElement(copy, i, element.get());
  }
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return nullptr;
  }
  return copy;
}

// A zero handle completes every record at once through the short overload, as refused; with
// result objects of another class there is no upcall.
void RefuseAll(JNIEnv* env, jobject self, jobjectArray ctxs, jint numrecords) {
  constexpr const char* kWhat = "handleJniCallbacks";
  const JavaUpcallFrame frame(env, 8, kWhat);
  if (!frame.ok()) return;
  const jobjectArray results = AsResults(env, ctxs);
  if (ctxs != nullptr && results == nullptr) return;
  const LocalRef<jclass> cls(env, env->GetObjectClass(self));
  jmethodID method =
      cls.get() != nullptr
          ? env->GetMethodID(cls.get(), kWhat, "([J[Lcom/vekt/fs/jni/RunnelProducerResult;II)V")
          : nullptr;
  if (method == nullptr) {
    (void)TakeException(env, kWhat);
    VEKT_TRACE(StreamsClient, Err, "----- jni Send: the Java producer has no short %s -----",
               kWhat);
    return;
  }
  const jsize n = std::max<jint>(numrecords, 0);
  jlongArray offsets = env->NewLongArray(n);
  if (offsets == nullptr) {
    (void)TakeException(env, kWhat);
    return;
  }
  if (n > 0) {
    const std::unique_ptr<jlong[]> none(new jlong[static_cast<size_t>(n)]);
    std::fill_n(none.get(), n, -1);
    env->SetLongArrayRegion(offsets, 0, n, none.get());
  }
  env->CallVoidMethod(self, method, offsets, results, static_cast<jint>(EINVAL), jint{-1});
  (void)TakeException(env, kWhat);
}

// The pinned arrays of one pack, and whether they describe `numrecords` records: every array
// present and long enough, the used bytes within the byte array, and for each record 3 + 2h ends
// that never go back and never pass the used bytes.
struct Pack {
  Pack(JNIEnv* env, jbyteArray bytes, jint used, jintArray offsets, jintArray feedids,
       jlongArray timestamps, jintArray numheaders, jobjectArray ctxs, jint numrecords)
      : ends(env, offsets, JNI_ABORT),
        feeds(env, feedids, JNI_ABORT),
        times(env, timestamps, JNI_ABORT),
        headers(env, numheaders, JNI_ABORT) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    const auto n = static_cast<size_t>(numrecords);
    if (bytes == nullptr) {
      fault = "no record bytes";
    } else if (used < 0 || used > env->GetArrayLength(bytes)) {
      fault = "the size passes the record bytes";
    } else if (ctxs == nullptr || static_cast<size_t>(env->GetArrayLength(ctxs)) < n) {
      fault = "too few result objects";
    } else if (!feeds.ok() || feeds.size() < n || !times.ok() || times.size() < n ||
               !headers.ok() || headers.size() < n || !ends.ok()) {
      fault = "an array is missing or too short";
    } else {
      CheckEnds(used, n);
    }
  }

  void CheckEnds(jint used, size_t n) {
    uint64_t at = 0;
    jint previous = 0;
    for (size_t r = 0; r < n; ++r) {
      const uint64_t pieces = 3 + 2 * static_cast<uint64_t>(std::max<jint>(headers.data()[r], 0));
      if (at + pieces > ends.size()) {
        fault = "too few ends";
        return;
      }
      for (uint64_t i = at; i < at + pieces; ++i) {
        const jint end = ends.data()[i];
        if (end < previous || end > used) {
          fault = "an end goes back or past the size";
          return;
        }
        previous = end;
      }
      at += pieces;
    }
  }

  IntElements ends;
  IntElements feeds;
  LongElements times;
  IntElements headers;
  const char* fault = nullptr;
};

jint Send(JNIEnv* env, jobject self, jlong clntPtr, jlong producerId, jbyteArray bytes, jint used,
          jintArray offsets, jintArray feedids, jlongArray timestamps, jintArray numheaders,
          jobjectArray ctxs, jint numrecords) {
  const ProducerInUse use(clntPtr);
  RunnelProducer* const producer = use.get();
  if (producer == nullptr) {
    VEKT_TRACE(StreamsClient, Err, "----- jni Send failed: null clntPtr -----");
    RefuseAll(env, self, ctxs, numrecords);
    return EINVAL;
  }
  if (numrecords <= 0) return 0;
  const ProducerJavaIds* ids = ProducerJavaIds::Get(env, self);
  if (ids == nullptr) return EINVAL;
  Pack pack(env, bytes, used, offsets, feedids, timestamps, numheaders, ctxs, numrecords);
  if (pack.fault != nullptr) {
    VEKT_TRACE(StreamsClient, Err, "----- jni Send failed: %s, %d records -----", pack.fault,
               static_cast<int>(numrecords));
    return EINVAL;
  }
  if (!HoldsResults(env, ctxs, numrecords, ids->resultClass)) {
    VEKT_TRACE(StreamsClient, Err,
               "----- jni Send failed: a result object of another class, %d records -----",
               static_cast<int>(numrecords));
    return EINVAL;
  }
  auto* shared = new ProducerJavaData(env, ids, self, producerId, ctxs, bytes, used, numrecords);
  if (!shared->ok()) {
    VEKT_TRACE(StreamsClient, Err, "----- jni Send failed: no global references -----");
    // Nothing holds it: the count falls to 0 with the last of these.
    for (jint r = 0; r < numrecords; ++r) shared->DecRefCount(env);
    return ENOMEM;
  }

  std::unique_ptr<ProducerRecordBatch> refused;
  ProducerRecordJNI* firstRefused = nullptr;
  int failure = 0;
  size_t at = 0;
  jint previous = 0;
  const jint* ends = pack.ends.data();
  for (jint r = 0; r < numrecords; ++r) {
    const jint topicOffset = previous;
    const jint keyOffset = ends[at];
    const jint valueOffset = ends[at + 1];
    const jint valueEnd = ends[at + 2];
    at += 3;
    const jint numHeaders = pack.headers.data()[r];
    std::unique_ptr<ProducerRecordHeaderInfo[]> headers;
    if (numHeaders > 0) {
      headers = std::make_unique<ProducerRecordHeaderInfo[]>(static_cast<size_t>(numHeaders));
      jint end = valueEnd;
      for (jint h = 0; h < numHeaders; ++h, at += 2) {
        headers[h] = {end, ends[at] - end, ends[at], ends[at + 1] - ends[at]};
        end = ends[at + 1];
      }
      previous = end;
    } else {
      previous = valueEnd;
    }
    auto* record = new ProducerRecordJNI(shared, topicOffset, keyOffset - topicOffset, keyOffset,
                                         valueOffset - keyOffset, valueOffset,
                                         valueEnd - valueOffset, numHeaders, std::move(headers),
                                         pack.feeds.data()[r], pack.times.data()[r], r);
    const int err = producer->Send(record, nullptr, nullptr, /*block=*/true, env);
    if (err == 0) continue;
    VEKT_TRACE(StreamsClient, Err, "----- jni Send:  error on message %d out of %d, error %d -----",
               static_cast<int>(r), static_cast<int>(numrecords), err);
    if (refused == nullptr) {
      refused = std::make_unique<ProducerRecordBatch>(-1);
      firstRefused = record;
    }
    RecordCallbackCtx* ctx = record->cbCtx();
    *ctx = {record, nullptr, nullptr, nullptr};
    (void)refused->AddRecordToBatch(ctx);
    failure = err;
  }
  if (refused != nullptr) {
    firstRefused->DoCallbacks(nullptr, refused.get(), 1, -1, failure, env);
    if (refused->claim_.GetClaimSz() != 0) refused->claim_.pool()->ReleaseClaim(&refused->claim_);
  }
  return 0;
}

jint GetTopicInfo(JNIEnv* env, jlong clntPtr, jstring streamTopicName) {
  const ProducerInUse use(clntPtr);
  RunnelProducer* const producer = use.get();
  if (producer == nullptr) {
    VEKT_TRACE(StreamsClient, Err, "----- jni GetTopicInfo: null clntPtr -----");
    return -EINVAL;
  }
  const UtfChars name(env, streamTopicName);
  if (name.get() == nullptr) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    VEKT_TRACE(StreamsClient, Err, "GetTopicInfo, streamTopicName is null");
    return -EINVAL;
  }
  int count = 0;
  const int err = producer->GetNumPartitions(StringRef(name.get()), &count, env);
  if (err == 0) return count;
  return err > 0 ? -err : err;
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_com_vekt_fs_jni_RunnelJniProducer_OpenProducer(
    JNIEnv* env, jobject self, jstring clientid, jint rpcTimeoutMs, jboolean hardMount,
    jboolean parallelFlushersPerPartition, jboolean isIdempotent, jlong bufferMaxSize,
    jlong bufferMaxMillis, jlong metadataMaxAgeMillis, jstring producerDefaultStreamName,
    jobject userInfo) {
  return kEntry.Run([&]() -> jlong {
    return OpenProducer(env, self, clientid, rpcTimeoutMs, hardMount, parallelFlushersPerPartition,
                        isIdempotent, bufferMaxSize, bufferMaxMillis, metadataMaxAgeMillis,
                        producerDefaultStreamName, userInfo);
  });
}

JNIEXPORT jstring JNICALL
Java_com_vekt_fs_jni_RunnelJniProducer_GetDefaultClusterPath(JNIEnv* env, jobject, jlong clntPtr) {
  return kEntry.Run([&] { return GetDefaultClusterPath(env, clntPtr); });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RunnelJniProducer_Send(
    JNIEnv* env, jobject self, jlong clntPtr, jlong producerId, jbyteArray topicKeyValueHdrs,
    jint topicKeyValueHdrsSz, jintArray offsets, jintArray feedids, jlongArray jtimestamps,
    jintArray jnumheaders, jobjectArray ctxs, jint numrecords) {
  const JavaCallerFrame caller(env);
  return kEntry.Run([&] {
    return Send(env, self, clntPtr, producerId, topicKeyValueHdrs, topicKeyValueHdrsSz, offsets,
                feedids, jtimestamps, jnumheaders, ctxs, numrecords);
  });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RunnelJniProducer_Flush(JNIEnv* env, jobject,
                                                                    jlong clntPtr) {
  const JavaCallerFrame caller(env);
  return kEntry.Run([&]() -> jint {
    const ProducerInUse use(clntPtr);
    RunnelProducer* const producer = use.get();
    if (producer == nullptr) {
      VEKT_TRACE(StreamsClient, Err, "---- jni Flush: null clntPtr -----");
      return 0;
    }
    return producer->Flush(env, false);
  });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RunnelJniProducer_GetTopicInfo(
    JNIEnv* env, jobject, jlong clntPtr, jstring streamTopicName) {
  return kEntry.Run([&] { return GetTopicInfo(env, clntPtr, streamTopicName); });
}

JNIEXPORT void JNICALL Java_com_vekt_fs_jni_RunnelJniProducer_CloseProducer(JNIEnv* env, jobject,
                                                                            jlong clntPtr) {
  const JavaCallerFrame caller(env);
  kEntry.Run([&] {
    // Of closes that race, one ends the handle and wakes the sends blocked for memory; the
    // producer is closed, and freed, once the calls under way have ended.
    (void)CloseJavaHandle<RunnelProducer>(
        clntPtr, JavaHandleKind::kProducer,
        [](RunnelProducer* producer) { producer->WakeBlockedSenders(); },
        [env](RunnelProducer* producer) { (void)producer->Close(env); });
  });
}

}  // extern "C"

}  // namespace vekt::fs
