/*
 * Passes group-join events to a Java object as serialized messages. The constructor looks both
 * methods up and pins the object; OnJoin and OnRejoin differ only in the method they hand to
 * NotifyEvent, which encodes the message, makes the call and takes an exception that Java throws.
 * CleanUp drops the object, after which events do nothing.
 */
#include "api/jni/streams/join_callback_jni.h"

#include "api/jni/jni_holders.h"
#include "cluster/settings/java_upcall.h"
#include "cluster/settings/java_vm.h"
#include "proto/runnelserver.pb.h"

namespace vekt::fs {

RunnelJoinCallbackJNI::RunnelJoinCallbackJNI(JNIEnv* env, jobject cbObj) {
  if (cbObj == nullptr) return;
  const LocalRef<jclass> cls(env, env->GetObjectClass(cbObj));
  if (cls.get() != nullptr) {
    joinCbID_ = env->GetMethodID(cls.get(), "onJoin", "([B)V");
    // Cleared between the two lookups, since the second may not run with an exception pending. A
    // class with only one of the methods still gets that one's upcalls.
    if (env->ExceptionCheck()) env->ExceptionClear();
    rejoinCbID_ = env->GetMethodID(cls.get(), "onRejoin", "([B)V");
    if (env->ExceptionCheck()) env->ExceptionClear();
  }
  callbackObj_ = env->NewGlobalRef(cbObj);
}

void RunnelJoinCallbackJNI::NotifyEvent(JNIEnv* env, const JoinGroupInfo& info, jmethodID method,
                                        const char* what) {
  if (callbackObj_ == nullptr || method == nullptr) return;
  // Without a caller's environment, the current thread's is used.
  if (env == nullptr) env = GetJniEnv();
  if (env == nullptr) return;
  const JavaUpcallFrame frame(env, 4, what);
  if (!frame.ok()) return;
  const std::string bytes = info.SerializeAsString();
  jbyteArray array =
      NewByteArray(env, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  if (array == nullptr) {
    (void)TakeException(env, what);
    return;
  }
  env->CallVoidMethod(callbackObj_, method, array);
  (void)TakeException(env, what);
}

void RunnelJoinCallbackJNI::OnJoin(JNIEnv_* env, const JoinGroupInfo& info) {
  NotifyEvent(env, info, joinCbID_, "onJoin");
}

void RunnelJoinCallbackJNI::OnRejoin(JNIEnv_* env, const JoinGroupInfo& info) {
  NotifyEvent(env, info, rejoinCbID_, "onRejoin");
}

void RunnelJoinCallbackJNI::CleanUp(JNIEnv_* env) {
  if (callbackObj_ == nullptr) return;
  if (env == nullptr) env = GetJniEnv();
  if (env != nullptr) env->DeleteGlobalRef(callbackObj_);
  callbackObj_ = nullptr;
}

}  // namespace vekt::fs
