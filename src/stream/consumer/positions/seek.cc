// Seek: an assigned partition gets a new buffer that starts where it is asked to, and the old one
// leaves the subscription map and its fetcher.
#include <cerrno>
#include <cstdint>
#include <vector>

#include "stream/config/runnel_config.h"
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
  std::vector<int32_t> topicUniqs;
  std::vector<int64_t> known;
  {
    const std::lock_guard lock(listenerMtx_);
    for (uint32_t i = 0; i < numFeeds; ++i) {
      if (FindAssigned(feeds[i]) == nullptr) {
        VEKT_TRACE(StreamsListener, Err, "Seek called on unsubscribed partitions");
        return ENOENT;
      }
    }
    KnownEnds(feeds, numFeeds, &known, &topicUniqs);
  }
  // The first failed end lookup is reported; every partition whose lookup failed stays put, and
  // so does one past the end under "none".
  int result = 0;
  std::vector<bool> stays(numFeeds, false);
  for (uint32_t i = 0; i < numFeeds; ++i) {
    int err = 0;
    if (offsets[i] == kEndMarker) {
      int64_t last = 0;
      err = FindLastSeqNum(feeds[i], topicUniqs[i], &last);
      if (err == 0) offsets[i] = LatestStartOffset(last);
    } else if (offsets[i] >= 0) {
      // A position past the end would read nothing until the partition reached it, skipping
      // what is written meanwhile: the reset policy places it instead.
      bool past = false;
      int64_t end = 0;
      err = PastTheEnd(feeds[i], topicUniqs[i], offsets[i], known[i], &past, &end);
      if (err == 0 && past) {
        VEKT_TRACE(StreamsListener, Info, "Seek to %ld lies past the end %ld: reset by policy",
                   static_cast<long>(offsets[i]), static_cast<long>(end));
        switch (config().autoOffsetReset()) {
          case RESET_LATEST_OFFSET:
            offsets[i] = end;
            break;
          case RESET_EARLIEST_OFFSET:
            offsets[i] = -1;
            break;
          case RESET_NONE:
            err = EINVAL;
            break;
        }
      }
    }
    if (err != 0) {
      stays[i] = true;
      if (result == 0) result = err;
    }
  }
  const std::lock_guard lock(listenerMtx_);
  for (uint32_t i = 0; i < numFeeds; ++i) {
    FeedBuffer* old = FindAssigned(feeds[i]);  // it may have gone meanwhile
    if (old == nullptr || stays[i]) continue;
    ListenerTopicEntry* topic = old->parentTopic_;
    FeedBuffer* buffer = nullptr;
    if (const int err = CreateNewFeedBuffer(old->feedInfo_, topic, offsets[i], &buffer); err != 0) {
      VEKT_TRACE(StreamsListener, Err, "CreateNewFeedBuffer failed with err: %d", err);
      return err;
    }
    // A seek moves the read position, not the committed one, nor the order of its commits.
    buffer->setCommitOff(old->commitOff_);
    buffer->commitOrder_ = old->commitOrder_;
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
