/*
 * Creates the buffer of an assigned partition and hands it to a fetcher, then passes later polling
 * changes and the removal to whichever fetcher serves it at that moment, or sets the buffer's own
 * flags when none does.
 */
#include "stream/consumer/subscription/feed_hooks.h"

#include "stream/consumer/feed/feed_buffer.h"
#include "stream/consumer/fetch/message_fetcher.h"
#include "stream/consumer/listener.h"
#include "stream/topics/topic_feed.h"

namespace vekt::fs::feed_hooks {

FeedBuffer* AddFeed(ListenerImpl& listener, RunnelTopicFeed* feed, RunnelStreamInfo* stream,
                    ListenerTopicEntry* topic) {
  auto* buffer = new FeedBuffer();
  buffer->Init(feed, stream, topic, nullptr, &listener);
  buffer->IncRefCount();
  buffer->subscribed_ = true;
  HandToFetcher(listener, buffer);
  return buffer;
}

// Every partition starts on the unbound fetcher, whose failed call sends it to the repair: one
// scan that finds its servers, and a move to their fetcher.
void HandToFetcher(ListenerImpl& listener, FeedBuffer* buffer) {
  listener.LookupAndCreate(nullptr, 0, buffer->vekClnt_)->AddFeed(buffer);
}

void DisablePolling(ListenerImpl& listener, FeedBuffer* buffer) {
  if (MessageFetcher* fetcher = listener.FetcherOf(buffer)) {
    fetcher->DisablePolling(buffer);
    return;
  }
  buffer->pollingEnabled_ = false;
}

void EnablePolling(ListenerImpl& listener, FeedBuffer* buffer) {
  if (MessageFetcher* fetcher = listener.FetcherOf(buffer)) {
    fetcher->EnablePolling(buffer);
    return;
  }
  if (buffer->pollingEnabled_) return;
  buffer->pollingEnabled_ = true;
  // Without a scanner the old error is cleared for the new start; with one, the error stays.
  if (buffer->scanner_ == nullptr) buffer->error_ = 0;
}

// subscribed_ is cleared even when no fetcher serves the buffer: GetStartOffset tests it after its
// reads to discard late answers.
void RemoveFeed(ListenerImpl& listener, FeedBuffer* buffer) {
  if (MessageFetcher* fetcher = listener.FetcherOf(buffer)) fetcher->RemoveFeed(buffer);
  buffer->subscribed_ = false;
}

}  // namespace vekt::fs::feed_hooks
