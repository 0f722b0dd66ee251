/*
 * Builds a separate identity from the partition's stream, topic and id, normalized before the
 * caller receives ownership.
 */
#include "stream/consumer/feed/feed_identity.h"

#include "stream/topics/topic_feed.h"

namespace vekt::fs {

RunnelTopicFeed* CopyFeedIdentity(RunnelTopicFeed& feed) {
  auto* copy =
      new RunnelTopicFeed(feed.streamName(), feed.topicName(), feed.topicFeedID(), true, false);
  copy->Normalize();
  return copy;
}

}  // namespace vekt::fs
