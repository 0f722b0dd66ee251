// The Java consumer's topic watchers, seen by the consumer as the callbacks of its pattern and
// list watches: each report is an upcall updatedTopics with a new NativeData holding the topics'
// partitions. Upcalls run on the consumer's topic refresher thread, a library thread, as
// java_upcall.h says. Counted; the last release deletes the global reference.
#pragma once

#include <jni.h>

#include "stream/consumer/subscription/topic_refresher.h"

namespace vekt::fs {

class RunnelTopicFeed;

// `Watch` is TopicRefresherRegexCallback or TopicRefresherListCallback.
template <typename Watch>
class TopicWatchJNI final : public Watch {
 public:
  // `cbObj` may be null: the upcalls then do nothing.
  TopicWatchJNI(JNIEnv* env, jobject cbObj);

  void DoUpdateTopicsCallback(JNIEnv_* env, RunnelTopicFeed** feeds, uint32_t numFeeds) override;

  // A watcher that the consumer refused: its global reference goes, then the adapter.
  void Discard(JNIEnv* env) {
    CleanUp(env);
    delete this;
  }

 private:
  ~TopicWatchJNI() override = default;
  void CleanUp(JNIEnv_* env) override;

  jobject callbackObj_ = nullptr;  // a global reference
  jmethodID updateCbID_ = nullptr;
};

using TopicRefresherRegexCallbackJNI = TopicWatchJNI<TopicRefresherRegexCallback>;
using TopicRefresherListCallbackJNI = TopicWatchJNI<TopicRefresherListCallback>;

extern template class TopicWatchJNI<TopicRefresherRegexCallback>;
extern template class TopicWatchJNI<TopicRefresherListCallback>;

}  // namespace vekt::fs
