// Keeping the subscribed topics in step with their metadata rows: the refresh pass, the batched
// reads of a consumer without a group, the pattern scan of a stream's topic rows, the look-ups of
// unknown topics, and the two threads that run them periodically.
//
// A topic is gone only when its row or stream is missing or its row says it is deleted; any other
// failed read leaves a topic with partitions as it is, since that may pass, and one without on the
// unknown list.
#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "client/vek_client.h"
#include "cluster/identity/thread_user.h"
#include "file/inode/inode.h"
#include "format/stream/keys.h"
#include "proto/runnelserver.pb.h"
#include "stream/client/stream_info.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/listener.h"
#include "stream/consumer/regex_filter.h"
#include "stream/consumer/subscription/regex_subscription.h"
#include "stream/consumer/subscription/stream_rows.h"
#include "stream/consumer/subscription/topic_entry.h"
#include "stream/topics/topic_feed.h"
#include "stream/topics/topic_lookup.h"
#include "table/scan/scanner.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Refused topics queued for the poll to report, at most; the rest wait for a later pass.
constexpr size_t kMaxRefusedTopics = 100;

// The shortest pause between two metadata refreshes, whatever "metadata.max.age.ms" says: each
// reads every subscribed topic's row, and back to back they would only keep a processor busy.
constexpr int64_t kShortestRefreshMillis = 1000;

}  // namespace

// Chooses between the two ways of refreshing: when true the topics are queued as a work item, else
// their rows are read and applied directly. A subscription to single partitions makes it false
// even for a group member.
bool ListenerImpl::isGroupManaged() const {
  return isGroupMember() && (hasTopicSubscr_ || hasRegexSubscr_) && !hasFeedSubscr_;
}

void ListenerImpl::RefreshStreamTopicSubscriptions(JNIEnv_* env, SubscriptionWorkItemType type,
                                                   const StringRef* streamName,
                                                   std::unique_lock<std::mutex>& lock) {
  VEKT_TRACE(StreamsListener, Debug,
             "RefreshStreamTopicSubscriptions: streamName %s, work item type %u",
             streamName != nullptr ? Printable(*streamName) : Printable(std::string_view("(all)")),
             static_cast<unsigned>(type));
  VEKT_TRACE(StreamsListener, Debug, "RefreshStreamTopicSubscriptions: try regex %d",
             hasRegexSubscr_);
  if (hasRegexSubscr_ && regexTopicSubscription_ != nullptr) {
    VEKT_TRACE(StreamsListener, Debug, "RefreshStreamTopicSubscriptions: has regex");
    FetchTopicsForRegexAndSubscribe(*regexTopicSubscription_, regexTopicBlacklist_.get(), true,
                                    lock);
  }
  VEKT_TRACE(StreamsListener, Debug, "RefreshStreamTopicSubscriptions: iterate topicnames");
  // The pattern scan above releases the lock between rows, so the topics are gathered only after
  // it, in one stretch under the lock.
  TopicListMap wanted;
  for (const auto& [name, topic] : topicSubscriptions_) {
    VEKT_TRACE(StreamsListener, Debug, "RefreshStreamTopicSubscriptions: topic refresh %s",
               Printable(topic->streamTopicName()));
    if (streamName != nullptr && topic->streamName().view() != streamName->view()) continue;
    // One list per stream: two topics of one stream and one of another make two lists. Each entry
    // holds a topic reference; on the direct path RefreshMetadataFromServer releases the
    // references and deletes the lists.
    auto& list = wanted[topic->streamName().view()];
    if (list == nullptr) list = new std::vector<ListenerTopicEntry*>;
    topic->AcquireTopic();
    list->push_back(topic);
  }
  VEKT_TRACE(StreamsListener, Debug, "RefreshStreamTopicSubscriptions: Check for map size");
  if (wanted.empty()) return;
  if (isGroupManaged()) {
    EnqueueSubscriptionWorkItem(type, &wanted, lock);
  } else {
    RefreshMetadataFromServer(env, &wanted, lock);
  }
}

// Takes all assigned partitions of the topic away. Fetching is stopped first, because the revoke
// callback runs with the lock released. RestoreTopic runs even when nothing was assigned.
void ListenerImpl::DropTopicPartitions(JNIEnv_* env, ListenerTopicEntry* topic,
                                       std::unique_lock<std::mutex>& lock) {
  const std::vector<RunnelTopicFeed*> feeds = AssignedFeedsOf(*topic);
  if (!feeds.empty()) {
    DisablePolling(feeds, EPC_UNSUBSCRIBE);
    (void)UnsubscribeLockHeld(env, feeds, rebalanceCallback_, lock);
  }
  topic->RestoreTopic();
}

// Subscribes only when the row raises the partition count. Going from 3 to 5 passes all five on,
// and SubscribeLockHeld skips those already assigned. An equal or lower count ends here, which is
// why a recreated topic must be dropped before this call.
void ListenerImpl::ApplyTopicRow(JNIEnv_* env, ListenerTopicEntry* topic,
                                 const RunnelTopicMetaEntry& row,
                                 std::unique_lock<std::mutex>& lock) {
  const size_t before = topic->nFeeds();
  topic->UpdateTopic(&row, 0);
  if (topic->nFeeds() <= before) return;
  RemoveFromUnknownSubscriptionList(topic);
  // A copy, as the rebalance callback runs without the lock and the topic may change meanwhile.
  const std::vector<RunnelTopicFeed*> feeds = topic->feeds();
  if (SubscribeLockHeld(env, feeds, topic, rebalanceCallback_, lock) != 0) {
    // Seen as new by the next pass, which tries again.
    DropTopicPartitions(env, topic, lock);
  }
}

// Reads the rows stream by stream and lets the function below settle each topic: leave it, drop
// it, or drop and reapply. Uses the map up: topic references are released, lists deleted and
// entries cleared.
void ListenerImpl::RefreshMetadataFromServer(JNIEnv_* env, TopicListMap* subscrMap,
                                             std::unique_lock<std::mutex>& lock) {
  // Only the latest policy starts from a partition's end, so only then is the last sequence number
  // asked for with the row.
  const bool populateMaxSeqNum = config().autoOffsetReset() == RESET_LATEST_OFFSET;
  for (auto& [streamView, list] : *subscrMap) {
    ReadTopicRows(*this, StringRef(streamView), *list, populateMaxSeqNum, lock,
                  [&](ListenerTopicEntry* topic, int status, const RunnelTopicMetaEntry& row) {
                    // Tested for each row, since rebalance callbacks for earlier topics release
                    // the lock and the consumer may be closed in between.
                    if (closed_) return;
                    // With 99 refusals queued this one becomes the hundredth; with 100 it is left
                    // out. Either way EACCES then counts as a perhaps passing failure below.
                    if (status == EACCES && FeedWithErrorListSize() < kMaxRefusedTopics) {
                      // The next poll tells the application, as partition 0 of the topic.
                      AddTopicFeedToFeedWithErrorList(
                          new RunnelTopicFeed(topic->streamName(), topic->topicName(), 0,
                                              /*copyMem=*/true, /*cacheSendBuffer=*/false),
                          EACCES);
                    }
                    const bool gone = status == ENOENT || (status == 0 && row.isdeleted());
                    if (status != 0 && !gone) {
                      // Perhaps passing: what the topic holds stays, a topic without partitions
                      // waits.
                      if (topic->nFeeds() == 0) AddToUnknownSubscriptionList(topic);
                      return;
                    }
                    if (gone) {
                      DropTopicPartitions(env, topic, lock);
                      AddToUnknownSubscriptionList(topic);
                      if (status != 0) return;
                    }
                    // The id is part of the message and cursor keys, so partitions held under the
                    // old id do not reach the new topic's data. Without this drop, a topic
                    // recreated with four partitions after four would pass ApplyTopicRow
                    // unnoticed.
                    if (static_cast<int32_t>(row.topicuniq()) != topic->topicUniq()) {
                      // Recreated, or seen for the first time: the old instance's partitions go.
                      DropTopicPartitions(env, topic, lock);
                    }
                    ApplyTopicRow(env, topic, row, lock);
                  });
    for (ListenerTopicEntry* topic : *list) topic->ReleaseTopic();
    delete list;
    list = nullptr;
  }
  subscrMap->clear();
  // Cleared before the notify and under the lock, so a woken waiter finds the new value.
  subscribePending_ = false;
  waitForSubscribeCv_.notify_all();
}

// Walks the topic rows of one stream that match the pattern. With enqueueSubscribeWI each match is
// subscribed by its full name; without it CollectRegexTopicPA takes the row. The lock is released
// around opening, each row read and closing, so the consumer's state can change between rows.
void ListenerImpl::FetchTopicsForRegexAndSubscribe(const RegexSubscription& regex,
                                                   const RegexSubscription* blacklist,
                                                   bool enqueueSubscribeWI,
                                                   std::unique_lock<std::mutex>& lock) {
  RunnelStreamInfo* sinfo = nullptr;
  if (const int err = Unlocked(lock, [&] { return OpenStream(regex.streamName, true, &sinfo); });
      err != 0) {
    VEKT_TRACE(StreamsListener, Err,
               "Cannot get inode (err %d), cannot process regex subscription %s", err,
               Printable(regex.regexFullPath));
    return;
  }
  VEKT_TRACE(StreamsListener, Debug, "Fetch topic for regex : %s",
             Printable(regex.regexTopicNameWithPrefix));
  Scanner scanner;
  SetRegexFilter(&scanner, regex.regexTopicNameWithPrefix,
                 blacklist != nullptr ? blacklist->regexTopicNameWithPrefix : StringRef());
  StringRef startKey;
  StringRef endKey;
  keyFormat().EncodeTopicMetaBoundaries(&startKey, &endKey);
  int status = 0;
  {
    const ClientUserScope user(*this);
    status = StartRangeScan(scanner, sinfo, startKey, endKey);
  }
  if (status != 0) {
    VEKT_TRACE(StreamsListener, Err,
               "Cannot initialize scanner (err %d), cannot process regex subscription %s", status,
               Printable(regex.regexFullPath));
  }
  while (status == 0) {
    ScannedRow row;
    int numRows = 0;
    status = Unlocked(lock, [&] {
      const ClientUserScope user(*this);
      return scanner.Next(1, &row, &numRows);
    });
    if (status != 0) {
      VEKT_TRACE(StreamsListener, Err, "Scanner failed to get a row with error %d", status);
      break;
    }
    // Status 0 with no row is the end of the range.
    if (numRows == 0) break;
    StringRef topicName;
    if (!RunnelKeyFormat::DecodeTopicMetaKey(StringRef(row.key()), &topicName)) continue;
    std::string fullName(regex.streamName.view());
    fullName += ':';
    fullName.append(topicName.view());
    VEKT_TRACE(StreamsListener, Debug, "Regex subscribe %s, found matching topic %s",
               Printable(regex.regexFullPath), Printable(topicName));
    if (enqueueSubscribeWI) {
      const char* names[] = {fullName.c_str()};
      // A failed subscription is traced and the scan goes on, as `status` is untouched; a failed
      // collection ends it.
      if (const int err = SubscribeTopics(nullptr, names, 1, nullptr, true); err != 0) {
        VEKT_TRACE(StreamsListener, Err, "Regex %s subscribe for %s failed, error %d",
                   Printable(regex.regexFullPath), Printable(fullName), err);
      }
    } else if (status = CollectRegexTopicPA(sinfo, row, StringRef(fullName)); status != 0) {
      break;
    }
  }
  (void)Unlocked(lock, [&] { return scanner.Close(); });
  // Reached after a failed scan start as well, so the stream opened above is closed on that path
  // too.
  Unlocked(lock, [&] { CloseStream(sinfo, status); });
}

// Looks up each waiting topic on its own. The list is copied first, with a reference per topic,
// because the look-ups release the lock and unknownTopics_ may change meanwhile.
void ListenerImpl::ScanUnknownTopics(JNIEnv_* env) {
  std::unique_lock subscription(subscriptionMtx_);
  std::unique_lock lock(listenerMtx_);
  std::vector<ListenerTopicEntry*> unknown;
  for (const auto& [name, topic] : unknownTopics_) {
    topic->AcquireTopic();
    unknown.push_back(topic);
  }
  const bool populateMaxSeqNum = config().autoOffsetReset() == RESET_LATEST_OFFSET;
  for (ListenerTopicEntry* topic : unknown) {
    // The topic may have left the list while an earlier one was looked up.
    if (closed_ || !topic->isOnUnknownList()) {
      topic->ReleaseTopic();
      continue;
    }
    RunnelTopicMetaEntry row;
    RunnelStreamInfo* sinfo = nullptr;
    const int status = Unlocked(lock, [&] {
      if (const int err = OpenStream(topic->streamName(), true, &sinfo); err != 0) return err;
      StringRef key = keyFormat().EncodeTopicMetaKey(topic->topicName(), false);
      const int err = LookupTopicMetaEntry(*this, sinfo, true, key, topic->topicName(),
                                           populateMaxSeqNum, &row);
      key.ReleaseMem();
      // A row marked deleted counts as missing, so status 0 means a live topic.
      return err != 0 ? err : row.isdeleted() ? ENOENT : 0;
    });
    if (status == 0 && !closed_) {
      if (isGroupManaged()) {
        TopicListMap one;
        auto* list = new std::vector<ListenerTopicEntry*>;
        // A second reference, for the work item; the loop releases its own at the end of the pass.
        topic->AcquireTopic();
        list->push_back(topic);
        one.emplace(topic->streamName().view(), list);
        VEKT_TRACE(StreamsListener, Debug, "EnqueueSubscriptionWorkItem");
        EnqueueSubscriptionWorkItem(SUBSCRIBE_TOPICS, &one, lock);
      } else {
        if (static_cast<int32_t>(row.topicuniq()) != topic->topicUniq()) {
          DropTopicPartitions(env, topic, lock);
        }
        ApplyTopicRow(env, topic, row, lock);
      }
    }
    if (sinfo != nullptr) Unlocked(lock, [&] { CloseStream(sinfo, status); });
    topic->ReleaseTopic();
  }
}

// Refreshes at once, then after each pause, until closed. The inner block ends before the wait, so
// this loop holds neither mutex while the thread sleeps.
void ListenerImpl::RunMetadataRefresher(JNIEnv_* env) {
  for (;;) {
    {
      std::unique_lock subscription(subscriptionMtx_);
      std::unique_lock lock(listenerMtx_);
      if (closed_) return;
      RefreshStreamTopicSubscriptions(env, FULL_DISCOVERY, nullptr, lock);
    }
    // A setting of 200 gives a pause of 1000, while 300000 stays as it is. The floor also keeps a
    // negative setting from turning into a huge unsigned wait.
    ConditionalWaitMS(
        static_cast<uint64_t>(std::max(config().maxMetadataAgeMillis(), kShortestRefreshMillis)),
        genericCV_);
  }
}

// Waits first and scans afterwards, unlike the metadata refresher. closed_ is tested on both sides
// of the wait: before it, so that a consumer already closed starts no further wait, and after it,
// so that one closed meanwhile starts no scan.
void ListenerImpl::RunUnknownTopicRefresher(JNIEnv_* env) {
  const auto interval = static_cast<uint64_t>(config().unknownTopicsScanInterval());
  for (;;) {
    {
      std::lock_guard lock(listenerMtx_);
      if (closed_) return;
    }
    ConditionalWaitMS(interval, genericCV_);
    {
      std::lock_guard lock(listenerMtx_);
      if (closed_) return;
    }
    ScanUnknownTopics(env);
  }
}

}  // namespace vekt::fs
