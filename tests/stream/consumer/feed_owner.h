// A consumer as a partition buffer and a fetcher see it, for tests of the buffer and of what holds
// it: the mutex, the configuration, the counts and the error list, topic entries of its own, a
// has-data list and a record of the partitions handed to the repair, which puts them back on the
// active list of their fetcher.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "stream/client/runnel_client.h"
#include "stream/client/stream_info.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/feed/feed_buffer.h"
#include "stream/consumer/fetch/message_fetcher.h"
#include "stream/topics/topic_feed.h"

namespace vekt::fs {

class TestFeedOwner : public MessageFetcherOwner {
 public:
  struct Topic {
    int refCount = 0;
    int64_t updateSeqNum = 0;
    int32_t topicUniq = 1;
    bool destroyed = false;
    bool cdc = false;
  };

  std::mutex& ListenerMutex() override { return mutex; }
  const RunnelConfig& config() const override { return cfg; }
  void FeedBufferAllocated() override { ++allocated; }
  void FeedBufferFreed() override { --allocated; }
  void CloseStream(RunnelStreamInfo* sinfo, int err) override {
    closedStreams.emplace_back(sinfo, err);
    if (onClose) onClose(sinfo, err);
  }
  void ReleaseBufferMemClaim(int32_t claim, bool /*updateSizeOnly*/) override { released += claim; }
  void SetThreadUserLocal(VekClient* /*client*/) override {}
  size_t FeedWithErrorListSize() const override { return errors.size(); }
  void AddTopicFeedToFeedWithErrorList(RunnelTopicFeed* feed, int err) override {
    errors.emplace_back(std::unique_ptr<RunnelTopicFeed>(feed), err);
  }
  int FindLastSeqNum(RunnelTopicFeed* /*feed*/, int32_t /*topicUniq*/, int64_t* lastSeq) override {
    ++lastSeqLookups;
    if (lastSeqErr == 0) *lastSeq = lastSeq_;
    return lastSeqErr;
  }
  void ResultSetCreated() override { ++resultSets; }
  void ResultSetReleased() override { --resultSets; }
  void AcquireTopic(ListenerTopicEntry* topic) override { ++Of(topic).refCount; }
  void ReleaseTopic(ListenerTopicEntry* topic) override {
    if (--Of(topic).refCount == 0) Of(topic).destroyed = true;
  }
  int64_t TopicUpdateSeqNum(ListenerTopicEntry* topic) override { return Of(topic).updateSeqNum; }
  int32_t TopicUniq(ListenerTopicEntry* topic) override { return Of(topic).topicUniq; }
  bool NeedCDCDecoder(ListenerTopicEntry* topic, CdcFeedView* /*view*/) override {
    return Of(topic).cdc;
  }

  RunnelClient& StreamsClient() override { return *client; }
  StringRef ListenerId() override { return StringRef(listenerId.data(), listenerId.size()); }
  void AddFeedToHasDataList(FeedBuffer* feed) override {
    if (!feed->pollingEnabled_ || feed->hasData_) return;
    feed->hasData_ = true;
    hasData.push_back(feed);
  }
  void RemoveFeedFromHasDataList(FeedBuffer* feed) override {
    feed->hasData_ = false;
    hasData.erase(std::remove(hasData.begin(), hasData.end(), feed), hasData.end());
  }
  void ScheduleMessageFetcherHelper(MessageFetcher* /*fetcher*/) override { ++helpersAsked; }
  void FetchedNewData() override { ++wakeups; }
  bool TakePollWaitingOnAFetch() override { return std::exchange(pollWaiting, false); }
  void RetryFeedsAndMoveToCorrectFetcher(FetcherWorkItem* wi, FeedBuffer* list) override {
    const std::lock_guard lock(mutex);
    while (list != nullptr) {
      FeedBuffer* next = std::exchange(list->fnext_, nullptr);
      retried.push_back(list);
      wi->fetcher_->RemoveFeedFromInFilling(list);
      wi->fetcher_->AddToActiveFeeds(list);
      list->DecRefCount();
      list = next;
    }
  }
  FeedBuffer* FindAssigned(RunnelTopicFeed* feed) const override {
    const auto found = assigned.find(feed->topicFeedID());
    return found != assigned.end() ? found->second : nullptr;
  }
  MessageFetcher* FetcherOf(const FeedBuffer* buffer) const override {
    return fetcherOf ? fetcherOf(buffer) : nullptr;
  }
  int GetStartOffset(FeedBuffer* feed, int64_t* startOffset) override {
    // What others do while the real look-up has released the mutex.
    if (whileLookingUp) whileLookingUp(feed);
    if (startOffsetErr == 0) *startOffset = startOffset_;
    return startOffsetErr;
  }

  static ListenerTopicEntry* Entry(Topic& topic) {
    return reinterpret_cast<ListenerTopicEntry*>(&topic);
  }
  static Topic& Of(ListenerTopicEntry* topic) { return *reinterpret_cast<Topic*>(topic); }

  // A buffer of partition `feedId` of "/s:t" that owns a reference on `sinfo`, published as the
  // subscription map does: one reference, subscribed.
  FeedBuffer* NewBuffer(RunnelStreamInfo* sinfo, Topic& topic, int feedId,
                        const int64_t* startOffset) {
    auto* fb = new FeedBuffer();
    auto* feed = new RunnelTopicFeed("/s", "t", feedId, true, false);
    feed->Normalize();
    ++topic.refCount;  // the creator's own reference on the entry
    fb->Init(feed, sinfo, Entry(topic), startOffset, this);
    fb->IncRefCount();
    fb->subscribed_ = true;
    return fb;
  }

  std::mutex mutex;
  RunnelConfig cfg;
  RunnelClient* client = nullptr;
  std::string listenerId = "L1";
  std::vector<FeedBuffer*> hasData;
  std::vector<FeedBuffer*> retried;  // in the order the repair got them
  // The subscription map of the one topic, by partition id, as a test sets it; and where the
  // test's fetchers are.
  std::map<int, FeedBuffer*> assigned;
  std::function<MessageFetcher*(const FeedBuffer*)> fetcherOf;
  int helpersAsked = 0;
  int wakeups = 0;
  bool pollWaiting = false;  // a poll waits on a fetch's end (TakePollWaitingOnAFetch)
  int64_t startOffset_ = 0;
  int startOffsetErr = 0;
  std::function<void(FeedBuffer*)> whileLookingUp;
  int allocated = 0;
  int resultSets = 0;
  int64_t released = 0;
  std::vector<std::pair<RunnelStreamInfo*, int>> closedStreams;
  std::function<void(RunnelStreamInfo*, int)> onClose;
  std::vector<std::pair<std::unique_ptr<RunnelTopicFeed>, int>> errors;
  int64_t lastSeq_ = 0;
  int lastSeqErr = 0;
  int lastSeqLookups = 0;
};

}  // namespace vekt::fs
