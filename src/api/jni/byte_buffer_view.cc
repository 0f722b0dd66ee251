/*
 * Turns a Java ByteBuffer into a pointer and length that native code can use, through JNI calls
 * whose method ids come from the shared class cache. ReadRecord and ReadWhole choose a range and,
 * except for a heap buffer read whole, pass it to Read, which checks it and sets the view. The
 * view points either into the direct buffer's own memory or into copy_, so a later read on the
 * same object replaces what an earlier one gave. Java exceptions raised by the buffer's methods
 * are cleared and become EINVAL.
 */
#include "api/jni/byte_buffer_view.h"

#include <cerrno>

#include "api/jni/jni_holders.h"
#include "api/jni/runtime/class_cache.h"
#include "trace/trace.h"

namespace vekt::fs {

int ByteBufferView::Read(JNIEnv* env, jobject buffer, int64_t from, int64_t to) {
  // Emptied before any check, so a refused read leaves no bytes of an earlier one in view.
  data_ = "";
  size_ = 0;
  const JavaClasses& classes = Classes();
  const jmethodID isDirect = classes.bytebufferIsDirectMethod.load();
  const jmethodID array = classes.bytebufferArrayMethod.load();
  const jmethodID arrayOffset = classes.bytebufferArrayOffsetMethod.load();
  // JNI must not be called with a null method id, so a missing one is refused before the first
  // call.
  if (buffer == nullptr || isDirect == nullptr || array == nullptr || arrayOffset == nullptr ||
      from < 0 || to < from) {
    return EINVAL;
  }
  direct_ = env->CallBooleanMethod(buffer, isDirect) == JNI_TRUE;
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return EINVAL;
  }
  if (direct_) {
    const auto* address = static_cast<const char*>(env->GetDirectBufferAddress(buffer));
    // JNI answers -1 when it can't tell the capacity.
    const jlong capacity = env->GetDirectBufferCapacity(buffer);
    if (address == nullptr || capacity < 0 || to > capacity) {
      VEKT_TRACE(JniCommon, Err, "A direct buffer at %p of capacity %lld read to %lld",
                 static_cast<const void*>(address), static_cast<long long>(capacity),
                 static_cast<long long>(to));
      return EINVAL;
    }
    data_ = address + from;
    size_ = static_cast<size_t>(to - from);
    return 0;
  }
  const LocalRef<jbyteArray> backing(env,
                                     static_cast<jbyteArray>(env->CallObjectMethod(buffer, array)));
  // A read-only heap buffer lends no array.
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return EINVAL;
  }
  // Without a backing array the offset isn't asked for; the null is refused below.
  const jint offset = backing.get() != nullptr ? env->CallIntMethod(buffer, arrayOffset) : 0;
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return EINVAL;
  }
  // Positions count from the buffer's start, not the array's: with offset 16, reading [4, 10)
  // copies array bytes 20 to 25 and needs a length of at least 26.
  if (backing.get() == nullptr || offset < 0 ||
      offset + to > int64_t{env->GetArrayLength(backing.get())}) {
    VEKT_TRACE(JniCommon, Err, "A heap buffer read to %lld past its backing array",
               static_cast<long long>(to));
    return EINVAL;
  }
  copy_.resize(static_cast<size_t>(to - from));
  env->GetByteArrayRegion(backing.get(), static_cast<jsize>(offset + from),
                          static_cast<jsize>(to - from), reinterpret_cast<jbyte*>(copy_.data()));
  data_ = copy_.data();
  size_ = copy_.size();
  return 0;
}

int ByteBufferView::ReadRecord(JNIEnv* env, jobject buffer) {
  const JavaClasses& classes = Classes();
  const jmethodID isDirect = classes.bytebufferIsDirectMethod.load();
  const jmethodID position = classes.bytebufferPositionMethod.load();
  const jmethodID limit = classes.bytebufferLimitMethod.load();
  if (buffer == nullptr || isDirect == nullptr || position == nullptr || limit == nullptr) {
    return EINVAL;
  }
  const bool direct = env->CallBooleanMethod(buffer, isDirect) == JNI_TRUE;
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return EINVAL;
  }
  jlong from = 0;
  jlong to = 0;
  if (direct) {
    // A direct buffer's position and limit are ignored here.
    to = env->GetDirectBufferCapacity(buffer);
  } else {
    from = env->CallIntMethod(buffer, position);
    // The limit is asked for only if the position call left no exception pending.
    if (!env->ExceptionCheck()) to = env->CallIntMethod(buffer, limit);
    if (env->ExceptionCheck()) {
      env->ExceptionClear();
      return EINVAL;
    }
  }
  // Only heap buffers are refused when empty; a direct one of capacity 0 goes on to Read, which
  // accepts an empty range.
  if (!direct && to <= from) return EINVAL;
  return Read(env, buffer, from, to);
}

int ByteBufferView::ReadWhole(JNIEnv* env, jobject buffer) {
  const JavaClasses& classes = Classes();
  const jmethodID isDirect = classes.bytebufferIsDirectMethod.load();
  const jmethodID array = classes.bytebufferArrayMethod.load();
  if (buffer == nullptr || isDirect == nullptr || array == nullptr) return EINVAL;
  const bool direct = env->CallBooleanMethod(buffer, isDirect) == JNI_TRUE;
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return EINVAL;
  }
  // A capacity of -1 makes the end lower than the start, which Read refuses.
  if (direct) return Read(env, buffer, 0, env->GetDirectBufferCapacity(buffer));
  const LocalRef<jbyteArray> backing(env,
                                     static_cast<jbyteArray>(env->CallObjectMethod(buffer, array)));
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return EINVAL;
  }
  if (backing.get() == nullptr) return EINVAL;
  direct_ = false;
  // The array offset plays no part: a slice at offset 16 of a 64-byte array still yields all 64
  // bytes.
  copy_.resize(static_cast<size_t>(env->GetArrayLength(backing.get())));
  env->GetByteArrayRegion(backing.get(), 0, static_cast<jsize>(copy_.size()),
                          reinterpret_cast<jbyte*>(copy_.data()));
  data_ = copy_.data();
  size_ = copy_.size();
  return 0;
}

}  // namespace vekt::fs
