/*
 * Runs the group-join heartbeat: SendHeartbeat reports the member's id and generation, then maps
 * the answer to a join callback, a rejoin callback or none. When the server answers ENOENT or
 * fails too often, the listener is asked to set the item up again, and Rebind redirects later
 * heartbeats.
 */
#include "stream/consumer/group/join_heartbeat.h"

#include "proto/runnelserver.pb.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/listener.h"
#include "trace/trace.h"

namespace vekt::fs {

// Unlike the subscriber item, this one neither registers itself nor counts references; the
// listener's joinerHBWorkItem_ owns it.
JoinerHBWorkItem::JoinerHBWorkItem(ListenerImpl* listener, RpcBinding* binding,
                                   VekClient* vekclient)
    : MetaServerHBWorkItem(listener, binding, vekclient) {
  VEKT_TRACE(StreamsListener, Info, "Created Joiner heartbeat WI for server %p",
             static_cast<void*>(binding));
}

void JoinerHBWorkItem::Rebind(RpcBinding* binding, VekClient* vekclient) {
  if (key_.binding == binding && key_.vekclient == vekclient) return;
  key_ = {vekclient, binding};
  VEKT_TRACE(StreamsListener, Info, "InitJoinerHBWorkItem: reinit of binding and vekclient");
}

bool JoinerHBWorkItem::NeedOnJoinNotification(const JoinStatusCode& status) {
  return status == LEADER_ELECTED;
}

bool JoinerHBWorkItem::NeedOnRejoinNotification(const JoinStatusCode& status) {
  return status == ILLEGAL_GENERATION || status == UNKNOWN_MEMBER_ID ||
         status == REBALANCE_IN_PROGRESS;
}

void JoinerHBWorkItem::CheckAndInvokeJoinCallback(JNIEnv_* env, const JoinGroupInfo& info,
                                                  std::unique_lock<std::mutex>& lock) {
  const JoinStatusCode status = info.joinstatus();
  // At most one of the two tests holds, as their status sets are disjoint; any other status calls
  // nothing back.
  const bool join = NeedOnJoinNotification(status);
  if (join || NeedOnRejoinNotification(status))
    listener_->InvokeJoinCallback(env, info, join, lock);
}

void JoinerHBWorkItem::SendHeartbeat(JNIEnv_* env) {
  ListenerImpl* listener = listener_;
  HeartbeatRequest request;
  HeartbeatResponse reply;
  std::unique_lock lock(listener->listenerMtx_);
  // Sent also when the consumer closed after it was queued.
  request.set_listenerid(listener->listenerId_);
  const StringRef group = listener->config().groupId();
  request.set_listenergrpid(group.data(), group.size());
  request.set_groupgenerationid(listener->groupGenerationID_);
  request.set_hbtype(HB_JOIN);
  const RpcBindingAndVekClient key = key_;  // a rebinding may change it meanwhile
  const int err = Send(key, request, reply, lock);
  if (err != 0) {
    if (err == ENOENT) {
      // The coordinator may have moved, and it does not know this member: rejoin.
      listener->InitJoinerHBWorkItem(lock);
      JoinGroupInfo info = reply.joininfo();
      // Overwrites whatever status the failed reply carries, so that the check below reports a
      // rejoin.
      info.set_joinstatus(UNKNOWN_MEMBER_ID);
      CheckAndInvokeJoinCallback(env, info, lock);
    } else if (missedServerHB_ > SubscriberHBWorkItem::kMissedHBThreshold) {
      // Reached from the 11th consecutive failure on, and again with each further such failure,
      // since only a success resets the count. The join callback is not invoked.
      listener->InitJoinerHBWorkItem(lock);
    }
  } else {
    missedServerHB_ = 0;
    const JoinGroupInfo& info = reply.joininfo();
    if (info.joinstatus() == LEADER_ELECTED) {
      // Stored before the callback, which is handed the lock; the next heartbeat then carries the
      // new generation.
      listener->groupGenerationID_ = info.groupgenerationid();
    }
    CheckAndInvokeJoinCallback(env, info, lock);
  }
  hbEnqueued_ = false;
  listener->listenerGrpCV_.notify_all();  // the destructor waits for this
}

}  // namespace vekt::fs
