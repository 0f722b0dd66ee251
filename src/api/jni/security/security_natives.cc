#include "api/jni/security/security_natives.h"

#include <atomic>

#include "trace/trace.h"

namespace vekt::fs {
namespace {

constinit std::atomic<jmethodID> mutableIntSetValueMid = nullptr;

}  // namespace

int SetMutableInt(JNIEnv* env, jobject errobj, int value) {
  if (errobj == nullptr) return 0;
  jmethodID setValue = mutableIntSetValueMid.load(std::memory_order_acquire);
  if (setValue == nullptr) {
    const jclass cls = env->GetObjectClass(errobj);
    setValue = cls != nullptr ? env->GetMethodID(cls, "SetValue", "(I)V") : nullptr;
    if (cls != nullptr) env->DeleteLocalRef(cls);
    if (setValue == nullptr) {
      env->ExceptionClear();
      VEKT_TRACE(JniCommon, Err, "Could not find JNI methodid for mutableIntSerValue method");
      return 0;
    }
    // Threads that race here look up the same id.
    mutableIntSetValueMid.store(setValue, std::memory_order_release);
  }
  env->CallVoidMethod(errobj, setValue, value);
  if (env->ExceptionCheck()) env->ExceptionClear();
  return 0;
}

void ThrowIllegalArgument(JNIEnv* env, const char* message) {
  const jclass cls = env->FindClass("java/lang/IllegalArgumentException");
  if (cls == nullptr) {
    env->ExceptionClear();
    return;
  }
  env->ThrowNew(cls, message);
  env->DeleteLocalRef(cls);
}

}  // namespace vekt::fs
