#include "stream/consumer/subscription/feed_hooks.h"

#include "stream/consumer/feed/feed_buffer.h"
#include "stream/consumer/listener.h"
#include "stream/topics/topic_feed.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs::feed_hooks {

FeedBuffer* AddFeed(ListenerImpl& listener, RunnelTopicFeed* feed, RunnelStreamInfo* stream,
                    ListenerTopicEntry* topic) {
  auto* buffer = new FeedBuffer();
  buffer->Init(feed, stream, topic, nullptr, &listener);
  buffer->IncRefCount();
  buffer->subscribed_ = true;
  return buffer;
}

void DisablePolling(ListenerImpl&, FeedBuffer* buffer) {
  if (!buffer->pollingEnabled_) return;
  VEKT_TRACE(StreamsListener, Info,
             "StreamName:[%s] TopicName:[%s] TopicFeedId %d disabled polling",
             Printable(buffer->feedInfo_->streamName()), Printable(buffer->feedInfo_->topicName()),
             buffer->feedInfo_->topicFeedID());
  buffer->pollingEnabled_ = false;
}

void EnablePolling(ListenerImpl&, FeedBuffer* buffer) {
  VEKT_TRACE(StreamsListener, Info, "StreamName:[%s] TopicName:[%s] TopicFeedId %d enable polling",
             Printable(buffer->feedInfo_->streamName()), Printable(buffer->feedInfo_->topicName()),
             buffer->feedInfo_->topicFeedID());
  if (buffer->pollingEnabled_) return;
  buffer->pollingEnabled_ = true;
  if (buffer->scanner_ == nullptr) buffer->error_ = 0;
}

void RemoveFeed(ListenerImpl&, FeedBuffer* buffer) { buffer->subscribed_ = false; }

}  // namespace vekt::fs::feed_hooks
