/*
 * Answers end offset queries by repeated passes over a shrinking map. EndOffsetsSync opens one
 * stream at a time and calls RunPass until none of its topics is left. RunPass writes into the
 * caller's array and erases a topic once its partitions are answered, so the map itself is the
 * list of open work. All streams draw on one time budget, while the pauses start short again for
 * each.
 */
#include "stream/topics/end_offsets.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <string_view>
#include <vector>

#include "base/string_ref.h"
#include "format/stream/keys.h"
#include "proto/runnelserver.pb.h"
#include "stream/client/runnel_client.h"
#include "stream/topics/offset_backoff.h"
#include "stream/topics/topic_feed.h"
#include "stream/topics/topic_lookup.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Keeps the caller's position beside the partition, as grouping loses the order: partitions of
// topics A, B, A leave slots 0 and 2 under A.
struct FeedSlot {
  RunnelTopicFeed* topicFeed;
  int32_t idx;
};

// Views of the caller's partitions' names, which outlive the call.
using TopicFeeds = std::map<std::string_view, std::vector<FeedSlot>>;
using StreamTopics = std::map<std::string_view, TopicFeeds>;

// One pass over the pending topics of one stream: answers what it can and drops the topics fully
// answered. The status of the get as a whole.
int RunPass(RunnelClient& client, RunnelStreamInfo* sinfo, std::string_view streamName,
            TopicFeeds& topics, int64_t* outOffsets) {
  std::vector<StringRef> topicNames;
  std::vector<StringRef> topicKeyArray;
  for (const auto& [topic, slots] : topics) {
    topicNames.emplace_back(topic.data(), topic.size());
    topicKeyArray.push_back(client.keyFormat().EncodeTopicMetaKey(topicNames.back(), false));
  }
  const int n = static_cast<int>(topicNames.size());
  std::vector<RunnelTopicMetaEntry> topicMetaArray(topicNames.size());
  std::vector<int> errList(topicNames.size(), 0);
  std::vector<std::vector<int>> unsettled;
  const int err = GetTopicMetaEntries(client, sinfo, topicKeyArray.data(), topicNames.data(), n,
                                      true, topicMetaArray.data(), errList.data(), &unsettled);
  // Released ahead of the error test, so that both ways out give the keys back.
  for (StringRef& key : topicKeyArray) key.ReleaseMem();
  if (err != 0) {
    VEKT_TRACE(StreamsClient, Err, "EndOffsetsSync for stream %s hit error %d",
               Printable(streamName), err);
    // The topics stay as they were, so the caller's loop repeats the pass while budget is left.
    return err;
  }
  int k = 0;
  // The arrays were filled in map order before anything was erased, so k must grow by one for each
  // topic, kept or dropped: with a, b and c, erasing a at 0 still finds b at 1.
  for (auto topic = topics.begin(); topic != topics.end(); ++k) {
    if (errList[k] != 0) {
      VEKT_TRACE(StreamsClient, Err, "EndOffsetsSync for stream %s topic %s hit error %d",
                 Printable(streamName), Printable(topic->first), errList[k]);
      ++topic;
      continue;
    }
    const RunnelTopicMetaEntry& entry = topicMetaArray[k];
    bool answered = true;
    for (const FeedSlot& slot : topic->second) {
      const int32_t feed = slot.topicFeed->topicFeedID();
      // The number also indexes the entry's maxima below, so this test must come first. A topic
      // with 4 partitions has 0 to 3; asking for 4 keeps the topic pending.
      if (feed < 0 || feed >= entry.feedids_size()) {
        VEKT_TRACE(StreamsClient, Err,
                   "EndOffsetsSync for stream %s hit error. Topic %s : partition %d doesn't exist.",
                   Printable(streamName), Printable(topic->first), feed);
        answered = false;
        break;
      }
      // A partition the tablets did not answer for has no end offset yet: its initial maximum
      // would pass for one.
      if (std::ranges::count(unsettled[k], feed) > 0) {
        VEKT_TRACE(StreamsClient, Err,
                   "EndOffsetsSync for stream %s topic %s: no statistics for partition %d",
                   Printable(streamName), Printable(topic->first), feed);
        answered = false;
        break;
      }
      // A highest sequence of 41 gives 42. If a later partition of the topic has no answer, the
      // whole topic is asked again and this slot is written anew.
      outOffsets[slot.idx] = entry.perfeedmaxseqnum(feed) + 1;
    }
    topic = answered ? topics.erase(topic) : std::next(topic);
  }
  return 0;
}

}  // namespace

int EndOffsetsSync(RunnelClient& client, RunnelTopicFeed** feeds, uint32_t numFeeds,
                   int64_t* outOffsets, int timeoutMs) {
  OffsetBackoff backoff(timeoutMs);
  StreamTopics streams;
  for (uint32_t i = 0; i < numFeeds; ++i) {
    RunnelTopicFeed* feed = feeds[i];
    streams[feed->streamName().view()][feed->topicName().view()].push_back(
        {feed, static_cast<int32_t>(i)});
  }
  for (auto& [streamName, topics] : streams) {
    RunnelStreamInfo* sinfo = nullptr;
    const StringRef name(streamName.data(), streamName.size());
    if (int err = client.OpenStream(name, true, &sinfo); err != 0) {
      VEKT_TRACE(StreamsClient, Err, "EndOffsetsSync: error opening stream %s (%d)",
                 Printable(streamName), err);
      return err;
    }
    backoff.Restart();
    int err = 0;
    bool isRetry = false;
    while (!topics.empty()) {
      // Tested before the first pass too, so a budget of 0 gives ETIME once the stream is open.
      if (backoff.Left() <= 0) {
        VEKT_TRACE(StreamsClient, Err,
                   "EndOffsetsSync: Timeoout while processing EndOffsetsSync %s (%d)",
                   Printable(streamName), ETIME);
        client.CloseStream(sinfo, ETIME);
        return ETIME;
      }
      if (isRetry) {
        VEKT_TRACE(StreamsClient, Info,
                   "EndOffsetsSync for streams %s hit error %d. Waiting for %d ms",
                   Printable(streamName), err, static_cast<int>(backoff.NextPauseMs()));
        (void)backoff.PauseBeforeRetry();
      }
      err = RunPass(client, sinfo, streamName, topics, outOffsets);
      isRetry = true;
    }
    client.CloseStream(sinfo, 0);
  }
  return 0;
}

}  // namespace vekt::fs
