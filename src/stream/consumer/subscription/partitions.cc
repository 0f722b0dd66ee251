// The partition level of the consumer: partitions assigned and revoked, with the rebalance
// callback told, and fetching of them stopped and started again.
#include <string>
#include <vector>

#include "stream/consumer/listener.h"
#include "stream/consumer/subscription/feed_hooks.h"
#include "stream/consumer/subscription/rebalance_callback.h"
#include "stream/consumer/subscription/topic_entry.h"
#include "stream/topics/topic_feed.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {

namespace {

// The zero byte keeps the names apart: stream "ab" with topic "c" and stream "a" with topic "bc"
// would otherwise both give "abc".
std::string AssignedTopicKey(StringRef stream, StringRef topic) {
  std::string key(stream.view());
  key += '\0';
  key += topic.view();
  return key;
}

}  // namespace

// Returns a copy, since DropTopicPartitions goes on to unsubscribe these feeds, which shrinks the
// list in assignedByTopic_. The pointers are the map's own keys and last only as long as their
// buffers.
std::vector<RunnelTopicFeed*> ListenerImpl::AssignedFeedsOf(const ListenerTopicEntry& topic) const {
  const auto found = assignedByTopic_.find(AssignedTopicKey(topic.streamName(), topic.topicName()));
  return found != assignedByTopic_.end() ? found->second : std::vector<RunnelTopicFeed*>();
}

// Keeps the two maps in step: the topic's list gets the key only when the emplace took it, so an
// equal feed entered twice is listed once.
void ListenerImpl::EnterAssigned(RunnelTopicFeed* key, FeedBuffer* buffer) {
  if (!subscrToFeedBufferMap_.emplace(key, buffer).second) return;
  assignedByTopic_[AssignedTopicKey(key->streamName(), key->topicName())].push_back(key);
}

// Undoes EnterAssigned in both maps. The topic's list goes first, while the iterator that leads to
// the key is still valid. An emptied list is removed with its entry.
void ListenerImpl::EraseAssigned(
    std::unordered_map<RunnelTopicFeed*, FeedBuffer*, FeedHash, FeedEqual>::iterator assigned) {
  RunnelTopicFeed* const key = assigned->first;
  const auto topic = assignedByTopic_.find(AssignedTopicKey(key->streamName(), key->topicName()));
  if (topic != assignedByTopic_.end()) {
    std::erase(topic->second, key);
    if (topic->second.empty()) assignedByTopic_.erase(topic);
  }
  subscrToFeedBufferMap_.erase(assigned);
}

FeedBuffer* ListenerImpl::FindAssigned(RunnelTopicFeed* feed) const {
  auto found = subscrToFeedBufferMap_.find(feed);
  return found != subscrToFeedBufferMap_.end() ? found->second : nullptr;
}

// Feeds not assigned or already detached are passed over. Only EPC_PAUSE sets paused_;
// DropTopicPartitions uses EPC_UNSUBSCRIBE, which leaves the flag as it was.
void ListenerImpl::DisablePolling(const std::vector<RunnelTopicFeed*>& feeds,
                                  EditPollContext context) {
  for (RunnelTopicFeed* feed : feeds) {
    auto found = subscrToFeedBufferMap_.find(feed);
    if (found == subscrToFeedBufferMap_.end() || !found->second->subscribed_) continue;
    feed_hooks::DisablePolling(*this, found->second);
    if (context == EPC_PAUSE) found->second->paused_ = true;
  }
}

void ListenerImpl::EnablePolling(const std::vector<RunnelTopicFeed*>& feeds,
                                 EditPollContext context) {
  for (RunnelTopicFeed* feed : feeds) {
    auto found = subscrToFeedBufferMap_.find(feed);
    if (found == subscrToFeedBufferMap_.end() || !found->second->subscribed_) continue;
    feed_hooks::EnablePolling(*this, found->second);
    if (context == EPC_RESUME) found->second->paused_ = false;
  }
}

// Calls the application with the listener lock released, so that the callback or another thread
// can take it meanwhile. Assignments may therefore change during the call, and callers must look
// up again whatever they need afterwards.
void ListenerImpl::RunRebalanceCallback(JNIEnv_* env, ListenerRebalanceCallback* callback,
                                        bool assign, const std::vector<RunnelTopicFeed*>& feeds,
                                        std::unique_lock<std::mutex>& lock) {
  if (callback == nullptr) return;
  std::vector<RunnelTopicFeed*> copy = feeds;  // the callback may not change our list
  const ListenerImpl* outer = tInRebalanceCallback;
  tInRebalanceCallback = this;
  lock.unlock();
  if (assign) {
    callback->DoPartitionAssignCallback(env, copy.data(), static_cast<uint32_t>(copy.size()));
  } else {
    callback->DoPartitionRevokeCallback(env, copy.data(), static_cast<uint32_t>(copy.size()));
  }
  lock.lock();
  // The former value comes back rather than null, so a callback nested in another leaves the outer
  // one marked.
  tInRebalanceCallback = outer;
}

// Gives each feed without an assignment a buffer, then tells the application. Of five feeds with
// three already assigned, two get buffers. An error returns at once without the callback and
// leaves the buffers made so far in place; ApplyTopicRow answers it by dropping the topic's
// partitions.
int ListenerImpl::SubscribeLockHeld(JNIEnv_* env, const std::vector<RunnelTopicFeed*>& added,
                                    ListenerTopicEntry* topic, ListenerRebalanceCallback* callback,
                                    std::unique_lock<std::mutex>& lock) {
  if (closed_) return EINVAL;
  for (RunnelTopicFeed* feed : added) {
    if (subscrToFeedBufferMap_.contains(feed)) continue;
    VEKT_TRACE(StreamsListener, Info, "Subscribing %s to topic %s partition %d",
               Printable(listenerId_), Printable(feed->topicFullName()), feed->topicFeedID());
    RunnelStreamInfo* stream = nullptr;
    if (const int err = OpenStreamAndCache(feed->streamName(), &stream); err != 0) {
      VEKT_TRACE(StreamsListener, Err, "Error OpenStream");
      VEKT_TRACE(StreamsListener, Err, "CreateNewFeedBuffer failed with err:%lld",
                 static_cast<long long>(err));
      return err;
    }
    // The map key must not depend on the caller's feed, so the names are copied into an object the
    // buffer takes over.
    auto* own =
        new RunnelTopicFeed(feed->topicFullName(), static_cast<uint32_t>(feed->streamName().size()),
                            static_cast<uint32_t>(feed->topicName().size()), feed->topicFeedID(),
                            feed->maxSeqNumAtCreate(),
                            /*copyMem=*/true, /*cacheSendBuffer=*/false);
    own->Normalize();
    FeedBuffer* buffer = feed_hooks::AddFeed(*this, own, stream, topic);
    EnterAssigned(own, buffer);
    VEKT_TRACE(StreamsListener, Debug, "Added feed %p", static_cast<void*>(buffer));
  }
  if (callback != nullptr) {
    // The application sees its new partitions before any of their data.
    DisablePolling(added, EPC_PAUSE);
    RunRebalanceCallback(env, callback, true, added, lock);
    // Each feed is looked up again here, so one revoked during the callback is not switched back
    // on.
    EnablePolling(added, EPC_RESUME);
  }
  return 0;
}

// A buffer already detached by MarkFeedForUnsubscribe is left alone, so both revocation steps may
// run on it.
void ListenerImpl::RemoveFeedFromMessageFetcherMap(FeedBuffer* buffer) {
  if (!buffer->subscribed_) return;
  feed_hooks::RemoveFeed(*this, buffer);
}

void ListenerImpl::RemoveFeedFromSubcriptionMap(RunnelTopicFeed* feed) {
  auto found = subscrToFeedBufferMap_.find(feed);
  if (found == subscrToFeedBufferMap_.end()) return;
  FeedBuffer* buffer = found->second;
  RemoveFeedFromMessageFetcherMap(buffer);
  VEKT_TRACE(StreamsListener, Debug, "Removing feed %p", static_cast<void*>(buffer));
  // The key is the buffer's identity: out of the map before the buffer may go with it. Holders
  // of other references (a fetch, a result set, a commit) free it when they are done.
  EraseAssigned(found);
  // Gives up the reference AddFeed took for the map. `feed` may be the key that goes with the
  // buffer, so it must not be used after this.
  buffer->DecRefCount();
}

int ListenerImpl::UnsubscribeLockHeld(JNIEnv_* env, const std::vector<RunnelTopicFeed*>& dropped,
                                      ListenerRebalanceCallback* callback,
                                      std::unique_lock<std::mutex>& lock) {
  if (closed_) return EINVAL;
  // The partitions are still assigned while the application hears they go.
  RunRebalanceCallback(env, callback, false, dropped, lock);
  for (RunnelTopicFeed* feed : dropped) {
    VEKT_TRACE(StreamsListener, Info, "Unsubscribing %s from topic %s partition %d",
               Printable(listenerId_), Printable(feed->topicFullName()), feed->topicFeedID());
    RemoveFeedFromSubcriptionMap(feed);
  }
  return 0;
}

// Takes subscriptionMtx_ before listenerMtx_, the order the refresh threads use too. Feeds are
// revoked one call at a time, so the callback hears of them singly.
void ListenerImpl::UnsubscribeFeeds(RunnelTopicFeed* const* feeds, uint32_t nFeeds) {
  std::unique_lock subscription(subscriptionMtx_);
  std::unique_lock lock(listenerMtx_);
  for (uint32_t i = 0; i < nFeeds; ++i) {
    ListenerTopicEntry* topic = LookupTopic(feeds[i]->topicFullName());
    if (topic == nullptr) continue;
    // Holds the topic while the callback runs without the lock.
    topic->AcquireTopic();
    (void)UnsubscribeLockHeld(nullptr, {feeds[i]}, rebalanceCallback_, lock);
    topic->ReleaseTopic();
  }
}

// First half of a revocation: fetching ends and subscribed_ is cleared, but the entry stays in the
// map until RemoveFeedFromSubcriptionMap takes it out.
void ListenerImpl::MarkFeedForUnsubscribe(const std::vector<RunnelTopicFeed*>& feeds) {
  // A partition without an assignment is passed over: the ones after it are still revoked and
  // must stop fetching.
  for (RunnelTopicFeed* feed : feeds) {
    auto found = subscrToFeedBufferMap_.find(feed);
    if (found != subscrToFeedBufferMap_.end()) RemoveFeedFromMessageFetcherMap(found->second);
  }
}

}  // namespace vekt::fs
