/*
 * Sends a consumer's heartbeats from a write-queue thread and turns the answers into subscription
 * work. EnqueuHeartbeat schedules the static sendHeartbeat, which calls the virtual SendHeartbeat;
 * that builds the request under the listener lock, and Send drops this lock for the RPC. A good
 * reply becomes topic updates queued as PROCESS_UPDATE, while failures can lead to full discovery
 * of the item's streams. hbEnqueued_ stays true from queueing until SendHeartbeat is done, and a
 * subscriber item holds one extra reference for that span.
 */
#include "stream/consumer/group/heartbeat.h"

#include <memory>
#include <optional>
#include <vector>

#include "cluster/identity/thread_user.h"
#include "file/writeback/write_queue.h"
#include "proto/common.pb.h"
#include "proto/runnelserver.pb.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/consumer_queue.h"
#include "stream/consumer/listener.h"
#include "stream/consumer/subscription/topic_entry.h"
#include "stream/consumer/subscription/work_queue.h"
#include "stream/service/stream_service.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {

MetaServerHBWorkItem::~MetaServerHBWorkItem() {
  if (hbHandle_ != nullptr) hbHandle_->Free(nullptr);
}

bool MetaServerHBWorkItem::EnqueuHeartbeat() {
  if (hbEnqueued_) return false;
  if (hbHandle_ != nullptr) {
    hbHandle_->Free(nullptr);
    hbHandle_ = nullptr;
  }
  hbEnqueued_ = true;
  hbHandle_ = ConsumerWriteQueue().ScheduleAsyncRequest(&MetaServerHBWorkItem::sendHeartbeat, this);
  return true;
}

int MetaServerHBWorkItem::Send(const RpcBindingAndVekClient& key, HeartbeatRequest& request,
                               HeartbeatResponse& reply, std::unique_lock<std::mutex>& lock) {
  // Held across the RPC, the listener lock would stall the consumer for as long as the server
  // takes. Listener state may change in the gap.
  lock.unlock();
  int err = 0;
  {
    const ClientUserScope user(*listener_);
    VEKT_TRACE(StreamsListener, Debug, "Sending heartbeat to server %p",
               static_cast<void*>(key.binding));
    err = StreamService(*key.vekclient).RunnelHeartbeat(key.binding, &request, &reply);
  }
  lock.lock();
  if (err != 0) {
    VEKT_TRACE(StreamsListener, Debug, "Got a heartbeat error %d from server %p", err,
               static_cast<void*>(key.binding));
    ++missedServerHB_;
  }
  return err;
}

void MetaServerHBWorkItem::sendHeartbeat(JNIEnv_* env, void* arg, int) {
  static_cast<MetaServerHBWorkItem*>(arg)->SendHeartbeat(env);
}

SubscriberHBWorkItem::SubscriberHBWorkItem(ListenerImpl* listener, RpcBinding* binding,
                                           VekClient* vekclient)
    : MetaServerHBWorkItem(listener, binding, vekclient) {
  listener_->perServerHBWorkItemMap_.emplace(key_, this);
  VEKT_TRACE(StreamsListener, Info, "Created heartbeat WI for server %p",
             static_cast<void*>(binding));
}

SubscriberHBWorkItem::~SubscriberHBWorkItem() {
  // Set before the streams go, or the RemoveStream that brings nStreams_ to 0 would call Release
  // on an item already being destroyed.
  deleting_ = true;
  VEKT_TRACE(StreamsListener, Info, "Stopping heartbeats for server %p",
             static_cast<void*>(key_.binding));
  while (!subscrQMap_.empty()) RemoveStream(subscrQMap_.begin()->second);
  listener_->perServerHBWorkItemMap_.erase(key_);
}

bool SubscriberHBWorkItem::EnqueuHeartbeat() {
  if (!MetaServerHBWorkItem::EnqueuHeartbeat()) return false;
  // Pairs with the Release at the end of SendHeartbeat. The caller's listener lock keeps the
  // heartbeat from getting that far before the reference is counted.
  Acquire();
  return true;
}

void SubscriberHBWorkItem::AddStream(SubscrWorkQueue* workQ) {
  if (!subscrQMap_.emplace(workQ->fidBytes(), workQ).second) return;
  workQ->heartbeatWI_ = this;
  ++nStreams_;
}

void SubscriberHBWorkItem::RemoveStream(SubscrWorkQueue* workQ) {
  if (subscrQMap_.erase(workQ->fidBytes()) == 0) return;
  workQ->heartbeatWI_ = nullptr;
  // With a heartbeat running, refCount_ is 2 here: this drops it to 1 and the heartbeat's own
  // Release destroys the item. With none running, the item is gone on return.
  if (--nStreams_ == 0 && !deleting_) Release();
}

void SubscriberHBWorkItem::Release() {
  if (--refCount_ == 0) delete this;
}

void SubscriberHBWorkItem::SendHeartbeat(JNIEnv_* env) {
  ListenerImpl* listener = listener_;
  HeartbeatRequest request;
  HeartbeatResponse reply;
  // Taken in the order the listener uses, subscription lock first. Send releases only the listener
  // lock, so subscribe calls wait until the heartbeat ends.
  std::unique_lock subscription(listener->subscriptionMtx_);
  std::unique_lock lock(listener->listenerMtx_);
  if (!listener->closed_ && nStreams_ > 0) {
    request.set_listenerid(listener->listenerId_);
    const StringRef group = listener->config().groupId();
    request.set_listenergrpid(group.data(), group.size());
    request.set_hbtype(HB_SUBSCRIPTION);
    for (const auto& [fid, queue] : subscrQMap_)
      (void)request.add_streamfids()->ParseFromString(fid);
    const int err = Send(key_, request, reply, lock);
    if (err != 0) {
      bool rediscover = err == ENOENT;
      bool loud = rediscover;
      if (!rediscover && missedServerHB_ > kMissedHBThreshold) {
        rediscover = true;
        // With a threshold of 10, rediscovery runs from the 11th failure on but is logged only for
        // the 11th, 71st, 131st and so on: (71 - 11) % 60 is 0.
        loud = (missedServerHB_ - (kMissedHBThreshold + 1)) % 60 == 0;
      }
      if (loud) {
        VEKT_TRACE(StreamsListener, Err,
                   "Running full rediscovery because server %p sent err %d and missHBs %d",
                   static_cast<void*>(key_.binding), err, missedServerHB_);
      }
      if (rediscover) {
        std::vector<SubscrWorkQueue*> queues;
        // Copied because the refresh below is handed the lock and may change subscrQMap_, which
        // would break a loop over the map itself.
        for (const auto& [fid, queue] : subscrQMap_) queues.push_back(queue);
        for (SubscrWorkQueue* queue : queues) {
          VEKT_TRACE(StreamsListener, Debug, "Enqueueing a work item for stream %s",
                     Printable(queue->streamName()));
          const StringRef stream = queue->streamName();
          listener->RefreshStreamTopicSubscriptions(env, FULL_DISCOVERY, &stream, lock);
        }
      }
    } else {
      missedServerHB_ = 0;
      if (listener->heartbeatArrived_) listener->heartbeatArrived_();
      ListenerImpl::TopicListMap updates;
      for (const SubscriptionResponse& perStream : reply.perstreamsubscrresp()) {
        auto found = subscrQMap_.find(perStream.fid().SerializeAsString());
        if (found == subscrQMap_.end()) {
          VEKT_TRACE(StreamsListener, Err,
                     "Runnelserver sent subscription updates for an unknown stream. Fid "
                     "%llu.%llu.%llu",
                     static_cast<unsigned long long>(perStream.fid().cid()),
                     static_cast<unsigned long long>(perStream.fid().cinum()),
                     static_cast<unsigned long long>(perStream.fid().uniq()));
          continue;
        }
        const StringRef stream = found->second->streamName();
        if (perStream.status() != 0) {
          VEKT_TRACE(StreamsListener, Debug, "Got stream err %d on hb response for stream %s",
                     perStream.status(), Printable(stream));
          listener->RefreshStreamTopicSubscriptions(env, FULL_DISCOVERY, &stream, lock);
          continue;
        }
        if (perStream.subscriptions_size() == 0) continue;
        auto& list = updates[stream.view()];
        if (list == nullptr) list = new std::vector<ListenerTopicEntry*>;
        for (const TopicSubscription& ts : perStream.subscriptions()) {
          // Builds the key of the subscription map: stream /s and topic t give /s:t. A topic that
          // is no longer subscribed is not found, and its update is ignored.
          const std::string name = std::string(stream.view()) + ":" + ts.topic();
          ListenerTopicEntry* topic = listener->LookupTopic(StringRef(name));
          if (topic == nullptr) continue;
          // Only a higher sequence number replaces an update still attached: with 5 attached, 5 or
          // 4 is ignored and 6 takes its place. The topic is listed either way.
          if (!topic->hasWorkItem() || topic->updateWorkItem()->updateSeqNum < ts.assignseqnum()) {
            topic->SetUpdateWorkItem(new SubscriptionUpdateWorkItem(&ts));
          }
          topic->AcquireTopic();
          list->push_back(topic);
        }
      }
      listener->EnqueueSubscriptionWorkItem(PROCESS_UPDATE, &updates, lock);
    }
  }
  // Order matters: Release can free this item, so its flag is cleared first, and the notification
  // goes through the local listener pointer.
  hbEnqueued_ = false;
  listener->listenerGrpCV_.notify_all();  // the destructor waits for this
  Release();                              // may destroy this item
}

}  // namespace vekt::fs
