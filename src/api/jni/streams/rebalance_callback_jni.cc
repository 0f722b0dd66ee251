/*
 * Passes the consumer's partition assignments and revocations to a Java listener. The constructor
 * keeps a global reference and looks up the two method ids once; both callbacks then go through
 * Upcall, which opens a local frame, builds a NativeData, fills it from the feeds and calls Java.
 * A step that fails ends the upcall quietly, so the consumer hears of no error. CleanUp drops the
 * reference and must run before the object is deleted, since the destructor does not.
 */
#include "api/jni/streams/rebalance_callback_jni.h"

#include "api/jni/jni_holders.h"
#include "api/jni/runtime/id_cache.h"
#include "api/jni/streams/native_data.h"
#include "cluster/settings/java_upcall.h"
#include "cluster/settings/java_vm.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr const char* kPartitionsSignature = "(Lcom/vekt/fs/jni/NativeData;)V";

struct NativeDataClass {
  jmethodID nativeCtor;
  jclass nativeClass;

  explicit NativeDataClass(IdLookup& l)
      : nativeCtor(l.Method("<init>", "()V", "NativeData: Unable to obtain its constructor")),
        nativeClass(l.GlobalClass("NativeData: Unable to keep its class")) {}
};

IdCache<NativeDataClass> g_nativeDataClass;

}  // namespace

jobject NewNativeData(JNIEnv* env) {
  const NativeDataClass* ids = g_nativeDataClass.Get(env, "com/vekt/fs/jni/NativeData");
  if (ids == nullptr) return nullptr;
  jobject made = env->NewObject(ids->nativeClass, ids->nativeCtor);
  if (made == nullptr && env->ExceptionCheck()) env->ExceptionClear();
  return made;
}

ListenerRebalanceCallbackJNI::ListenerRebalanceCallbackJNI(JNIEnv* env, jobject cbObj) {
  if (cbObj == nullptr) return;
  const LocalRef<jclass> cls(env, env->GetObjectClass(cbObj));
  if (cls.get() != nullptr) {
    assignCbID_ = env->GetMethodID(cls.get(), "onPartitionsAssigned", kPartitionsSignature);
    // A missing method leaves an error pending that would spoil the next lookup. Its id stays null
    // and Upcall skips that event, while the other still works.
    if (env->ExceptionCheck()) env->ExceptionClear();
    revokeCbID_ = env->GetMethodID(cls.get(), "onPartitionsRevoked", kPartitionsSignature);
    if (env->ExceptionCheck()) env->ExceptionClear();
  }
  callbackObj_ = env->NewGlobalRef(cbObj);
  VEKT_TRACE(StreamsListener, Debug,
             "Assign callback %p, Revoke callback %p, callback listener object %p",
             static_cast<void*>(assignCbID_), static_cast<void*>(revokeCbID_),
             static_cast<void*>(callbackObj_));
}

void ListenerRebalanceCallbackJNI::Upcall(JNIEnv* env, jmethodID method, const char* what,
                                          RunnelTopicFeed** feeds, uint32_t n) {
  if (callbackObj_ == nullptr || method == nullptr) return;
  if (env == nullptr) env = GetJniEnv();
  if (env == nullptr) return;
  // The frame frees the local references made below; without it they would pile up on a native
  // thread that does not return to Java.
  const JavaUpcallFrame frame(env, 8, what);
  if (!frame.ok()) return;
  jobject data = NewNativeData(env);
  if (data == nullptr) return;
  FeedToNativeResult(env, feeds, n, data);
  env->CallVoidMethod(callbackObj_, method, data);
  (void)TakeException(env, what);
}

void ListenerRebalanceCallbackJNI::DoPartitionAssignCallback(JNIEnv_* env, RunnelTopicFeed** feeds,
                                                             uint32_t n) {
  Upcall(env, assignCbID_, "onPartitionsAssigned", feeds, n);
}

void ListenerRebalanceCallbackJNI::DoPartitionRevokeCallback(JNIEnv_* env, RunnelTopicFeed** feeds,
                                                             uint32_t n) {
  Upcall(env, revokeCbID_, "onPartitionsRevoked", feeds, n);
}

void ListenerRebalanceCallbackJNI::CleanUp(JNIEnv_* env) {
  if (callbackObj_ == nullptr) return;
  if (env == nullptr) env = GetJniEnv();
  if (env != nullptr) env->DeleteGlobalRef(callbackObj_);
  // With null here a second CleanUp, or a later upcall, does nothing.
  callbackObj_ = nullptr;
}

}  // namespace vekt::fs
