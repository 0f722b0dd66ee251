#include "stream/consumer/subscription/feed_hooks.h"

namespace vekt::fs::feed_hooks {

FeedBuffer* AddFeed(ListenerImpl&, RunnelTopicFeed&, RunnelStreamInfo&, ListenerTopicEntry&) {
  return nullptr;
}

void DisablePolling(ListenerImpl&, FeedBuffer*) {}

void EnablePolling(ListenerImpl&, FeedBuffer*) {}

void RemoveFeed(ListenerImpl&, FeedBuffer*) {}

}  // namespace vekt::fs::feed_hooks
