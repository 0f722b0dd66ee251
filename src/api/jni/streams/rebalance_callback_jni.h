// The Java consumer's rebalance listener, seen by the consumer as its rebalance callback: each
// assignment or revocation is an upcall onPartitionsAssigned or onPartitionsRevoked with a new
// NativeData holding the partitions. Made by the subscribe natives; the consumer that takes it
// holds it counted, and its last release deletes the global reference with that thread's
// environment. Upcalls run on whatever thread does the consumer's subscription work, as
// java_upcall.h says.
#pragma once

#include <jni.h>

#include "stream/consumer/subscription/rebalance_callback.h"

namespace vekt::fs {

class ListenerRebalanceCallbackJNI final : public ListenerRebalanceCallback {
 public:
  // `cbObj` may be null: the upcalls then do nothing.
  ListenerRebalanceCallbackJNI(JNIEnv* env, jobject cbObj);

  void DoPartitionAssignCallback(JNIEnv_* env, RunnelTopicFeed** feeds, uint32_t n) override;
  void DoPartitionRevokeCallback(JNIEnv_* env, RunnelTopicFeed** feeds, uint32_t n) override;

  // An adapter that the consumer refused: its global reference goes, then the adapter.
  void Discard(JNIEnv* env) {
    CleanUp(env);
    delete this;
  }

 private:
  ~ListenerRebalanceCallbackJNI() override = default;
  void CleanUp(JNIEnv_* env) override;
  void Upcall(JNIEnv* env, jmethodID method, const char* what, RunnelTopicFeed** feeds, uint32_t n);

  jobject callbackObj_ = nullptr;  // a global reference
  jmethodID assignCbID_ = nullptr;
  jmethodID revokeCbID_ = nullptr;
};

// A new com.vekt.fs.jni.NativeData, or null (no exception left pending).
jobject NewNativeData(JNIEnv* env);

}  // namespace vekt::fs
