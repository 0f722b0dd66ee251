// Seek: an assigned partition gets a new buffer that starts where it is asked to, and the old one
// leaves the subscription map and its fetcher.
#include <cerrno>
#include <cstdint>
#include <vector>

#include "stream/consumer/feed/feed_buffer.h"
#include "stream/consumer/listener.h"
#include "stream/consumer/subscription/topic_entry.h"
#include "stream/topics/topic_feed.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr int64_t kEndMarker = INT64_MAX;

}  // namespace

int ListenerImpl::CreateNewFeedBuffer(RunnelTopicFeed* feed, ListenerTopicEntry* topic,
                                      int64_t startOffset, FeedBuffer** buffer) {
  *buffer = nullptr;
  RunnelStreamInfo* stream = nullptr;
  if (const int err = OpenStreamAndCache(feed->streamName(), &stream); err != 0) return err;
  auto* own =
      new RunnelTopicFeed(feed->topicFullName(), static_cast<uint32_t>(feed->streamName().size()),
                          static_cast<uint32_t>(feed->topicName().size()), feed->topicFeedID(),
                          feed->maxSeqNumAtCreate(), /*copyMem=*/true, /*cacheSendBuffer=*/false);
  own->Normalize();
  *buffer = new FeedBuffer();
  (*buffer)->Init(own, stream, topic, &startOffset, this);
  return 0;
}

int ListenerImpl::Seek(RunnelTopicFeed* const* feeds, int64_t* offsets, uint32_t numFeeds) {
  if (numFeeds == 0) return 0;
  std::vector<int32_t> topicUniqs(numFeeds);
  {
    const std::lock_guard lock(listenerMtx_);
    for (uint32_t i = 0; i < numFeeds; ++i) {
      const FeedBuffer* buffer = FindAssigned(feeds[i]);
      if (buffer == nullptr) {
        VEKT_TRACE(StreamsListener, Err, "Seek called on unsubscribed partitions");
        return ENOENT;
      }
      topicUniqs[i] = TopicUniq(buffer->parentTopic_);
    }
  }
  // The first failed end lookup is reported; every partition whose lookup failed stays put.
  int result = 0;
  for (uint32_t i = 0; i < numFeeds; ++i) {
    if (offsets[i] != kEndMarker) continue;
    int64_t last = 0;
    const int err = FindLastSeqNum(feeds[i], topicUniqs[i], &last);
    if (err == 0) {
      offsets[i] = LatestStartOffset(last);
    } else if (result == 0) {
      result = err;
    }
  }
  const std::lock_guard lock(listenerMtx_);
  for (uint32_t i = 0; i < numFeeds; ++i) {
    FeedBuffer* old = FindAssigned(feeds[i]);  // it may have gone meanwhile
    if (old == nullptr || offsets[i] == kEndMarker) continue;
    ListenerTopicEntry* topic = old->parentTopic_;
    FeedBuffer* buffer = nullptr;
    if (const int err = CreateNewFeedBuffer(old->feedInfo_, topic, offsets[i], &buffer); err != 0) {
      VEKT_TRACE(StreamsListener, Err, "CreateNewFeedBuffer failed with err: %d", err);
      return err;
    }
    // A seek moves the read position, not the committed one.
    buffer->setCommitOff(old->commitOff_);
    buffer->updateCommitMetadata(old->commitMetadata_);
    // A paused partition stays paused where it was moved to, until it is resumed.
    const bool paused = old->paused_;
    // Held across the swap: the old buffer's last reference may be the topic's last but one.
    topic->AcquireTopic();
    RemoveFeedFromSubcriptionMap(feeds[i]);
    AddFeedBufferToSubscriptionMap(buffer, &offsets[i]);
    if (paused) DisablePolling({buffer->feedInfo_}, EPC_PAUSE);
    topic->ReleaseTopic();
  }
  return result;
}

}  // namespace vekt::fs
