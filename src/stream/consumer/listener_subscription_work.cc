// The subscription work of a consumer: each stream's queue of work items, run by one poller at a
// time or on a consumer queue flusher; the subscription requests to the stream's meta server, and
// the assignments their replies park on the topic entries, applied and acknowledged by the update
// step.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "proto/common.pb.h"
#include "proto/runnelserver.pb.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/listener.h"
#include "stream/consumer/subscription/rebalance_callback.h"
#include "stream/consumer/subscription/topic_entry.h"
#include "stream/topics/topic_feed.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {

void ListenerImpl::EnqueueSubscriptionWorkItem(SubscriptionWorkItemType type,
                                               TopicListMap* topicListMap,
                                               std::unique_lock<std::mutex>& lock) {
  VEKT_TRACE(StreamsListener, Debug, "EnqueueSubscriptionWorkItem");
  for (auto& [stream, list] : *topicListMap) {
    auto* wi = new SubscrWorkItem(type, list, this);
    list = nullptr;
    auto found = perStreamSubscrWorkQMapSave_.find(stream);
    if (found == perStreamSubscrWorkQMapSave_.end()) {
      // The first item of a stream: its meta tablet is looked up with the lock released. The
      // subscription lock keeps the queues as they are meanwhile; the item's topic list holds its
      // entries.
      FidMsg fid;
      const std::string name(stream);
      lock.unlock();
      const int err = GetMetaServerTablet(StringRef(name), &fid);
      lock.lock();
      if (err != 0) {
        delete wi;
        continue;
      }
      found = perStreamSubscrWorkQMapSave_.find(stream);
      if (found == perStreamSubscrWorkQMapSave_.end()) {
        auto queue = std::make_unique<SubscrWorkQueue>(this, StringRef(stream), fid);
        const std::string_view key = queue->streamName().view();
        found = perStreamSubscrWorkQMapSave_.emplace(key, std::move(queue)).first;
      }
    }
    if (type == FULL_DISCOVERY) {
      // A rediscovery already waiting covers this one; asking more often than they run would
      // only grow the queue through an outage.
      auto snapshot = perStreamSubscrWorkQMap_.find(stream);
      if (found->second->HasWaiting(FULL_DISCOVERY) ||
          (snapshot != perStreamSubscrWorkQMap_.end() &&
           snapshot->second->HasWaiting(FULL_DISCOVERY))) {
        delete wi;
        continue;
      }
    }
    VEKT_TRACE(StreamsListener, Debug, "Created wi with %d topics. type %d",
               static_cast<int>(wi->topicList_->size()), static_cast<int>(type));
    found->second->AddWorkItem(wi);
  }
  topicListMap->clear();
  if (!asyncSubscriptionCallbackEnabled_) SignalPolls();
}

int ListenerImpl::snapshotPerSubscrWorkQMap() {
  std::scoped_lock locks(subscriptionMtx_, listenerMtx_);
  if (CheckAndResetWakeup() != 0) return EINTR;
  if (closed_) {
    VEKT_TRACE(StreamsListener, Err, "Poll failed as ListenerImpl is marked for close");
    return EINVAL;
  }
  MoveWaitingWorkItemsLockHeld();
  return 0;
}

void ListenerImpl::MoveWaitingWorkItemsLockHeld() {
  for (auto& [name, live] : perStreamSubscrWorkQMapSave_) {
    auto found = perStreamSubscrWorkQMap_.find(name);
    if (found == perStreamSubscrWorkQMap_.end()) {
      FidMsg fid;
      (void)fid.ParseFromString(live->fidBytes());
      auto queue = std::make_unique<SubscrWorkQueue>(this, live->streamName(), fid);
      const std::string_view key = queue->streamName().view();
      found = perStreamSubscrWorkQMap_.emplace(key, std::move(queue)).first;
    }
    live->MoveWorkItems(found->second.get());
  }
}

int ListenerImpl::runSubscriptionWorkItems(JNIEnv_* env) {
  std::unique_lock lock(listenerMtx_);
  syncSubscrWorkRunInProgress_ = true;
  bool stopped = false;
  int last = 0;
  for (auto& [name, queue] : perStreamSubscrWorkQMap_) {
    while (SubscrWorkItem* wi = queue->head()) {
      VEKT_TRACE(StreamsListener, Debug,
                 "Subscription running WorkItem wi %p type %d topicList %p parentQ %p listener %p "
                 "nleft %d",
                 static_cast<void*>(wi), static_cast<int>(wi->type_),
                 static_cast<void*>(wi->topicList_), static_cast<void*>(wi->parentQ_),
                 static_cast<void*>(this), nSubscrWorkItems_);
      queue->workInProgress_ = true;
      lock.unlock();
      const int err = wi->DoWork(env);
      lock.lock();
      last = err;
      if (err != 0) {
        VEKT_TRACE(StreamsListener, Debug, "listener %p error %d running workitem %p nleft %d",
                   static_cast<void*>(this), err, static_cast<void*>(wi), nSubscrWorkItems_);
      }
      // A wakeup ends the run; the item it stopped waits at the head for the next poll.
      if (err == EINTR) {
        stopped = true;
        break;
      }
    }
    if (stopped) break;
  }
  syncSubscrWorkRunInProgress_ = false;
  listenerGrpCV_.notify_all();
  return last;
}

namespace {

// A pause after each synchronous subscription request, for tests that race with it.
int TestDelayMs() {
  const char* text = std::getenv("VEKT_STREAMS_TEST_SYNC_SUBSCRIPTION_DELAY_MS");
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  const long ms = std::strtol(text, &end, 10);
  return *end == '\0' && ms > 0 && ms < INT32_MAX ? static_cast<int>(ms) : 0;
}

}  // namespace

int ListenerImpl::ProcessSubscriptionRequest(SubscrWorkItem* wi, JNIEnv_* env) {
  const StringRef stream = wi->parentQ_->streamName();
  SubscriptionRequest request;
  request.set_listenerid(listenerId());
  request.set_listenergrpid(config().groupId().data(), config().groupId().size());
  request.set_clientid(config().clientId().data(), config().clientId().size());
  request.set_clientpid(pid_);
  VEKT_TRACE(StreamsListener, Debug, "Full rediscovery rpc %d for %s", static_cast<int>(wi->type_),
             Printable(stream));
  request.set_fulldiscovery(wi->type_ == FULL_DISCOVERY);
  const bool subscribing = wi->type_ == SUBSCRIBE_TOPICS || wi->type_ == FULL_DISCOVERY;
  for (ListenerTopicEntry* topic : *wi->topicList_) {
    const StringRef name = topic->topicName();
    if (subscribing) {
      VEKT_TRACE(StreamsListener, Debug, "sending subscription request for topic %s",
                 Printable(name));
      request.add_subscriptiontopics(name.data(), name.size());
    } else {
      VEKT_TRACE(StreamsListener, Debug, "sending unsubscription request for topic %s",
                 Printable(name));
      request.add_unsubscriptiontopics(name.data(), name.size());
    }
  }
  SubscriptionResponse reply;
  const int err = RunnelSubscriptionRequest(stream, &request, &reply);
  if (!asyncSubscriptionCallbackEnabled_) {
    if (const int ms = TestDelayMs(); ms > 0) {
      VEKT_TRACE(StreamsListener, Debug, "Delaying synchronous subscription request by %d ms", ms);
      SleepFor(std::chrono::milliseconds(ms));
    }
  }
  std::unique_lock subscription(subscriptionMtx_);
  std::unique_lock lock(listenerMtx_);
  if (closed_) return err;
  if (err != 0) {
    VEKT_TRACE(StreamsListener, Debug,
               "Got a %d error from server, calling full rediscovery for  stream %s", err,
               Printable(stream));
    if (wi->type_ != FULL_DISCOVERY) {
      RefreshStreamTopicSubscriptions(env, FULL_DISCOVERY, &stream, lock);
    } else {
      // The rediscovery failed in its turn: the topics lose their partitions and wait on the
      // unknown list.
      TopicSubscription failed;
      failed.set_error(static_cast<uint32_t>(err));
      for (ListenerTopicEntry* topic : *wi->topicList_) {
        topic->SetUpdateWorkItem(new SubscriptionUpdateWorkItem(&failed));
      }
    }
    return err;
  }
  for (const TopicSubscription& ts : reply.subscriptions()) {
    ListenerTopicEntry* topic = nullptr;
    for (ListenerTopicEntry* each : *wi->topicList_) {
      if (each->topicName().view() == ts.topic()) {
        topic = each;
        break;
      }
    }
    if (topic == nullptr) {
      VEKT_TRACE(StreamsListener, Err, "Server sent an unknown topic %s", Printable(ts.topic()));
      continue;
    }
    if (topic->hasWorkItem() && topic->updateWorkItem()->updateSeqNum >= ts.assignseqnum()) {
      continue;
    }
    VEKT_TRACE(StreamsListener, Debug, "Server assignSeqNum %ld, nFeeds %d",
               static_cast<long>(ts.assignseqnum()), ts.feedids_size());
    topic->SetUpdateWorkItem(new SubscriptionUpdateWorkItem(&ts));
  }
  // A member hears of the group's later changes only through its stream's heartbeats, so a
  // subscribe joins them at once: waiting for the metadata refresher's rediscovery would leave it
  // deaf for as long as "metadata.max.age.ms". A subscribe that cannot join them asks for a
  // rediscovery, which tries again.
  if (subscribing) {
    auto live = perStreamSubscrWorkQMapSave_.find(stream.view());
    const bool enrolled = live != perStreamSubscrWorkQMapSave_.end() &&
                          UpdateStreamHeartbeatWI(live->second.get(), lock);
    if (!enrolled && wi->type_ != FULL_DISCOVERY && !closed_) {
      RefreshStreamTopicSubscriptions(env, FULL_DISCOVERY, &stream, lock);
    }
  }
  return 0;
}

void ListenerImpl::WaitForSubscriptionWork() {
  std::unique_lock lock(listenerMtx_);
  listenerGrpCV_.wait(lock, [this] { return nSubscrWorkItems_ == 0; });
}

void ListenerImpl::RefreshTopicSubscriptions(JNIEnv_* env, const StringRef* streamName) {
  std::unique_lock subscription(subscriptionMtx_);
  std::unique_lock lock(listenerMtx_);
  if (closed_) return;
  RefreshStreamTopicSubscriptions(env, FULL_DISCOVERY, streamName, lock);
}

void ListenerImpl::ProcessUpdateWorkItems(SubscrWorkItem* wi, JNIEnv_* env) {
  {
    std::unique_lock subscription(subscriptionMtx_);
    std::unique_lock lock(listenerMtx_);
    for (ListenerTopicEntry* topic : *wi->topicList_) {
      if (closed_) return;  // nothing is acknowledged
      if (topic->hasWorkItem()) ApplyTopicUpdate(env, topic, lock);
    }
    if (closed_) return;
  }
  if (wi->type_ == UNSUBSCRIBE_TOPICS) return;
  SubscriptionUpdateAck ack;
  ack.set_listenerid(listenerId());
  ack.set_listenergrpid(config().groupId().data(), config().groupId().size());
  for (ListenerTopicEntry* topic : *wi->topicList_) {
    TopicSubscription* each = ack.add_topicacks();
    each->set_topic(topic->topicName().data(), topic->topicName().size());
    each->set_assignseqnum(topic->updateSeqNum());
  }
  if (RunnelSubscriptionAck(wi->parentQ_->streamName(), &ack) != 0) {
    std::lock_guard lock(listenerMtx_);
    for (ListenerTopicEntry* topic : *wi->topicList_) topic->resetAssignSeqNum();
  }
}

void ListenerImpl::ApplyTopicUpdate(JNIEnv_* env, ListenerTopicEntry* topic,
                                    std::unique_lock<std::mutex>& lock) {
  VEKT_TRACE(StreamsListener, Debug, "%s:Processing for topic %s updateSeqNum %ld",
             Printable(listenerId_), Printable(topic->topicName()),
             static_cast<long>(topic->updateWorkItem()->updateSeqNum));
  ListenerTopicEntry::FeedList added;
  std::vector<std::unique_ptr<RunnelTopicFeed>> dropped;
  ListenerTopicEntry::Assignment applied;
  const int err = topic->UpdateTopicFromWorkItem(&added, &dropped, &applied);
  VEKT_TRACE(StreamsListener, Debug,
             "%s:Adding %d feeds and removing %d feeds. newTopic %d. err %d",
             Printable(listenerId_), static_cast<int>(added.size()),
             static_cast<int>(dropped.size()), applied.newTopic, err);
  std::vector<RunnelTopicFeed*> droppedFeeds;
  for (const auto& feed : dropped) droppedFeeds.push_back(feed.get());
  DisablePolling(droppedFeeds, EPC_UNSUBSCRIBE);
  ListenerRebalanceCallback* callback = rebalanceCallback_;
  if (callback != nullptr) callback->IncRefCount();
  if (config().autoOffsetReset() == RESET_LATEST_OFFSET && !added.empty() && !applied.newTopic) {
    // "latest" starts after what is written now, in the instance assigned. The partitions stay
    // the entry's meanwhile: every change to it needs the subscription lock, which this holds.
    const int32_t topicUniq = applied.topicUniq;
    lock.unlock();
    for (RunnelTopicFeed* feed : added) {
      int64_t last = 0;
      // Unknown, the end is looked up again when the partition's start is.
      feed->SetMaxSeqNumAtCreate(
          FindLastSeqNum(feed, topicUniq, &last) == 0 ? LatestStartOffset(last) : -1);
    }
    lock.lock();
  }
  // The consumer stays open meanwhile: a close needs the subscription lock, which this holds.
  const bool changed = !added.empty() || !dropped.empty();
  // The revoke callback's commits of the dropped partitions are asked for under the assignment
  // they were read under, and queued ones keep it (see Commit); the added ones start under the
  // new.
  if (changed) (void)UnsubscribeLockHeld(env, droppedFeeds, callback, lock);
  topic->AdoptAssignment(applied);
  if (changed) {
    if (SubscribeLockHeld(env, added, topic, callback, lock) != 0) {
      // Partitions left without a buffer would stay assigned here and unread: forget them and
      // ask the stream for the whole assignment again, whose reply adds them anew.
      std::vector<int32_t> unassigned;
      for (RunnelTopicFeed* feed : added) {
        if (!subscrToFeedBufferMap_.contains(feed)) unassigned.push_back(feed->topicFeedID());
      }
      topic->RemoveFeeds(unassigned);
      const StringRef stream = topic->streamName();
      RefreshStreamTopicSubscriptions(env, FULL_DISCOVERY, &stream, lock);
    }
  }
  if (callback != nullptr) callback->DecRefCount(env);
  if (err != 0) {
    // A topic already given up (an unsubscribe applying what was parked on it) is not watched.
    if (LookupTopic(topic->streamTopicName()) == topic) AddToUnknownSubscriptionList(topic);
  } else {
    RemoveFromUnknownSubscriptionList(topic);
  }
}

size_t ListenerImpl::WaitingWorkItems(StringRef streamName, bool snapshot) const {
  std::lock_guard lock(listenerMtx_);
  const auto& map = snapshot ? perStreamSubscrWorkQMap_ : perStreamSubscrWorkQMapSave_;
  auto found = map.find(streamName.view());
  return found != map.end() ? found->second->size() : 0;
}

}  // namespace vekt::fs
