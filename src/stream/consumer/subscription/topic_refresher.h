// What a client of a consumer hears from a topic watch: the topics of a stream that match a
// pattern, or the listed topics that exist with their partition counts. A watch assigns nothing;
// the consumer's topic refresher thread calls back after each registration and whenever what it
// reports changes. The C and Java faces derive from these; a consumer holds one reference on each
// callback it keeps.
#pragma once

#include <cstdint>

#include "stream/consumer/subscription/rebalance_callback.h"

struct JNIEnv_;

namespace vekt::fs {

class RunnelTopicFeed;

// Both run on the refresher thread with the watch's lock held, so they must not register a watch
// or close the same consumer. `feeds` and the topics belong to the caller and go once it returns;
// of each topic the stream, the topic name and, for the list watch, the partition count in
// `topicFeedID()` are meaningful.
class TopicRefresherRegexCallback : public RefCountedCallback {
 public:
  virtual void DoUpdateTopicsCallback(JNIEnv_* env, RunnelTopicFeed** feeds, uint32_t numFeeds) = 0;
};

class TopicRefresherListCallback : public RefCountedCallback {
 public:
  virtual void DoUpdateTopicsCallback(JNIEnv_* env, RunnelTopicFeed** feeds, uint32_t numFeeds) = 0;
};

}  // namespace vekt::fs
