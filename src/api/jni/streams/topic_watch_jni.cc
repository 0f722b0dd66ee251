/*
 * Tells a Java object of changed topics. The object's updatedTopics id is looked up once in the
 * constructor; DoUpdateTopicsCallback then opens a local frame, fills a new NativeData from the
 * feeds and passes it to Java, and gives up without an error if a step fails. CleanUp must precede
 * the deletion, as the destructor leaves the global reference alone.
 */
#include "api/jni/streams/topic_watch_jni.h"

#include "api/jni/jni_holders.h"
#include "api/jni/streams/native_data.h"
#include "api/jni/streams/rebalance_callback_jni.h"
#include "cluster/settings/java_upcall.h"
#include "cluster/settings/java_vm.h"
#include "trace/trace.h"

namespace vekt::fs {

template <typename Watch>
TopicWatchJNI<Watch>::TopicWatchJNI(JNIEnv* env, jobject cbObj) {
  if (cbObj == nullptr) return;
  const LocalRef<jclass> cls(env, env->GetObjectClass(cbObj));
  if (cls.get() != nullptr) {
    updateCbID_ = env->GetMethodID(cls.get(), "updatedTopics", "(Lcom/vekt/fs/jni/NativeData;)V");
    if (env->ExceptionCheck()) env->ExceptionClear();
  }
  callbackObj_ = env->NewGlobalRef(cbObj);
  VEKT_TRACE(StreamsListener, Debug, "Update callback %p, callback listener object %p",
             static_cast<void*>(updateCbID_), static_cast<void*>(callbackObj_));
}

template <typename Watch>
void TopicWatchJNI<Watch>::DoUpdateTopicsCallback(JNIEnv_* jenv, RunnelTopicFeed** feeds,
                                                  uint32_t numFeeds) {
  if (callbackObj_ == nullptr || updateCbID_ == nullptr) return;
  JNIEnv* env = jenv != nullptr ? jenv : GetJniEnv();
  if (env == nullptr) return;
  constexpr const char* kWhat = "updatedTopics";
  const JavaUpcallFrame frame(env, 8, kWhat);
  if (!frame.ok()) return;
  jobject data = NewNativeData(env);
  if (data == nullptr) return;
  FeedToNativeResult(env, feeds, numFeeds, data);
  env->CallVoidMethod(callbackObj_, updateCbID_, data);
  (void)TakeException(env, kWhat);
}

template <typename Watch>
void TopicWatchJNI<Watch>::CleanUp(JNIEnv_* jenv) {
  if (callbackObj_ == nullptr) return;
  JNIEnv* env = jenv != nullptr ? jenv : GetJniEnv();
  if (env != nullptr) env->DeleteGlobalRef(callbackObj_);
  callbackObj_ = nullptr;
}

// The member bodies stand in this file, and the header declares these two instances extern, so a
// further Watch type needs a line here and there or it will not link.
template class TopicWatchJNI<TopicRefresherRegexCallback>;
template class TopicWatchJNI<TopicRefresherListCallback>;

}  // namespace vekt::fs
