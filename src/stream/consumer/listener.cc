// The consumer's subscriptions: its construction and destruction, the subscribe calls by topic
// list, pattern and explicit partitions, unsubscribe, the subscription and assignment listings,
// the subscribed and unknown topics, and the waits and wakeup that its threads share.
#include "stream/consumer/listener.h"

#include <unistd.h>

#include <chrono>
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

// Without a default client the answer is false. The constructor keeps the result, and the
// destructor chooses by it what to wait for.
bool AsyncSubscriptionWork() {
  VekClient* client = stream_clusters::GetDefaultVekClient();
  return client != nullptr && client->params().asyncSubscriptionCallbackEnabled;
}

// Drops the status of the normalization, so callers must check the result themselves, through
// IsPlainTopicName or ParseAndValidate.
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

// With FeedEqual, lets a container keyed by feed pointers treat two objects for the same feed as
// one key; feeds that compare equal must therefore hash alike.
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

// Tears down in stages: subscriptions are dropped and closed_ is set under both locks, threads are
// stopped with neither held, then the listener lock is taken again while work and heartbeats drain
// and what they used is freed. The waits on listenerGrpCV_ release that lock meanwhile.
ListenerImpl::~ListenerImpl() {
  {
    std::unique_lock subscription(subscriptionMtx_);
    std::unique_lock lock(listenerMtx_);
    UnsubscribeInternal();
    RefreshStreamTopicSubscriptions(nullptr, lock);
    closed_ = true;
  }
  // Neither lock is held here, since background work such as a heartbeat needs the listener lock
  // to finish.
  EndBackgroundWork();
  StopFetcherThreads();
  StopTopicRefresherPA();
  std::unique_lock lock(listenerMtx_);
  if (asyncSubscriptionCallbackEnabled_) {
    listenerGrpCV_.wait(lock, [this] { return nSubscrWorkItems_ == 0; });
  } else {
    // In synchronous mode only work that is running is awaited; items still queued are freed
    // below.
    listenerGrpCV_.wait(lock, [this] { return !syncSubscrWorkRunInProgress_; });
    VEKT_TRACE(StreamsListener, Debug, "ListenerImpl %p destructor: nsubscrworkitems left %d ",
               static_cast<void*>(this), nSubscrWorkItems_);
  }
  // Every heartbeat ends before its item goes.
  while (!perServerHBWorkItemMap_.empty()) {
    SubscriberHBWorkItem* item = perServerHBWorkItemMap_.begin()->second;
    listenerGrpCV_.wait(lock, [item] { return !item->hbEnqueued(); });
    // The item removes its map entry when its last reference goes, so the loop tests the map and
    // not the item, which may be freed. This must come before the work queues are deleted, because
    // RemoveStream writes to them.
    while (!perServerHBWorkItemMap_.empty() && perServerHBWorkItemMap_.begin()->second == item) {
      item->Release();
    }
  }
  if (joinerHBWorkItem_ != nullptr) {
    // SendHeartbeat still touches the item after its RPC, so it cannot be destroyed until the flag
    // clears.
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
  // Each removal changes the map, so the loop starts over from the first entry instead of
  // advancing an iterator.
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

// Does the destructor's first stage but leaves the object in place: later calls such as
// SubscribeTopics, Unsubscribe and Wakeup see closed_ and refuse. The last two steps run after the
// block; WakeWaiters takes the listener lock itself, and a std::mutex cannot be locked twice by
// one thread.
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

// Replaces the current topics with the named ones. Null, invalid and repeated names and patterns
// are skipped, and the call still returns 0. When called for a regex subscription it only adds
// topics; the caller then holds both locks and takes care of flags, callback and refresh.
int ListenerImpl::SubscribeTopics(JNIEnv_* env, const char* const* streamTopics, uint32_t nTopics,
                                  ListenerRebalanceCallback* callback, bool fromRegexSubscription) {
  std::unique_lock<std::mutex> subscription(subscriptionMtx_, std::defer_lock);
  std::unique_lock<std::mutex> lock(listenerMtx_, std::defer_lock);
  // std::lock takes both without risk of deadlock. In the regex case the two objects stay
  // unlocked, as the thread must not lock mutexes it already holds.
  if (!fromRegexSubscription) std::lock(subscription, lock);
  if (closed_) {
    VEKT_TRACE(StreamsListener, Err, "Subscribe failed as ListenerImpl is marked for close");
    return EINVAL;
  }
  // The three kinds of subscription exclude each other until Unsubscribe clears the flags; adding
  // topics on behalf of a regex subscription is the exception.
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
    // Two equal names, say /s:t twice, give one entry. AddToSubscriptionHashMap counts a reference
    // before inserting, so it must not be given a name already present.
    if (LookupTopic(normalized) != nullptr) continue;
    AddToSubscriptionHashMap(new ListenerTopicEntry(normalized, type));
  }
  if (fromRegexSubscription) return 0;
  hasTopicSubscr_ = true;
  // Comes after the old topics were dropped, so that the previous callback hears of its feeds
  // being taken away, not the new one.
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
  // A blacklist that does not parse is left out and the subscription stands; an invalid pattern
  // fails the call.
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

// Adds explicit partitions; only REPLACE drops the earlier ones first. Partitions 0 and 1 of /s:t
// end up in one topic entry, as the second finds the entry the first created.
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
  // Explicit partitions come without a callback. The old one goes only now, since the REPLACE
  // refresh above may still have used it.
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
  // Cleared last because UnsubscribeInternal acts only while hasRegexSubscr_ is set. After this, a
  // subscription of another kind is accepted.
  hasTopicSubscr_ = hasFeedSubscr_ = hasRegexSubscr_ = false;
  return 0;
}

// Drops the patterns only and leaves the flags alone; the callers here follow it with
// RefreshStreamTopicSubscriptions, which drops the topics.
void ListenerImpl::UnsubscribeInternal() {
  if (!hasRegexSubscr_) return;
  regexTopicSubscription_.reset();
  regexTopicBlacklist_.reset();
}

// Hands the caller newly allocated arrays and strings, to be freed with delete[]. Sizes leave out
// the terminating NUL: /s:t has size 4 in a 5-byte buffer. With no topics the array is non-null
// but the count is 0.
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
  // A thread inside this consumer's rebalance callback already holds the subscription lock and
  // must not take it again. Comparing with this still takes the lock when the callback belongs to
  // another consumer.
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
    // A copy with its own memory, so the result stays usable after the assignment changes; the
    // caller owns it.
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

// Returns null when absent. The pointer is borrowed: no reference is taken, so a caller that lets
// go of the listener lock must acquire one first.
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
  // The name is read for the erase before the reference is dropped, as that may free the topic.
  if (topicSubscriptions_.erase(topic->streamTopicName().view()) > 0) topic->ReleaseTopic();
}

void ListenerImpl::ConditionalWaitMSLockHeld(std::unique_lock<std::mutex>& lock,
                                             uint64_t milliSeconds,
                                             std::condition_variable& condvar) {
  // The count tells a real wakeup from a spurious one: with 7 seen, the wait ends when WakeWaiters
  // makes it 8, when closed_ is found set, or at the timeout.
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
  // Raised under the lock, so a waiter cannot miss it between testing the count and going to
  // sleep.
  ++wakeups_;
  condvar.notify_all();
}

void ListenerImpl::Wakeup() {
  std::lock_guard lock(listenerMtx_);
  if (closed_) {
    VEKT_TRACE(StreamsListener, Err, "Wakeup failed as ListenerImpl is marked for close");
    return;
  }
  // Stays set until CheckAndResetWakeup consumes it, so a wakeup with no poll waiting is kept;
  // several before that count as one.
  wakeup_ = true;
  SignalPolls();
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
  // The topics are copied out because the loop erases from the map and the callback releases the
  // lock in between.
  std::vector<ListenerTopicEntry*> all;
  all.reserve(topicSubscriptions_.size());
  for (const auto& [name, topic] : topicSubscriptions_) all.push_back(topic);
  for (ListenerTopicEntry* topic : all) {
    topic->AcquireTopic();  // across the callback, which releases the lock
    const std::vector<RunnelTopicFeed*> feeds = AssignedFeedsOf(*topic);
    if (!feeds.empty()) {
      // Polling stops first, as the lock is released during the next call and a poll in that gap
      // could still read from feeds being taken away.
      DisablePolling(feeds, EPC_UNSUBSCRIBE);
      (void)UnsubscribeLockHeld(env, feeds, rebalanceCallback_, lock);
    }
    if (topic->type() == LG_TOPIC_SUBSCRIPTION) {
      auto& list = dropped[topic->streamName().view()];
      if (list == nullptr) list = new std::vector<ListenerTopicEntry*>;
      // A second reference, for the list: the loop's own and the map's are both gone by the end of
      // this pass.
      topic->AcquireTopic();
      list->push_back(topic);
    }
    RemoveFromUnknownSubscriptionList(topic);
    RemoveFromSubscriptionHashMap(topic);
    topic->ReleaseTopic();
  }
  if (!dropped.empty()) EnqueueSubscriptionWorkItem(UNSUBSCRIBE_TOPICS, &dropped, lock);
}

// Returns a copy made under the lock; a reference would let the caller read the id without it.
std::string ListenerImpl::listenerId() const {
  std::lock_guard lock(listenerMtx_);
  return listenerId_;
}

uint64_t ListenerImpl::groupGenerationID() const {
  std::lock_guard lock(listenerMtx_);
  return groupGenerationID_;
}

// Flag, map entry and reference change together, so adding a topic twice takes only one reference.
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
  // Last, because it may free the topic.
  topic->ReleaseTopic();
}

// Takes the listener lock itself, so unlike LookupTopic it must not be called with that lock held.
bool ListenerImpl::IsOnUnknownList(StringRef streamTopicName) const {
  std::lock_guard lock(listenerMtx_);
  return unknownTopics_.contains(streamTopicName.view());
}

}  // namespace vekt::fs
