// The Java consumer's group-join listener, seen by the consumer as its join callback: a leader
// elected is an upcall onJoin, a member that must join again onRejoin, each with the group's
// JoinGroupInfo serialized. Upcalls run on the thread that handles the join heartbeat's reply, a
// library thread, as java_upcall.h says. Counted; the last release deletes the global reference.
#pragma once

#include <jni.h>

#include "stream/consumer/group/join_heartbeat.h"

namespace vekt::fs {

class RunnelJoinCallbackJNI final : public RunnelJoinCallback {
 public:
  // `cbObj` may be null: the upcalls then do nothing.
  RunnelJoinCallbackJNI(JNIEnv* env, jobject cbObj);

  void OnJoin(JNIEnv_* env, const JoinGroupInfo& info) override;
  void OnRejoin(JNIEnv_* env, const JoinGroupInfo& info) override;

 private:
  ~RunnelJoinCallbackJNI() override = default;
  void CleanUp(JNIEnv_* env) override;
  void NotifyEvent(JNIEnv* env, const JoinGroupInfo& info, jmethodID method, const char* what);

  jobject callbackObj_ = nullptr;  // a global reference
  jmethodID joinCbID_ = nullptr;
  jmethodID rejoinCbID_ = nullptr;
};

}  // namespace vekt::fs
