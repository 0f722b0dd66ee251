// The natives of com.vekt.fs.jni.RunnelJniListener on a consumer's positions: commits (of
// partitions and of every position, with a Java completion callback), seeks, positions and
// committed offsets, a topic's partition count, and the end offsets and offsets for times of
// partitions.
#include <jni.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/common/entry.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/id_cache.h"
#include "api/jni/streams/commit_callback_jni.h"
#include "api/jni/streams/java_users.h"
#include "api/jni/streams/join_callback_jni.h"
#include "api/jni/streams/listener_jni.h"
#include "api/jni/streams/native_data.h"
#include "api/jni/streams/rebalance_callback_jni.h"
#include "api/jni/streams/topic_watch_jni.h"
#include "cluster/settings/java_upcall.h"
#include "cluster/settings/java_vm.h"
#include "proto/runnelserver.pb.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/listener.h"
#include "stream/consumer/results/result_set.h"
#include "stream/topics/end_offsets.h"
#include "stream/topics/offsets_for_times.h"
#include "stream/topics/topic_feed.h"
#include "stream/topics/topic_names.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

using listener_jni::Clear;
using listener_jni::Holds;
using listener_jni::kBadHandle;
using listener_jni::kEntry;
using listener_jni::ListenerInUse;
using listener_jni::Partitions;
using listener_jni::Refuse;

// Works on native copies, because a queued commit outlives this call. All checks that can fail run
// first, while local holders still own everything, so an early return frees it all and never
// reaches the callback. Ownership of the partitions then leaves `feeds`, and it ends either with
// the adapter or with the delete loop at the bottom.
jint Commit(JNIEnv* env, jlong clntPtr, jobjectArray streamTopicNames, jintArray feedIds,
            jlongArray offsets, jobjectArray jniMetadatas, jboolean sync, jobject callback) {
  const ListenerInUse use(clntPtr);
  ListenerImpl* const consumer = use.get();
  if (consumer == nullptr) return Refuse(kBadHandle);
  // A null id array counts as zero partitions; the other arrays are then measured against 0.
  const size_t n = feedIds != nullptr ? static_cast<size_t>(env->GetArrayLength(feedIds)) : 0;
  // Both lengths are checked against n before anything is read: GetLongArrayRegion and
  // GetObjectArrayElement below index up to n - 1 and would raise a Java exception on a shorter
  // array.
  if (!Holds(env, offsets, n)) return Refuse("Offsets array is invalid");
  if (!Holds(env, jniMetadatas, n)) return Refuse("Metadata array is invalid");
  OwnedFeeds feeds;
  if (const int err =
          Partitions(env, streamTopicNames, feedIds, "Error readin Java data", &feeds)) {
    return err;
  }
  // Copies that live until the commit completes, which for a queued commit is after this native
  // has returned; a null metadata element is no metadata.
  auto copiedOffsets = std::make_unique<int64_t[]>(n);
  env->GetLongArrayRegion(offsets, 0, static_cast<jsize>(n),
                          reinterpret_cast<jlong*>(copiedOffsets.get()));
  // A cursor past a partition's end would make the group's next reader skip what is written
  // before the partition reaches it: refused, as from C, before anything is queued or called back.
  if (const int err = consumer->CheckCursorsWithinEnds(Pointers(feeds).data(), copiedOffsets.get(),
                                                       static_cast<uint32_t>(n))) {
    // The partitions are still owned by `feeds` and the offsets by their unique_ptr here, so
    // nothing needs to be undone.
    return err;
  }
  // The strings sit in a heap array, so moving `texts` into the adapter moves only the pointer.
  // Each string keeps the address its StringRef was made from, which a move of the strings
  // themselves would not guarantee.
  auto texts = std::make_unique<std::string[]>(n);
  auto metadatas = std::make_unique<StringRef[]>(n);
  for (size_t i = 0; i < n; ++i) {
    const LocalRef<jstring> text(
        env, static_cast<jstring>(env->GetObjectArrayElement(jniMetadatas, static_cast<jsize>(i))));
    // A pending Java exception must not be carried into the next JNI call, so it is cleared after
    // each step of the loop.
    Clear(env);
    const UtfChars chars(env, text.get());
    Clear(env);
    // This also covers a string whose characters could not be obtained: that partition is
    // committed with a default StringRef, and the others are unaffected.
    if (chars.get() == nullptr) continue;
    // Copied because `chars` lasts only for this iteration, while the commit may read the text
    // much later.
    texts[i] = chars.get();
    metadatas[i] = StringRef(texts[i]);
  }
  auto feedArray = std::make_unique<RunnelTopicFeed*[]>(n);
  // From here `feeds` holds only nulls and its destructor frees no partition. A return added
  // between this loop and the branches below would leak all n of them.
  for (size_t i = 0; i < n; ++i) feedArray[i] = feeds[i].release();
  const bool synchronous = sync != JNI_FALSE;
  int err = 0;
  // Only a synchronous commit without a callback skips the adapter. An asynchronous one with a
  // null callback still gets one, since something has to keep the arrays alive until completion.
  if (callback != nullptr || !synchronous) {
    // The consumer completes and deletes it, whatever becomes of the commit.
    auto* adapter = new ListenerCommitCallbackJNI(env, callback, feedArray.get(),
                                                  copiedOffsets.get(), std::move(texts),
                                                  metadatas.get(), static_cast<uint32_t>(n), true);
    // The adapter was built from get(), so it already knows these addresses. The unique_ptrs must
    // let go before CommitFeeds runs: the commit may complete inside that call, and the arrays
    // would otherwise be freed a second time when this function returns.
    RunnelTopicFeed** const p = feedArray.release();
    const int64_t* const o = copiedOffsets.release();
    const StringRef* const m = metadatas.release();
    // Neither p, o, m nor the adapter may be touched after this call, as completion may already
    // have disposed of them.
    err = consumer->CommitFeeds(env, p, o, m, static_cast<uint32_t>(n), synchronous, adapter);
  } else {
    // Nothing outlives this call, so the three arrays stay with their unique_ptrs.
    err = consumer->CommitFeeds(env, feedArray.get(), copiedOffsets.get(), metadatas.get(),
                                static_cast<uint32_t>(n), true, nullptr);
    // The partitions were released from `feeds` above and no adapter took them, so they are
    // deleted by hand, whether or not the commit succeeded.
    for (size_t i = 0; i < n; ++i) delete feedArray[i];
  }
  if (err != 0) {
    VEKT_TRACE(StreamsListener, Err, "Commit failed with err:%lld", static_cast<long long>(err));
  }
  return err;
}

// No partitions are named, so the adapter carries null arrays and a count of 0. Unlike in Commit,
// a null callback means no adapter even when asynchronous, because there are no copied arrays to
// keep alive.
jint CommitAll(JNIEnv* env, jlong clntPtr, jboolean sync, jobject callback) {
  const ListenerInUse use(clntPtr);
  ListenerImpl* const consumer = use.get();
  if (consumer == nullptr) return Refuse(kBadHandle);
  ListenerCommitCallback* adapter =
      callback != nullptr ? new ListenerCommitCallbackJNI(env, callback, nullptr, nullptr, nullptr,
                                                          nullptr, 0, true)
                          : nullptr;
  return consumer->CommitAll(env, sync != JNI_FALSE, adapter);
}

// Moves the consumer to one offset per partition, with offsets[i] belonging to the partition built
// from names[i] and ids[i]. The partitions are only lent to the consumer and are freed on return.
jint Seek(JNIEnv* env, jlong clntPtr, jobjectArray names, jintArray ids, jlongArray offsets) {
  const ListenerInUse use(clntPtr);
  ListenerImpl* const consumer = use.get();
  if (consumer == nullptr) return Refuse(kBadHandle);
  const size_t n = ids != nullptr ? static_cast<size_t>(env->GetArrayLength(ids)) : 0;
  if (!Holds(env, offsets, n)) return Refuse("Offsets array is invalid");
  OwnedFeeds feeds;
  if (const int err = Partitions(env, names, ids, "Error readin Java data", &feeds)) return err;
  // The end marker is resolved in this copy, which Java never sees.
  LongElements pinned(env, offsets, JNI_ABORT);
  // Obtaining the elements can fail with a Java exception; it is cleared here and reported as
  // ENOMEM instead, so Java sees a code and not a throw.
  Clear(env);
  if (!pinned.ok()) return ENOMEM;
  // Bare pointers into `feeds`, which keeps ownership and must outlive the Seek call.
  const std::vector<RunnelTopicFeed*> p = Pointers(feeds);
  const int err =
      consumer->Seek(p.data(), reinterpret_cast<int64_t*>(pinned.data()), static_cast<uint32_t>(n));
  if (err != 0)
    VEKT_TRACE(StreamsListener, Err, "Seek failed with err:%lld", static_cast<long long>(err));
  return err;
}

// The one partition that a query names, or 22 (traced with `what`).
int OnePartition(JNIEnv* env, jstring streamTopicName, jint feedId, const char* what,
                 std::unique_ptr<RunnelTopicFeed>* feed) {
  const UtfChars chars(env, streamTopicName);
  Clear(env);
  // Reached for a null Java string and also when its characters could not be obtained.
  if (chars.get() == nullptr) {
    VEKT_TRACE(StreamsListener, Err, "%s failed, streamTopicName is null", what);
    return EINVAL;
  }
  const StringRef full(chars.get());
  uint32_t streamSz = 0;
  uint32_t topicSz = 0;
  // Besides validating, this fills in the stream and topic lengths that the RunnelTopicFeed
  // constructor needs to split the full path, so it has to come first.
  if (CheckFullPathIsValid(full, &streamSz, &topicSz) != 0) {
    VEKT_TRACE(StreamsListener, Err, "QueryCursor failed, invalid topic name, err %lld",
               static_cast<long long>(EINVAL));
    return EINVAL;
  }
  *feed = std::make_unique<RunnelTopicFeed>(full, streamSz, topicSz, feedId, true, false);
  (*feed)->Normalize();
  // `*feed` is set only on this path; after an error the caller's pointer is still null.
  return 0;
}

// The signature takes the String first and the long second, the reverse of the parameters of
// setOffsetAndMetaDataResult, so the order in CallVoidMethod matters.
struct OffsetAndMetadataIds {
  jmethodID setOffsetAndMetadata;
  explicit OffsetAndMetadataIds(IdLookup& l)
      : setOffsetAndMetadata(l.Method("SetOffsetAndMetadata", "(Ljava/lang/String;J)V",
                                      "Unable to obtain the SetOffsetAndMetadata method")) {}
};

// Shared by all calls, so the method is not looked up for every query.
IdCache<OffsetAndMetadataIds> g_offsetAndMetadata;

void setOffsetAndMetaDataResult(JNIEnv* env, int64_t offset, StringRef metadata, jobject result) {
  const OffsetAndMetadataIds* ids = g_offsetAndMetadata.Get(env, result);
  if (ids == nullptr) return;
  // NewStringUTF reads up to a terminating zero, which a view does not promise, so the text is
  // copied into a std::string first.
  const std::string text(metadata.view());
  // Empty metadata reaches Java as null, not as "". A failed NewStringUTF also gives null, and the
  // offset is still delivered.
  const LocalRef<jstring> jtext(env, metadata.empty() ? nullptr : env->NewStringUTF(text.c_str()));
  Clear(env);
  env->CallVoidMethod(result, ids->setOffsetAndMetadata, jtext.get(), static_cast<jlong>(offset));
  // An exception thrown by the Java setter is dropped here, and QueryCursor still returns 0.
  Clear(env);
}

jint QueryCursor(JNIEnv* env, jlong clntPtr, jstring streamTopicName, jint feedId, jobject result) {
  const ListenerInUse use(clntPtr);
  ListenerImpl* const consumer = use.get();
  if (consumer == nullptr) return Refuse(kBadHandle);
  // Checked before the consumer is asked, so an unusable result object costs no query.
  if (g_offsetAndMetadata.Get(env, result) == nullptr)
    return Refuse("QueryCursor result is invalid");
  std::unique_ptr<RunnelTopicFeed> feed;
  if (const int err = OnePartition(env, streamTopicName, feedId, "QueryCursor", &feed)) return err;
  int64_t offset = 0;
  StringRef metadata;
  const int err = consumer->QueryCommitted(feed.get(), &offset, &metadata);
  if (err == 0) {
    setOffsetAndMetaDataResult(env, offset, metadata, result);
  } else {
    VEKT_TRACE(StreamsListener, Debug, "QueryCursor failed, err%lld", static_cast<long long>(err));
  }
  // Runs after success and failure alike, and only once the text has been copied into a Java
  // string.
  metadata.ReleaseMem();
  return err;
}

jint QueryPosition(JNIEnv* env, jlong clntPtr, jstring streamTopicName, jint feedId,
                   jobject nativeresult) {
  const ListenerInUse use(clntPtr);
  ListenerImpl* const consumer = use.get();
  if (consumer == nullptr) return Refuse(kBadHandle);
  if (nativeresult == nullptr) return Refuse("QueryPosition result is invalid");
  std::unique_ptr<RunnelTopicFeed> feed;
  if (const int err = OnePartition(env, streamTopicName, feedId, "QueryPosition", &feed)) {
    return err;
  }
  int64_t offset = 0;
  const int err = consumer->QueryPosition(feed.get(), &offset);
  if (err == 0) {
    // One offset and no second array: the answer is a single number. On failure the result object
    // is left untouched.
    setListenerNativeData(env, nativeresult, &offset, 1, nullptr, 0);
  } else {
    VEKT_TRACE(StreamsListener, Debug, "QueryPosition failed, err %lld",
               static_cast<long long>(err));
  }
  return err;
}

// Returns the partition count itself, so errors have to be negative: a plain EINVAL would read as
// 22 partitions. That is why Refuse is not used here as in the other natives.
jint GetTopicInfo(JNIEnv* env, jlong clntPtr, jstring streamTopicName) {
  const ListenerInUse use(clntPtr);
  ListenerImpl* const consumer = use.get();
  if (consumer == nullptr) {
    VEKT_TRACE(StreamsListener, Err, "Client cannot be null");
    return -EINVAL;
  }
  const UtfChars name(env, streamTopicName);
  Clear(env);
  if (name.get() == nullptr) {
    VEKT_TRACE(StreamsListener, Err, "GetTopicInfo, streamTopicName is null");
    return -EINVAL;
  }
  return consumer->FeedCount(StringRef(name.get()));
}

// The offsets natives: partitions from the two arrays, answers into `out`, written back whatever
// the code.
template <typename Ask>
jint Offsets(JNIEnv* env, jlong clntPtr, jobjectArray names, jintArray ids,
             std::initializer_list<jlongArray> outputs, Ask ask) {
  const ListenerInUse use(clntPtr);
  ListenerImpl* const consumer = use.get();
  if (consumer == nullptr) return Refuse(kBadHandle);
  const size_t n = ids != nullptr ? static_cast<size_t>(env->GetArrayLength(ids)) : 0;
  // Checked before `ask` runs, so the callers may index each array up to n - 1. OffsetsForTimes
  // passes its input `times` in this list too, for the same length check.
  for (jlongArray out : outputs) {
    if (!Holds(env, out, n)) return Refuse("Offsets array is invalid");
  }
  OwnedFeeds feeds;
  if (const int err = Partitions(env, names, ids, "Error reading java data", &feeds)) return err;
  std::vector<RunnelTopicFeed*> p = Pointers(feeds);
  // `use` and `feeds` live until `ask` has returned, so the lambdas may use the consumer and the
  // pointers freely but must not keep them.
  return ask(*consumer, p);
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RunnelJniListener_Commit(
    JNIEnv* env, jobject, jlong clntPtr, jobjectArray streamTopicNames, jintArray feedIds,
    jlongArray offsets, jobjectArray jniMetadatas, jboolean sync, jobject callback) {
  // Only the two natives that take a Java callback set up this frame. It is built before
  // kEntry.Run and so outlasts everything done inside it.
  const JavaCallerFrame caller(env);
  return kEntry.Run([&] {
    return Commit(env, clntPtr, streamTopicNames, feedIds, offsets, jniMetadatas, sync, callback);
  });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RunnelJniListener_CommitAll(JNIEnv* env, jobject,
                                                                        jlong clntPtr,
                                                                        jboolean sync,
                                                                        jobject callback) {
  const JavaCallerFrame caller(env);
  return kEntry.Run([&] { return CommitAll(env, clntPtr, sync, callback); });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RunnelJniListener_Seek(JNIEnv* env, jobject,
                                                                   jlong clntPtr,
                                                                   jobjectArray streamTopicNames,
                                                                   jintArray feedIds,
                                                                   jlongArray offsets) {
  return kEntry.Run([&] { return Seek(env, clntPtr, streamTopicNames, feedIds, offsets); });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RunnelJniListener_QueryCursor(
    JNIEnv* env, jobject, jlong clntPtr, jstring streamTopicName, jint feedId, jobject result) {
  return kEntry.Run([&] { return QueryCursor(env, clntPtr, streamTopicName, feedId, result); });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RunnelJniListener_QueryPosition(JNIEnv* env, jobject,
                                                                            jlong clntPtr,
                                                                            jstring streamTopicName,
                                                                            jint feedId,
                                                                            jobject nativeresult) {
  return kEntry.Run(
      [&] { return QueryPosition(env, clntPtr, streamTopicName, feedId, nativeresult); });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RunnelJniListener_GetTopicInfo(
    JNIEnv* env, jobject, jlong clntPtr, jstring streamTopicName) {
  return kEntry.Run([&]() -> jint { return GetTopicInfo(env, clntPtr, streamTopicName); });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RunnelJniListener_EndOffsets(
    JNIEnv* env, jobject, jlong clntPtr, jobjectArray streamTopicNames, jintArray feedIds,
    jlongArray outOffsets, jint timeoutMs) {
  return kEntry.Run([&] {
    return Offsets(env, clntPtr, streamTopicNames, feedIds, {outOffsets},
                   [&](ListenerImpl& consumer, std::vector<RunnelTopicFeed*>& feeds) -> jint {
                     // Opened inside the lambda, so the length is already checked and the elements
                     // are given back to Java before the native returns.
                     LongElements out(env, outOffsets);
                     Clear(env);
                     if (!out.ok()) return ENOMEM;
                     return EndOffsetsSync(consumer, feeds.data(),
                                           static_cast<uint32_t>(feeds.size()),
                                           reinterpret_cast<int64_t*>(out.data()), timeoutMs);
                   });
  });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RunnelJniListener_OffsetsForTimes(
    JNIEnv* env, jobject, jlong clntPtr, jobjectArray streamTopicNames, jintArray feedIds,
    jint timeoutMs, jlongArray times, jlongArray outOffsets, jlongArray outTimes) {
  return kEntry.Run([&] {
    return Offsets(env, clntPtr, streamTopicNames, feedIds, {times, outOffsets, outTimes},
                   [&](ListenerImpl& consumer, std::vector<RunnelTopicFeed*>& feeds) -> jint {
                     LongElements at(env, times);
                     LongElements out(env, outOffsets);
                     LongElements found(env, outTimes);
                     Clear(env);
                     // The query needs all three arrays, so one that could not be obtained stops
                     // it before the consumer is asked.
                     if (!at.ok() || !out.ok() || !found.ok()) return ENOMEM;
                     // One code per partition, needed by the call but not passed to Java, which
                     // gets only the overall result.
                     std::vector<int> errors(feeds.size());
                     return OffsetsForTimes(
                         consumer, feeds.data(), static_cast<uint32_t>(feeds.size()), timeoutMs,
                         reinterpret_cast<const int64_t*>(at.data()),
                         reinterpret_cast<int64_t*>(out.data()),
                         reinterpret_cast<int64_t*>(found.data()), errors.data());
                   });
  });
}

}  // extern "C"

}  // namespace vekt::fs
