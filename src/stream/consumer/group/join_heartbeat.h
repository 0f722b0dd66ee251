// The heartbeat of a consumer that joined a group through its join operation, to the group's
// coordinator, the meta server of its default stream. The coordinator's answer says where the
// member stands; the application's join callback hears "join" when the group settled on a new
// generation and "rejoin" when the member must join again.
//
// The consumer holds at most one; it lives until the consumer is destroyed. Guarded by the
// consumer's listener lock.
#pragma once

#include "stream/consumer/group/heartbeat.h"
#include "stream/consumer/subscription/rebalance_callback.h"

namespace vekt::fs {

class JoinGroupInfo;
enum JoinStatusCode : int;

// The application's join callback; the C and Java faces derive from it.
class RunnelJoinCallback : public RefCountedCallback {
 public:
  virtual void OnJoin(JNIEnv_* env, const JoinGroupInfo& info) = 0;
  virtual void OnRejoin(JNIEnv_* env, const JoinGroupInfo& info) = 0;
};

class JoinerHBWorkItem final : public MetaServerHBWorkItem {
 public:
  JoinerHBWorkItem(ListenerImpl* listener, RpcBinding* binding, VekClient* vekclient);

  void SendHeartbeat(JNIEnv_* env) override;
  // Points the item at the coordinator it should now talk to; traced when that changes it.
  void Rebind(RpcBinding* binding, VekClient* vekclient);

  static bool NeedOnJoinNotification(const JoinStatusCode& status);
  static bool NeedOnRejoinNotification(const JoinStatusCode& status);
  // Caller holds the listener lock in `lock`.
  void CheckAndInvokeJoinCallback(JNIEnv_* env, const JoinGroupInfo& info,
                                  std::unique_lock<std::mutex>& lock);
};

}  // namespace vekt::fs
