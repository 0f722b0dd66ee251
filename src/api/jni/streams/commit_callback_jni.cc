/*
 * Turns a completed commit into one call of a Java object's onComplete. The constructor looks the
 * method up once and pins the object with a global reference; each completion then builds its Java
 * arguments in a local frame of its own and makes the call. CleanUp frees the commit's arrays and,
 * when asked, the reference, and the destructor deletes a reference that is still held by then.
 */
#include "api/jni/streams/commit_callback_jni.h"

#include <utility>

#include "api/jni/jni_holders.h"
#include "api/jni/streams/native_data.h"
#include "api/jni/streams/rebalance_callback_jni.h"
#include "cluster/settings/java_upcall.h"
#include "cluster/settings/java_vm.h"

namespace vekt::fs {

ListenerCommitCallbackJNI::ListenerCommitCallbackJNI(JNIEnv* env, jobject cbObj,
                                                     RunnelTopicFeed** feeds, int64_t* offsets,
                                                     std::unique_ptr<std::string[]> texts,
                                                     StringRef* metadatas, uint32_t numFeeds,
                                                     bool deleteMe)
    : ListenerCommitCallback(feeds, offsets, metadatas, numFeeds, deleteMe),
      texts_(std::move(texts)),
      ownMetadatas_(metadatas) {
  if (cbObj == nullptr) return;
  const LocalRef<jclass> cls(env, env->GetObjectClass(cbObj));
  if (cls.get() != nullptr) {
    // A class without this method leaves cbID_ null, and completions then return before making
    // anything.
    cbID_ = env->GetMethodID(cls.get(), "onComplete",
                             "(Lcom/vekt/fs/jni/NativeData;[J[Ljava/lang/String;I)V");
    // The failed lookup leaves an exception pending, under which NewGlobalRef below may not be
    // called.
    if (env->ExceptionCheck()) env->ExceptionClear();
  }
  callbackObj_ = env->NewGlobalRef(cbObj);
}

ListenerCommitCallbackJNI::~ListenerCommitCallbackJNI() {
  // The automatic commits' adapter goes with its consumer, on whichever thread deletes that.
  if (callbackObj_ == nullptr) return;
  if (JNIEnv* env = GetJniEnv()) env->DeleteGlobalRef(callbackObj_);
}

void ListenerCommitCallbackJNI::OnCommitCompletion(JNIEnv_* jenv, int error, bool /*allowCb*/) {
  if (callbackObj_ == nullptr || cbID_ == nullptr) return;
  JNIEnv* env = jenv != nullptr ? jenv : GetJniEnv();
  if (env == nullptr) return;
  constexpr const char* kWhat = "onComplete";
  const uint32_t n = numFeeds();
  // Each metadata text takes one local reference, and the holder, the arrays and the class a few
  // more: three partitions ask for room for 11.
  const JavaUpcallFrame frame(env, static_cast<jint>(n) + 8, kWhat);
  if (!frame.ok()) return;
  jobject data = NewNativeData(env);
  jlongArray offsets = data != nullptr ? env->NewLongArray(static_cast<jsize>(n)) : nullptr;
  jobjectArray texts = nullptr;
  if (offsets != nullptr) {
    const LocalRef<jclass> stringClass(env, env->FindClass("java/lang/String"));
    if (stringClass.get() != nullptr) {
      texts = env->NewObjectArray(static_cast<jsize>(n), stringClass.get(), nullptr);
    }
  }
  // Each object is made only if the one before it was, so a null here stands for a failure at any
  // of the steps.
  if (texts == nullptr) {
    (void)TakeException(env, kWhat);
    return;
  }
  if (n > 0) {
    FeedToNativeResult(env, feeds(), n, data);
    env->SetLongArrayRegion(offsets, 0, static_cast<jsize>(n),
                            reinterpret_cast<const jlong*>(this->offsets()));
    for (uint32_t i = 0; metadatas() != nullptr && i < n; ++i) {
      // An empty text is skipped, so its element stays null.
      if (metadatas()[i].empty()) continue;
      // The copy ends the text with the zero byte that NewStringUTF needs.
      const std::string text(metadatas()[i].view());
      jstring s = env->NewStringUTF(text.c_str());
      if (s == nullptr) {
        (void)TakeException(env, kWhat);
        return;
      }
      env->SetObjectArrayElement(texts, static_cast<jsize>(i), s);
    }
  } else {
    FeedToNativeResult(env, nullptr, 0, data);
  }
  env->CallVoidMethod(callbackObj_, cbID_, data, offsets, texts, static_cast<jint>(error));
  (void)TakeException(env, kWhat);
}

void ListenerCommitCallbackJNI::CleanUp(JNIEnv_* jenv, bool deleteCBObj) {
  ReleaseFeedsAndOffsets();
  texts_.reset();
  ownMetadatas_.reset();
  if (!deleteCBObj || callbackObj_ == nullptr) return;
  JNIEnv* env = jenv != nullptr ? jenv : GetJniEnv();
  if (env != nullptr) env->DeleteGlobalRef(callbackObj_);
  // Nulled so that the destructor does not delete the reference again.
  callbackObj_ = nullptr;
}

}  // namespace vekt::fs
