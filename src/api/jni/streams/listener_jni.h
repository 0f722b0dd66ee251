// What the consumer's natives share. A handle is one of the process's Java handles
// (java_handles.h), which only an open consumer answers to: any other value is refused as 0 is,
// and each native holds the consumer for its call, so that a close meanwhile waits for it. Every
// native returns 0, 22 for an argument it refuses (with one ERROR line), or the consumer's
// code. Arrays that Java passes are checked, after the handle, before anything is made or pinned.
// Upcalls made on the calling thread (rebalances, synchronous commits) reach the caller as
// java_upcall.h says.
#pragma once

#include <jni.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "api/common/entry.h"
#include "api/jni/java_handles.h"
#include "api/jni/streams/native_data.h"
#include "stream/consumer/listener.h"
#include "trace/trace.h"

namespace vekt::fs::listener_jni {

inline constexpr Entry kEntry = {Module::StreamsListener, Convention::kErrorNumber};

// The consumer of an open handle for one native's call, or null.
class ListenerInUse : public JavaHandleUse<ListenerImpl> {
 public:
  explicit ListenerInUse(jlong handle) : JavaHandleUse(handle, JavaHandleKind::kListener) {}
};

inline int Refuse(const char* line) {
  VEKT_TRACE(StreamsListener, Err, "%s", line);
  return EINVAL;
}

inline constexpr const char* kBadHandle = "Listener pointer is invalid";

inline void Clear(JNIEnv* env) {
  if (env->ExceptionCheck()) env->ExceptionClear();
}

// Whether a Java array is present and holds at least `n` elements.
inline bool Holds(JNIEnv* env, jarray array, size_t n) {
  return array != nullptr && static_cast<size_t>(env->GetArrayLength(array)) >= n;
}

// The partitions of two parallel arrays; 22, traced, when either is missing or too short.
inline int Partitions(JNIEnv* env, jobjectArray names, jintArray ids, const char* failure,
                      OwnedFeeds* feeds) {
  if (ids == nullptr) return Refuse("Feeds array is invalid");
  if (!Holds(env, names, static_cast<size_t>(env->GetArrayLength(ids)))) {
    return Refuse("StreamTopicNames array is invalid");
  }
  if (const int err = getFeedsFromJniData(env, names, ids, feeds)) {
    VEKT_TRACE(StreamsListener, Err, "%s", failure);
    return err;
  }
  return 0;
}

}  // namespace vekt::fs::listener_jni
