// How partition lists, topic lists and numbers cross between the Java consumer and its natives.
//
// Native results travel in a com.vekt.fs.jni.NativeData: its "long_data" (numbers) and
// "byte_data" (name bytes) are replaced, never read. A partition list is five numbers per
// partition (stream name length and offset, topic name length and offset, partition id) over the
// concatenated names. A topic list goes to the result object's SetStringArrayElements as one
// string of the concatenated names, their lengths and, for some lists, a second number per name.
// Partition lists from Java are two parallel arrays of full names and ids. Any thread.
#pragma once

#include <jni.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace vekt::fs {

class RunnelTopicFeed;

// Stores copies of the numbers and, when `bytes` is given, of the bytes. A transfer object of
// another class than NativeData gets nothing.
void setListenerNativeData(JNIEnv* env, jobject nativeData, const int64_t* numbers,
                           uint32_t numbersSz, const uint8_t* bytes, uint32_t bytesSz);

// The partitions, borrowed, in the partition-list layout.
void FeedToNativeResult(JNIEnv* env, RunnelTopicFeed* const* feeds, uint32_t n, jobject nativeData);

// Whether `result` is an object that TopicsToRunnelStringArrayWrapper can fill: not null, and of
// a class with the method.
bool TakesTopics(JNIEnv* env, jobject result);
// The topics, borrowed, to `result`'s SetStringArrayElements; `second` may be null.
void TopicsToRunnelStringArrayWrapper(JNIEnv* env, const char* const* names, const int32_t* sizes,
                                      const int32_t* second, uint32_t n, jobject result);

// Partitions that a native owns for one call.
using OwnedFeeds = std::vector<std::unique_ptr<RunnelTopicFeed>>;

// Partitions from parallel Java arrays of full names and ids, each normalized. 0, or 22 for a
// null or invalid name (traced), with the partitions made before it in `*feeds`. The caller has
// checked both arrays, and that there are at least as many names as ids.
int getFeedsFromJniData(JNIEnv* env, jobjectArray names, jintArray ids, OwnedFeeds* feeds);

// The raw pointers of `feeds`, for the consumer's calls.
std::vector<RunnelTopicFeed*> Pointers(const OwnedFeeds& feeds);

}  // namespace vekt::fs
