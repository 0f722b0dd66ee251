/*
 * Packs native partition and topic lists into JNI arrays for Java, and turns Java's parallel name
 * and id arrays back into feeds. Outbound partitions are flattened into numbers and bytes, then
 * stored in the fields of a transfer object; topics go out through one method call on the result
 * object. Field and method ids come from two file-wide caches, and a null answer from a cache ends
 * the call with nothing delivered. JNI exceptions are cleared here, so a failed allocation shows
 * to Java as a missing result, not as a throwable.
 */
#include "api/jni/streams/native_data.h"

#include <string>

#include "api/jni/jni_holders.h"
#include "api/jni/runtime/id_cache.h"
#include "stream/topics/topic_feed.h"
#include "stream/topics/topic_names.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

struct RunnelNativeDataFieldsInfo {
  jfieldID FID_NATIVEDATAlongData;
  jfieldID FID_NATIVEDATAbyteData;

  explicit RunnelNativeDataFieldsInfo(IdLookup& l)
      : FID_NATIVEDATAlongData(
            l.Field("long_data", "[J", "NativeData: Unable to obtain the long_data field")),
        FID_NATIVEDATAbyteData(
            l.Field("byte_data", "[B", "NativeData: Unable to obtain the byte_data field")) {}
};

// The signature takes the joined names, two int arrays and a count, and returns void; the argument
// order in TopicsToRunnelStringArrayWrapper must match it.
struct StringArrayIds {
  jmethodID jniSetStringArrayMethod;

  explicit StringArrayIds(IdLookup& l)
      : jniSetStringArrayMethod(l.Method("SetStringArrayElements", "(Ljava/lang/String;[I[II)V",
                                         "Unable to obtain the SetStringArrayElements method")) {}
};

IdCache<RunnelNativeDataFieldsInfo> g_nativeData;
IdCache<StringArrayIds> g_stringArray;

// Most JNI functions must not be called while an exception is pending, so this runs after a
// failure and before the next JNI call.
void Clear(JNIEnv* env) {
  if (env->ExceptionCheck()) env->ExceptionClear();
}

// Returns a new local reference that the caller must release, or null with the exception already
// cleared. For n of 0 it gives an empty array and never reads values.
jintArray IntArray(JNIEnv* env, const int32_t* values, uint32_t n) {
  jintArray array = env->NewIntArray(static_cast<jsize>(n));
  if (array == nullptr) {
    Clear(env);
    return nullptr;
  }
  if (n > 0) env->SetIntArrayRegion(array, 0, static_cast<jsize>(n), values);
  return array;
}

}  // namespace

void setListenerNativeData(JNIEnv* env, jobject nativeData, const int64_t* numbers,
                           uint32_t numbersSz, const uint8_t* bytes, uint32_t bytesSz) {
  const RunnelNativeDataFieldsInfo* ids = g_nativeData.Get(env, nativeData);
  if (ids == nullptr) return;
  // Null bytes leave the byte_data field as it was, while long_data is replaced in either case.
  if (bytes != nullptr) {
    const LocalRef<jbyteArray> array(env, NewByteArray(env, {bytes, bytesSz}));
    if (array.get() == nullptr) {
      Clear(env);
      return;
    }
    env->SetObjectField(nativeData, ids->FID_NATIVEDATAbyteData, array.get());
  }
  const LocalRef<jlongArray> longs(env, env->NewLongArray(static_cast<jsize>(numbersSz)));
  if (longs.get() == nullptr) {
    Clear(env);
    return;
  }
  // An empty vector may hand over a null pointer, so nothing is copied for a count of 0 and Java
  // gets an empty array.
  if (numbersSz > 0) {
    env->SetLongArrayRegion(longs.get(), 0, static_cast<jsize>(numbersSz),
                            reinterpret_cast<const jlong*>(numbers));
  }
  env->SetObjectField(nativeData, ids->FID_NATIVEDATAlongData, longs.get());
}

// Each offset is the size of the joined bytes just before its name is appended, so the order of
// these steps matters. For "/s" with "t", id 0, then "/s" with "u", id 1, the bytes are "/st/su"
// and the numbers 2,0,1,2,0 and 2,3,1,5,1.
void FeedToNativeResult(JNIEnv* env, RunnelTopicFeed* const* feeds, uint32_t n,
                        jobject nativeData) {
  // On the heap: a server's partition count can pass what a Java thread's stack holds.
  std::vector<int64_t> numbers(5 * static_cast<size_t>(n));
  std::string bytes;
  for (uint32_t i = 0; i < n; ++i) {
    const StringRef stream = feeds[i]->streamName();
    const StringRef topic = feeds[i]->topicName();
    int64_t* at = &numbers[5 * static_cast<size_t>(i)];
    at[0] = static_cast<int64_t>(stream.size());
    at[1] = static_cast<int64_t>(bytes.size());
    bytes.append(stream.data(), stream.size());
    at[2] = static_cast<int64_t>(topic.size());
    at[3] = static_cast<int64_t>(bytes.size());
    bytes.append(topic.data(), topic.size());
    at[4] = feeds[i]->topicFeedID();
  }
  setListenerNativeData(env, nativeData, numbers.data(), static_cast<uint32_t>(numbers.size()),
                        reinterpret_cast<const uint8_t*>(bytes.data()),
                        static_cast<uint32_t>(bytes.size()));
}

bool TakesTopics(JNIEnv* env, jobject result) { return g_stringArray.Get(env, result) != nullptr; }

void TopicsToRunnelStringArrayWrapper(JNIEnv* env, const char* const* names, const int32_t* sizes,
                                      const int32_t* second, uint32_t n, jobject result) {
  const StringArrayIds* ids = g_stringArray.Get(env, result);
  if (ids == nullptr) return;
  std::string joined;
  // Lengths come from sizes, so the names need no terminator.
  for (uint32_t i = 0; i < n; ++i) joined.append(names[i], static_cast<size_t>(sizes[i]));
  const LocalRef<jstring> text(env, env->NewStringUTF(joined.c_str()));
  // A failed string leaves an exception pending, so no further array is made after it. The failure
  // carries on as a null lengths, which the one test below catches.
  const LocalRef<jintArray> lengths(env, text.get() != nullptr ? IntArray(env, sizes, n) : nullptr);
  const LocalRef<jintArray> others(
      env, second != nullptr && lengths.get() != nullptr ? IntArray(env, second, n) : nullptr);
  if (lengths.get() == nullptr || (second != nullptr && others.get() == nullptr)) {
    Clear(env);
    return;
  }
  env->CallVoidMethod(result, ids->jniSetStringArrayMethod, text.get(), lengths.get(), others.get(),
                      static_cast<jint>(n));
  // An exception thrown by the Java method is dropped here, and the caller is not told.
  Clear(env);
}

int getFeedsFromJniData(JNIEnv* env, jobjectArray names, jintArray ids, OwnedFeeds* feeds) {
  feeds->clear();
  // The ids are only read, so JNI_ABORT releases them without copying back.
  const IntElements pinned(env, ids, JNI_ABORT);
  Clear(env);
  // The id count drives the loop, so surplus names are ignored.
  const size_t n = pinned.size();
  feeds->reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const LocalRef<jstring> name(
        env, static_cast<jstring>(env->GetObjectArrayElement(names, static_cast<jsize>(i))));
    // A failed element read leaves a null name, which the chars test below turns into EINVAL.
    Clear(env);
    const UtfChars chars(env, name.get());
    Clear(env);
    if (chars.get() == nullptr) {
      VEKT_TRACE(StreamsListener, Err, "getFeedFromJniData failed:  null streamTopicName");
      return EINVAL;
    }
    const StringRef full(chars.get());
    uint32_t streamSz = 0;
    uint32_t topicSz = 0;
    if (CheckFullPathIsValid(full, &streamSz, &topicSz) != 0) {
      VEKT_TRACE(StreamsListener, Err, "Creating RunnelTopicFeed for %s failed with %d",
                 Printable(full.view()), EINVAL);
      return EINVAL;
    }
    // The name's characters last only for this pass of the loop, hence copyMem, as the feed
    // outlives them in the caller's list.
    auto feed = std::make_unique<RunnelTopicFeed>(full, streamSz, topicSz, pinned.data()[i],
                                                  /*copyMem=*/true, /*cacheSendBuffer=*/false);
    feed->Normalize();
    feeds->push_back(std::move(feed));
  }
  return 0;
}

// Keeps the order of feeds. The pointers are borrowed and hold only while feeds keeps its
// elements.
std::vector<RunnelTopicFeed*> Pointers(const OwnedFeeds& feeds) {
  std::vector<RunnelTopicFeed*> out;
  out.reserve(feeds.size());
  for (const auto& feed : feeds) out.push_back(feed.get());
  return out;
}

}  // namespace vekt::fs
