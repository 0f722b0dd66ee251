// A group consumer's heartbeats: the subscription heartbeat of each stream's meta server, the
// join of a group with its coordinator's heartbeat and join callback, and the heartbeat thread.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "proto/runnelserver.pb.h"
#include "stream/client/stream_info.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/listener.h"
#include "trace/trace.h"

namespace vekt::fs {

// Keeps a group consumer known to its servers by periodic heartbeats, sent through work items that
// listenerMtx_ guards. Subscribed streams with the same client and meta server binding share one
// item, while membership of the group has an item of its own, made on a successful join. The
// heartbeat thread queues them in rounds until the consumer closes. Server lookups and user
// callbacks run with the mutex released, so methods taking the caller's lock return with it held,
// but other state may have changed meanwhile.
bool ListenerImpl::UpdateStreamHeartbeatWI(SubscrWorkQueue* workQ,
                                           std::unique_lock<std::mutex>& lock) {
  // The binding and the stream are looked up with the lock released; the subscription lock keeps
  // the queue meanwhile.
  RpcBinding* binding = nullptr;
  RunnelStreamInfo* sinfo = nullptr;
  lock.unlock();
  const bool found = FindMetaServerBinding(workQ->streamName(), &binding) == 0 &&
                     OpenStream(workQ->streamName(), true, &sinfo) == 0;
  lock.lock();
  if (!found) {
    if (sinfo != nullptr) CloseStream(sinfo, 0);
    return false;
  }
  // An unchanged binding keeps the current item. Otherwise the queue leaves its old item before it
  // is added to the one for the new server.
  if (workQ->heartbeatWI_ == nullptr || workQ->heartbeatWI_->binding() != binding) {
    if (workQ->heartbeatWI_ != nullptr) workQ->heartbeatWI_->RemoveStream(workQ);
    const RpcBindingAndVekClient key{sinfo->vekClient(), binding};
    auto item = perServerHBWorkItemMap_.find(key);
    SubscriberHBWorkItem* hb = item != perServerHBWorkItemMap_.end()
                                   ? item->second
                                   : new SubscriberHBWorkItem(this, binding, sinfo->vekClient());
    hb->AddStream(workQ);
  }
  CloseStream(sinfo, 0);
  return true;
}

void ListenerImpl::Heartbeat() {
  std::lock_guard lock(listenerMtx_);
  if (closed_) return;
  // Enqueueing runs over a copy, so a change to the map during it cannot invalidate the iteration.
  std::vector<SubscriberHBWorkItem*> items;
  for (const auto& [key, item] : perServerHBWorkItemMap_) items.push_back(item);
  for (SubscriberHBWorkItem* item : items) (void)item->EnqueuHeartbeat();
  if (joinerHBWorkItem_ != nullptr) (void)joinerHBWorkItem_->EnqueuHeartbeat();
}

void ListenerImpl::Join(JNIEnv_* env, const JoinGroupDesc& desc, RunnelJoinCallback* callback,
                        JoinGroupResponse* resp) {
  JoinGroupRequest request;
  *request.mutable_joindesc() = desc;
  if (!desc.has_groupid()) {
    request.mutable_joindesc()->set_groupid(config().groupId().data(), config().groupId().size());
  }
  RunnelJoinGroupRequest(&request, resp);
  std::unique_lock lock(listenerMtx_);
  if (resp->joinstatus() != STATUS_OK || closed_) return;
  listenerId_ = resp->memberid();
  // The new reference is taken before the old one is dropped: if the same callback is passed
  // again, its count goes from 1 to 2 and back to 1, never through 0.
  if (callback != nullptr) callback->IncRefCount();
  if (joinCallback_ != nullptr) joinCallback_->DecRefCount(env);
  joinCallback_ = callback;
  if (joinerHBWorkItem_ == nullptr) {
    InitJoinerHBWorkItem(lock);
    if (joinerHBWorkItem_ == nullptr) resp->set_joinstatus(STREAM_UNAVAILABLE);
  }
}

void ListenerImpl::InitJoinerHBWorkItem(std::unique_lock<std::mutex>& lock) {
  // An owned copy, since the name is used below while the lock is released.
  const std::string stream(config().consumerDefaultStreamName().view());
  lock.unlock();
  RpcBinding* binding = nullptr;
  RunnelStreamInfo* sinfo = nullptr;
  const bool found = FindMetaServerBinding(StringRef(stream), &binding) == 0 &&
                     OpenStream(StringRef(stream), true, &sinfo) == 0;
  VekClient* vek = found ? sinfo->vekClient() : nullptr;
  if (sinfo != nullptr) CloseStream(sinfo, 0);
  lock.lock();
  if (!found) return;
  // Another join may have created the item while the lock was released; that item is then pointed
  // at the binding found here.
  if (joinerHBWorkItem_ == nullptr) {
    joinerHBWorkItem_ = std::make_unique<JoinerHBWorkItem>(this, binding, vek);
  } else {
    joinerHBWorkItem_->Rebind(binding, vek);
  }
}

void ListenerImpl::InvokeJoinCallback(JNIEnv_* env, const JoinGroupInfo& info, bool notifyJoin,
                                      std::unique_lock<std::mutex>& lock) {
  if (closed_ || joinCallback_ == nullptr) return;
  RunnelJoinCallback* callback = joinCallback_;
  callback->IncRefCount();  // a join that replaces it meanwhile cannot free it
  lock.unlock();
  if (notifyJoin) {
    callback->OnJoin(env, info);
  } else {
    callback->OnRejoin(env, info);
  }
  lock.lock();
  // If a join replaced the callback during the call, this can drop the last reference.
  callback->DecRefCount(env);
}

// Blocks without a time-out until no item has a heartbeat queued; with no items it returns at
// once.
void ListenerImpl::WaitForHeartbeats() {
  std::unique_lock lock(listenerMtx_);
  listenerGrpCV_.wait(lock, [this] {
    for (const auto& [key, item] : perServerHBWorkItemMap_) {
      if (item->hbEnqueued()) return false;
    }
    return joinerHBWorkItem_ == nullptr || !joinerHBWorkItem_->hbEnqueued();
  });
}

void ListenerImpl::RunHeartbeats() {
  {
    std::lock_guard lock(listenerMtx_);
    if (closed_) return;
  }
  for (;;) {
    Heartbeat();
    ConditionalWaitMS(1000, genericCV_);
    // Checked right after the wait, so a close that wakes genericCV_ ends the thread without
    // another round. The lock ends with each pass, as Heartbeat takes the same mutex.
    std::lock_guard lock(listenerMtx_);
    if (closed_) return;
  }
}

void ListenerImpl::SetHeartbeatArrivalHook(std::function<void()> arrived) {
  std::lock_guard lock(listenerMtx_);
  heartbeatArrived_ = std::move(arrived);
}

// Returns -1 for an unknown stream or one without a heartbeat item, which differs from a count of
// 0. The count belongs to the item, so streams sharing it report the same number.
int32_t ListenerImpl::MissedHeartbeats(StringRef streamName) const {
  std::lock_guard lock(listenerMtx_);
  auto live = perStreamSubscrWorkQMapSave_.find(streamName.view());
  if (live == perStreamSubscrWorkQMapSave_.end() || live->second->heartbeatWI_ == nullptr) {
    return -1;
  }
  return live->second->heartbeatWI_->missedServerHB();
}

}  // namespace vekt::fs
