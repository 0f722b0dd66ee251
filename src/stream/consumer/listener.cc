#include "stream/consumer/listener.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"
#include "base/guid.h"
#include "client/vek_client.h"
#include "proto/common.pb.h"
#include "proto/runnelserver.pb.h"
#include "stream/client/stream_clusters.h"
#include "stream/client/stream_info.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/subscription/feed_hooks.h"
#include "stream/consumer/subscription/rebalance_callback.h"
#include "stream/consumer/subscription/regex_subscription.h"
#include "stream/consumer/subscription/topic_entry.h"
#include "stream/topics/topic_feed.h"
#include "stream/topics/topic_names.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

bool AsyncSubscriptionWork() {
  VekClient* client = stream_clusters::GetDefaultVekClient();
  return client != nullptr && client->params().asyncSubscriptionCallbackEnabled;
}

StringRef Normalized(StringRef name) {
  StringRef out;
  (void)stream_clusters::GetNormalizedStreamName(name, &out);
  return out;
}

// A plain topic's full name; a pattern is refused like an invalid name.
bool IsPlainTopicName(StringRef name) {
  uint32_t streamSz = 0;
  uint32_t topicSz = 0;
  bool isRegex = false;
  return CheckFullPathIsValid(name, &streamSz, &topicSz, &isRegex) == 0 && !isRegex;
}

}  // namespace

size_t FeedHash::operator()(RunnelTopicFeed* feed) const { return feed->hash(); }

bool FeedEqual::operator()(RunnelTopicFeed* a, RunnelTopicFeed* b) const { return a->equals(*b); }

ListenerImpl::ListenerImpl(const RunnelConfig* config, int* errOut, JNIEnv_* env,
                           _jobject* userInfo, const CredentialsMsg* userCreds)
    : RunnelClient(config, errOut, RunnelMagic::kConsumer, env, userInfo, userCreds),
      listenerId_(GenerateGuidAsString()),
      pid_(static_cast<int32_t>(getpid())),
      memBudget_(RunnelClient::config().bufferMaxSize()),
      asyncSubscriptionCallbackEnabled_(AsyncSubscriptionWork()) {
  CountLive(1);
  SetUpClientId();
}

ListenerImpl::~ListenerImpl() {
  {
    std::unique_lock subscription(subscriptionMtx_);
    std::unique_lock lock(listenerMtx_);
    UnsubscribeInternal();
    RefreshStreamTopicSubscriptions(nullptr, lock);
    closed_ = true;
  }
  EndBackgroundWork();
  StopFetcherThreads();
  StopTopicRefresherPA();
  std::unique_lock lock(listenerMtx_);
  if (asyncSubscriptionCallbackEnabled_) {
    listenerGrpCV_.wait(lock, [this] { return nSubscrWorkItems_ == 0; });
  } else {
    listenerGrpCV_.wait(lock, [this] { return !syncSubscrWorkRunInProgress_; });
    VEKT_TRACE(StreamsListener, Debug, "ListenerImpl %p destructor: nsubscrworkitems left %d ",
               static_cast<void*>(this), nSubscrWorkItems_);
  }
  // Every heartbeat ends before its item goes.
  while (!perServerHBWorkItemMap_.empty()) {
    SubscriberHBWorkItem* item = perServerHBWorkItemMap_.begin()->second;
    listenerGrpCV_.wait(lock, [item] { return !item->hbEnqueued(); });
    while (!perServerHBWorkItemMap_.empty() && perServerHBWorkItemMap_.begin()->second == item) {
      item->Release();
    }
  }
  if (joinerHBWorkItem_ != nullptr) {
    listenerGrpCV_.wait(lock, [this] { return !joinerHBWorkItem_->hbEnqueued(); });
    joinerHBWorkItem_.reset();
  }
  if (joinCallback_ != nullptr) joinCallback_->DecRefCount(nullptr);
  joinCallback_ = nullptr;
  // What still waits is freed unprocessed.
  for (auto* map : {&perStreamSubscrWorkQMap_, &perStreamSubscrWorkQMapSave_}) {
    for (auto& [name, queue] : *map) {
      queue->FreeWaitingItems();
      SubscrWorkQueue::DeleteWorkQueue(std::move(queue), lock);
    }
    map->clear();
  }
  while (!subscrToFeedBufferMap_.empty()) {
    RemoveFeedFromSubcriptionMap(subscrToFeedBufferMap_.begin()->first);
  }
  for (auto& [name, topic] : unknownTopics_) topic->ReleaseTopic();
  unknownTopics_.clear();
  if (rebalanceCallback_ != nullptr) rebalanceCallback_->DecRefCount(nullptr);
  rebalanceCallback_ = nullptr;
  feedsWithError_.clear();
  FreedBatches::Free(freedBuffers_.Take());
  lock.unlock();
  VEKT_TRACE(StreamsListener, Info, "Closed ListenerImpl %llu",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
  CountLive(-1);
}

bool ListenerImpl::isGroupMember() const { return !config().groupId().empty(); }

void ListenerImpl::Close(JNIEnv_* env) {
  {
    std::unique_lock subscription(subscriptionMtx_);
    std::unique_lock lock(listenerMtx_);
    UnsubscribeInternal();
    RefreshStreamTopicSubscriptions(env, lock);
    closed_ = true;
    CloseFetchersLockHeld();
  }
  CloseTopicRefreshersPA(env);
  WakeWaiters(genericCV_);
}

int ListenerImpl::RefuseWhenClosed() const {
  if (!closed_) return 0;
  VEKT_TRACE(StreamsListener, Err, "subscribe failed as ListenerImpl is marked for close");
  return EINVAL;
}

void ListenerImpl::ReplaceCallback(JNIEnv_* env, ListenerRebalanceCallback* callback) {
  if (rebalanceCallback_ != nullptr) rebalanceCallback_->DecRefCount(env);
  if (callback != nullptr) callback->IncRefCount();
  rebalanceCallback_ = callback;
  VEKT_TRACE(StreamsListener, Debug, "Setting callback %p", static_cast<void*>(callback));
}

int ListenerImpl::SubscribeTopics(JNIEnv_* env, const char* const* streamTopics, uint32_t nTopics,
                                  ListenerRebalanceCallback* callback, bool fromRegexSubscription) {
  std::unique_lock<std::mutex> subscription(subscriptionMtx_, std::defer_lock);
  std::unique_lock<std::mutex> lock(listenerMtx_, std::defer_lock);
  if (!fromRegexSubscription) std::lock(subscription, lock);
  if (closed_) {
    VEKT_TRACE(StreamsListener, Err, "Subscribe failed as ListenerImpl is marked for close");
    return EINVAL;
  }
  if (hasFeedSubscr_ || (hasRegexSubscr_ && !fromRegexSubscription)) {
    VEKT_TRACE(StreamsListener, Err,
               "Can not subscribe to topics after subscribing to partitions (%d) or regex (%d/%d)",
               hasFeedSubscr_, hasRegexSubscr_, fromRegexSubscription);
    return EINVAL;
  }
  if (!fromRegexSubscription) {
    UnsubscribeInternal();
    RefreshStreamTopicSubscriptions(env, lock);
  }
  const TopicSubscriptionType type =
      isGroupMember() ? LG_TOPIC_SUBSCRIPTION : NONE_LG_TOPIC_SUBSCRIPTION;
  for (uint32_t i = 0; i < nTopics; ++i) {
    const char* name = streamTopics[i];
    VEKT_TRACE(StreamsListener, Debug, "subscribing to topic %s (%d/%d)",
               name != nullptr ? name : "(nil)", i, nTopics);
    if (name == nullptr) continue;
    const StringRef normalized = Normalized(StringRef(name));
    if (!IsPlainTopicName(normalized)) {
      VEKT_TRACE(StreamsListener, Err, "Invalid stream/topic name %s, unable to subscribe",
                 Printable(std::string_view(name)));
      continue;
    }
    if (LookupTopic(normalized) != nullptr) continue;
    AddToSubscriptionHashMap(new ListenerTopicEntry(normalized, type));
  }
  if (fromRegexSubscription) return 0;
  hasTopicSubscr_ = true;
  ReplaceCallback(env, callback);
  firstPollPending_ = true;
  subscribePending_ = true;
  RefreshStreamTopicSubscriptions(env, SUBSCRIBE_TOPICS, nullptr, lock);
  return 0;
}

int ListenerImpl::SubscribeRegex(JNIEnv_* env, const char* regexTopic, const char* topicBlacklist,
                                 ListenerRebalanceCallback* callback) {
  std::unique_lock subscription(subscriptionMtx_);
  std::unique_lock lock(listenerMtx_);
  if (const int err = RefuseWhenClosed(); err != 0) return err;
  if (hasTopicSubscr_ || hasFeedSubscr_) {
    VEKT_TRACE(StreamsListener, Err,
               "Can not subscribe to regex after subscribing to topics (%d) or partitions (%d)",
               hasTopicSubscr_, hasFeedSubscr_);
    return EINVAL;
  }
  UnsubscribeInternal();
  RefreshStreamTopicSubscriptions(env, lock);
  auto pattern = std::make_unique<RegexSubscription>(Normalized(StringRef(regexTopic)));
  std::unique_ptr<RegexSubscription> blacklist;
  if (topicBlacklist != nullptr) {
    blacklist = std::make_unique<RegexSubscription>(Normalized(StringRef(topicBlacklist)));
  }
  if (const int err = pattern->ParseAndValidate(keyFormat()); err != 0) return err;
  VEKT_TRACE(StreamsListener, Debug, "Added regex subscription for %s",
             Printable(pattern->regexFullPath));
  hasRegexSubscr_ = true;
  regexTopicSubscription_ = std::move(pattern);
  if (blacklist != nullptr && blacklist->ParseAndValidate(keyFormat()) == 0) {
    VEKT_TRACE(StreamsListener, Debug, "Added regex blacklist subscription for %s",
               Printable(blacklist->regexFullPath));
    regexTopicBlacklist_ = std::move(blacklist);
  }
  ReplaceCallback(env, callback);
  firstPollPending_ = true;
  RefreshStreamTopicSubscriptions(env, SUBSCRIBE_TOPICS, nullptr, lock);
  return 0;
}

int ListenerImpl::SubscribeFeeds(JNIEnv_* env, RunnelTopicFeed* const* feeds, uint32_t nFeeds,
                                 AssignMode mode) {
  std::unique_lock subscription(subscriptionMtx_);
  std::unique_lock lock(listenerMtx_);
  if (const int err = RefuseWhenClosed(); err != 0) return err;
  if (hasTopicSubscr_ || hasRegexSubscr_) {
    VEKT_TRACE(StreamsListener, Err,
               "Can not subscribe to partitions after subscribing to topics (%d) or regex (%d)",
               hasTopicSubscr_, hasRegexSubscr_);
    return EINVAL;
  }
  if (mode == REPLACE) {
    UnsubscribeInternal();
    RefreshStreamTopicSubscriptions(env, lock);
  }
  for (uint32_t i = 0; i < nFeeds; ++i) {
    RunnelTopicFeed* feed = feeds[i];
    const StringRef name = feed->topicFullName();
    ListenerTopicEntry* topic = LookupTopic(name);
    if (topic == nullptr) {
      topic = new ListenerTopicEntry(name, EXPLICIT_FEED_SUBSCRIPTION);
      AddToSubscriptionHashMap(topic);
    }
    topic->AddExplicitFeed(feed->topicFeedID());
  }
  hasFeedSubscr_ = true;
  if (rebalanceCallback_ != nullptr) rebalanceCallback_->DecRefCount(env);
  rebalanceCallback_ = nullptr;
  firstPollPending_ = true;
  RefreshStreamTopicSubscriptions(env, SUBSCRIBE_TOPICS, nullptr, lock);
  return 0;
}

int ListenerImpl::Unsubscribe(JNIEnv_* env) {
  std::unique_lock subscription(subscriptionMtx_);
  std::unique_lock lock(listenerMtx_);
  if (closed_) {
    VEKT_TRACE(StreamsListener, Err, "Unsubscribe failed as ListenerImpl is marked for close");
    return EINVAL;
  }
  UnsubscribeInternal();
  RefreshStreamTopicSubscriptions(env, lock);
  hasTopicSubscr_ = hasFeedSubscr_ = hasRegexSubscr_ = false;
  return 0;
}

void ListenerImpl::UnsubscribeInternal() {
  if (!hasRegexSubscr_) return;
  regexTopicSubscription_.reset();
  regexTopicBlacklist_.reset();
}

int ListenerImpl::GetSubscriptionList(JNIEnv_*, char*** topicNames, int** topicNameSizes,
                                      uint32_t* topicNamesSz) {
  *topicNames = nullptr;
  *topicNamesSz = 0;
  if (topicNameSizes != nullptr) *topicNameSizes = nullptr;
  std::scoped_lock locks(subscriptionMtx_, listenerMtx_);
  if (closed_) {
    VEKT_TRACE(StreamsListener, Err,
               "GetSubscriptionList failed as ListenerImpl is marked for close");
    return EINVAL;
  }
  if (!hasTopicSubscr_ && !hasRegexSubscr_) {
    VEKT_TRACE(StreamsListener, Err,
               "GetSubscriptionList failed as Listener does not have topic or regex subscription");
    return EINVAL;
  }
  const size_t n = topicSubscriptions_.size();
  auto** names = new char*[n];
  int* sizes = topicNameSizes != nullptr ? new int[n] : nullptr;
  size_t i = 0;
  for (const auto& [name, topic] : topicSubscriptions_) {
    names[i] = new char[name.size() + 1];
    std::memcpy(names[i], name.data(), name.size());
    names[i][name.size()] = '\0';
    if (sizes != nullptr) sizes[i] = static_cast<int>(name.size());
    ++i;
  }
  *topicNames = names;
  if (topicNameSizes != nullptr) *topicNameSizes = sizes;
  *topicNamesSz = static_cast<uint32_t>(n);
  return 0;
}

// The consumer whose rebalance callback this thread is running, which holds its subscription
// lock meanwhile.
thread_local const ListenerImpl* ListenerImpl::tInRebalanceCallback = nullptr;

int ListenerImpl::GetAssignmentList(JNIEnv_*, RunnelTopicFeed*** topicFeed, uint32_t* nFeeds) {
  *topicFeed = nullptr;
  *nFeeds = 0;
  std::unique_lock<std::mutex> subscription(subscriptionMtx_, std::defer_lock);
  if (tInRebalanceCallback != this) subscription.lock();
  std::lock_guard lock(listenerMtx_);
  if (closed_) {
    VEKT_TRACE(StreamsListener, Err,
               "GetAssignmentList failed as ListenerImpl is marked for close");
    return EINVAL;
  }
  const size_t n = subscrToFeedBufferMap_.size();
  auto** out = new RunnelTopicFeed*[n];
  size_t i = 0;
  for (const auto& [feed, assigned] : subscrToFeedBufferMap_) {
    const StringRef full = feed->topicFullName();
    auto* copy = new RunnelTopicFeed(full, static_cast<uint32_t>(feed->streamName().size()),
                                     static_cast<uint32_t>(feed->topicName().size()),
                                     feed->topicFeedID(), /*copyMem=*/true,
                                     /*cacheSendBuffer=*/false);
    copy->Normalize();
    out[i++] = copy;
  }
  *topicFeed = out;
  *nFeeds = static_cast<uint32_t>(n);
  return 0;
}

ListenerTopicEntry* ListenerImpl::LookupTopic(const StringRef& streamTopicName) const {
  auto found = topicSubscriptions_.find(streamTopicName.view());
  return found != topicSubscriptions_.end() ? found->second : nullptr;
}

void ListenerImpl::AddToSubscriptionHashMap(ListenerTopicEntry* topic) {
  VEKT_TRACE(StreamsListener, Debug, "%s:Adding topic %s to topic hash map",
             Printable(config().clientId()), Printable(topic->streamTopicName()));
  topic->AcquireTopic();
  topicSubscriptions_.emplace(topic->streamTopicName().view(), topic);
}

void ListenerImpl::RemoveFromSubscriptionHashMap(ListenerTopicEntry* topic) {
  VEKT_TRACE(StreamsListener, Debug, "%s:Removing topic %s from topic hash  map",
             Printable(config().clientId()), Printable(topic->streamTopicName()));
  if (topicSubscriptions_.erase(topic->streamTopicName().view()) > 0) topic->ReleaseTopic();
}

void ListenerImpl::ConditionalWaitMSLockHeld(std::unique_lock<std::mutex>& lock,
                                             uint64_t milliSeconds,
                                             std::condition_variable& condvar) {
  const uint64_t seen = wakeups_;
  (void)WaitFor(condvar, lock, std::chrono::milliseconds(milliSeconds),
                [&] { return wakeups_ != seen || closed_; });
}

void ListenerImpl::ConditionalWaitMS(uint64_t milliSeconds, std::condition_variable& condvar) {
  std::unique_lock lock(listenerMtx_);
  if (!closed_) ConditionalWaitMSLockHeld(lock, milliSeconds, condvar);
}

void ListenerImpl::WakeWaiters(std::condition_variable& condvar) {
  std::lock_guard lock(listenerMtx_);
  ++wakeups_;
  condvar.notify_all();
}

void ListenerImpl::Wakeup() {
  std::lock_guard lock(listenerMtx_);
  if (closed_) {
    VEKT_TRACE(StreamsListener, Err, "Wakeup failed as ListenerImpl is marked for close");
    return;
  }
  wakeup_ = true;
  listenerFetchDataCv_.notify_all();
  listenerGrpCV_.notify_all();  // a poll that waits for another one's subscription work
}

int ListenerImpl::CheckAndResetWakeup() {
  if (!wakeup_) return 0;
  wakeup_ = false;
  return EINTR;
}

void ListenerImpl::FreeTopicListMap(TopicListMap* map) {
  for (auto& [name, list] : *map) {
    for (ListenerTopicEntry* topic : *list) topic->ReleaseTopic();
    delete list;
  }
  map->clear();
}

void ListenerImpl::RefreshStreamTopicSubscriptions(JNIEnv_* env,
                                                   std::unique_lock<std::mutex>& lock) {
  // The group topics dropped go to their streams' meta servers, so that the groups stop
  // assigning their partitions here.
  TopicListMap dropped;
  std::vector<ListenerTopicEntry*> all;
  all.reserve(topicSubscriptions_.size());
  for (const auto& [name, topic] : topicSubscriptions_) all.push_back(topic);
  for (ListenerTopicEntry* topic : all) {
    topic->AcquireTopic();  // across the callback, which releases the lock
    const std::vector<RunnelTopicFeed*> feeds = AssignedFeedsOf(*topic);
    if (!feeds.empty()) {
      DisablePolling(feeds, EPC_UNSUBSCRIBE);
      (void)UnsubscribeLockHeld(env, feeds, rebalanceCallback_, lock);
    }
    if (topic->type() == LG_TOPIC_SUBSCRIPTION) {
      auto& list = dropped[topic->streamName().view()];
      if (list == nullptr) list = new std::vector<ListenerTopicEntry*>;
      topic->AcquireTopic();
      list->push_back(topic);
    }
    RemoveFromUnknownSubscriptionList(topic);
    RemoveFromSubscriptionHashMap(topic);
    topic->ReleaseTopic();
  }
  if (!dropped.empty()) EnqueueSubscriptionWorkItem(UNSUBSCRIBE_TOPICS, &dropped, lock);
}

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
  if (!asyncSubscriptionCallbackEnabled_) listenerFetchDataCv_.notify_all();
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
  std::vector<SubscriberHBWorkItem*> items;
  for (const auto& [key, item] : perServerHBWorkItemMap_) items.push_back(item);
  for (SubscriberHBWorkItem* item : items) (void)item->EnqueuHeartbeat();
  if (joinerHBWorkItem_ != nullptr) (void)joinerHBWorkItem_->EnqueuHeartbeat();
}

std::string ListenerImpl::listenerId() const {
  std::lock_guard lock(listenerMtx_);
  return listenerId_;
}

uint64_t ListenerImpl::groupGenerationID() const {
  std::lock_guard lock(listenerMtx_);
  return groupGenerationID_;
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
  if (callback != nullptr) callback->IncRefCount();
  if (joinCallback_ != nullptr) joinCallback_->DecRefCount(env);
  joinCallback_ = callback;
  if (joinerHBWorkItem_ == nullptr) {
    InitJoinerHBWorkItem(lock);
    if (joinerHBWorkItem_ == nullptr) resp->set_joinstatus(STREAM_UNAVAILABLE);
  }
}

void ListenerImpl::InitJoinerHBWorkItem(std::unique_lock<std::mutex>& lock) {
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
  callback->DecRefCount(env);
}

void ListenerImpl::WaitForSubscriptionWork() {
  std::unique_lock lock(listenerMtx_);
  listenerGrpCV_.wait(lock, [this] { return nSubscrWorkItems_ == 0; });
}

void ListenerImpl::WaitForHeartbeats() {
  std::unique_lock lock(listenerMtx_);
  listenerGrpCV_.wait(lock, [this] {
    for (const auto& [key, item] : perServerHBWorkItemMap_) {
      if (item->hbEnqueued()) return false;
    }
    return joinerHBWorkItem_ == nullptr || !joinerHBWorkItem_->hbEnqueued();
  });
}

void ListenerImpl::RefreshTopicSubscriptions(JNIEnv_* env, const StringRef* streamName) {
  std::unique_lock subscription(subscriptionMtx_);
  std::unique_lock lock(listenerMtx_);
  if (closed_) return;
  RefreshStreamTopicSubscriptions(env, FULL_DISCOVERY, streamName, lock);
}

void ListenerImpl::RunHeartbeats() {
  {
    std::lock_guard lock(listenerMtx_);
    if (closed_) return;
  }
  for (;;) {
    Heartbeat();
    ConditionalWaitMS(1000, genericCV_);
    std::lock_guard lock(listenerMtx_);
    if (closed_) return;
  }
}

void ListenerImpl::SetHeartbeatArrivalHook(std::function<void()> arrived) {
  std::lock_guard lock(listenerMtx_);
  heartbeatArrived_ = std::move(arrived);
}

int32_t ListenerImpl::MissedHeartbeats(StringRef streamName) const {
  std::lock_guard lock(listenerMtx_);
  auto live = perStreamSubscrWorkQMapSave_.find(streamName.view());
  if (live == perStreamSubscrWorkQMapSave_.end() || live->second->heartbeatWI_ == nullptr) {
    return -1;
  }
  return live->second->heartbeatWI_->missedServerHB();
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

void ListenerImpl::AddToUnknownSubscriptionList(ListenerTopicEntry* topic) {
  if (topic->isOnUnknownList()) return;
  topic->AcquireTopic();
  topic->setOnUnknownList(true);
  unknownTopics_.emplace(topic->streamTopicName().view(), topic);
}

void ListenerImpl::RemoveFromUnknownSubscriptionList(ListenerTopicEntry* topic) {
  if (!topic->isOnUnknownList()) return;
  unknownTopics_.erase(topic->streamTopicName().view());
  topic->setOnUnknownList(false);
  topic->ReleaseTopic();
}

bool ListenerImpl::IsOnUnknownList(StringRef streamTopicName) const {
  std::lock_guard lock(listenerMtx_);
  return unknownTopics_.contains(streamTopicName.view());
}

size_t ListenerImpl::WaitingWorkItems(StringRef streamName, bool snapshot) const {
  std::lock_guard lock(listenerMtx_);
  const auto& map = snapshot ? perStreamSubscrWorkQMap_ : perStreamSubscrWorkQMapSave_;
  auto found = map.find(streamName.view());
  return found != map.end() ? found->second->size() : 0;
}

}  // namespace vekt::fs
