// The group protocol's replies as a group consumer takes them in: subscription replies and the
// assignments that heartbeats bring (stream/consumer/subscription `SubscriptionUpdateWorkItem`,
// `ListenerTopicEntry`), and the join status a joined member's heartbeat hears
// (stream/consumer/group). The replies come as bytes of any kind, or made by the input with
// partition ids, sequences, instance ids, errors and change-data tags of any value, in any order.
//
// Whatever arrives, a topic keeps only a strictly newer update; applying it leaves the topic with
// exactly the assigned partitions that a message key can hold, each once, hands every partition it
// had either back to it or to the caller, and, for an update with an error, with none; a tag's
// families are found by their ids.

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "format/stream/key_layout.h"
#include "fuzz/fuzz.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelserver.pb.h"
#include "stream/consumer/group/join_heartbeat.h"
#include "stream/consumer/subscription/topic_entry.h"
#include "stream/topics/topic_feed.h"
#include "table/document/cf_id_path_map.h"

using namespace vekt::fs;

namespace {

void Made(FuzzedDataProvider& in, TopicSubscription* ts) {
  ts->set_topic(in.ConsumeIntegralInRange(0, 7) == 0 ? in.ConsumeRandomLengthString(4) : "t");
  if (in.ConsumeBool()) ts->set_topicuniq(in.PickValueInArray({1, 1, 2, 0, -1}));
  ts->set_assignseqnum(in.ConsumeIntegralInRange(0, 3) == 0 ? in.ConsumeIntegral<int64_t>()
                                                            : in.ConsumeIntegralInRange(0, 6));
  for (int n = in.ConsumeIntegralInRange(0, 6); n > 0; --n) {
    ts->add_feedids(in.ConsumeIntegralInRange(0, 7) == 0 ? in.ConsumeIntegral<int32_t>()
                                                         : in.ConsumeIntegralInRange(0, 5));
  }
  if (in.ConsumeIntegralInRange(0, 5) == 0) ts->set_error(in.ConsumeIntegral<uint32_t>());
  if (in.ConsumeBool()) ts->set_newtopic(in.ConsumeBool());
  if (in.ConsumeIntegralInRange(0, 3) == 0) {
    RunnelTopicMetaEntryTag& tag = *ts->mutable_tag();
    for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
      ColumnFamily& family = *tag.add_srccolumnfamilymap();
      if (in.ConsumeBool()) family.set_id(in.PickValueInArray({1, 2, 3, 0, -1, INT32_MAX}));
      if (in.ConsumeBool()) family.set_name(in.ConsumeRandomLengthString(6));
      if (in.ConsumeBool()) family.set_jsonpath(in.ConsumeRandomLengthString(6));
    }
    if (in.ConsumeBool()) tag.mutable_cdcinfo()->set_version(in.ConsumeIntegral<int32_t>());
  }
}

// A heartbeat reply: either the input's bytes as they come, or one the input makes.
void Reply(FuzzedDataProvider& in, HeartbeatResponse* reply) {
  if (in.ConsumeIntegralInRange(0, 7) == 0) {
    const std::string bytes = in.ConsumeRandomLengthString(512);
    (void)reply->ParsePartialFromString(bytes);
    return;
  }
  if (in.ConsumeIntegralInRange(0, 7) == 0) reply->set_status(in.ConsumeIntegral<int32_t>());
  for (int s = in.ConsumeIntegralInRange(0, 2); s > 0; --s) {
    SubscriptionResponse& perStream = *reply->add_perstreamsubscrresp();
    if (in.ConsumeIntegralInRange(0, 5) == 0) perStream.set_status(in.ConsumeIntegral<int32_t>());
    for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n)
      Made(in, perStream.add_subscriptions());
  }
  if (in.ConsumeBool()) {
    JoinGroupInfo& info = *reply->mutable_joininfo();
    const int status = in.ConsumeIntegralInRange(-1, 16);
    if (JoinStatusCode_IsValid(status)) info.set_joinstatus(static_cast<JoinStatusCode>(status));
    info.set_groupgenerationid(in.ConsumeIntegral<uint64_t>());
  }
}

// Applies the topic's pending update and checks where every partition went.
void Apply(ListenerTopicEntry& topic) {
  if (!topic.hasWorkItem()) return;
  const std::vector<int32_t> assigned = topic.updateWorkItem()->feedArr;
  const int32_t itemErr = topic.updateWorkItem()->err;
  const int64_t seq = topic.updateWorkItem()->updateSeqNum;
  std::set<const void*> before;
  for (RunnelTopicFeed* feed : topic.feeds()) before.insert(feed);
  ListenerTopicEntry::FeedList added;
  std::vector<std::unique_ptr<RunnelTopicFeed>> dropped;
  ListenerTopicEntry::Assignment applied;
  const int64_t seqBefore = topic.updateSeqNum();
  const int err = topic.UpdateTopicFromWorkItem(&added, &dropped, &applied);
  FUZZ_CHECK(err == itemErr);
  FUZZ_CHECK(!topic.hasWorkItem());
  // The dropped partitions stay under the old assignment until the new one is adopted.
  FUZZ_CHECK(topic.updateSeqNum() == seqBefore);
  topic.AdoptAssignment(applied);
  FUZZ_CHECK(topic.updateSeqNum() == seq);
  std::set<int32_t> ids;
  std::set<const void*> now;
  for (RunnelTopicFeed* feed : topic.feeds()) {
    FUZZ_CHECK(ids.insert(feed->topicFeedID()).second);
    // Every partition has the bounds of a scan: its id fits a message key.
    FUZZ_CHECK(feed->topicFeedID() >= 0 && feed->topicFeedID() <= stream_keys::kMaxFeedsPerTopic);
    FUZZ_CHECK(feed->topicName().view() == "t");
    now.insert(feed);
  }
  FUZZ_CHECK(ids == std::set<int32_t>(assigned.begin(), assigned.end()));
  if (err != 0) FUZZ_CHECK(topic.nFeeds() == 0);
  for (RunnelTopicFeed* feed : added) FUZZ_CHECK(now.count(feed) == 1 && before.count(feed) == 0);
  // Every partition the topic had either stays or is the caller's now, never both.
  size_t kept = 0;
  for (const void* feed : before) kept += now.count(feed);
  FUZZ_CHECK(kept + dropped.size() == before.size());
  for (const auto& feed : dropped) FUZZ_CHECK(now.count(feed.get()) == 0);
  FUZZ_CHECK(now.size() == kept + added.size());
}

// The tag's families, applied last, are what the topic's maps answer for their ids.
void CheckTag(ListenerTopicEntry& topic, const RunnelTopicMetaEntryTag& tag) {
  std::map<int32_t, std::string> names;
  for (const ColumnFamily& family : tag.srccolumnfamilymap()) names[family.id()] = family.name();
  for (const auto& [id, name] : names) {
    std::string found;
    FUZZ_CHECK(topic.cfIdMapCfName()->LookupCopy(id, &found) && found == name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  auto* topic = new ListenerTopicEntry(StringRef("/s:t"), LG_TOPIC_SUBSCRIPTION);
  topic->AcquireTopic();
  for (int round = in.ConsumeIntegralInRange(1, 5); round > 0; --round) {
    HeartbeatResponse reply;
    Reply(in, &reply);
    // As a heartbeat parks them: an update only when strictly newer than the one parked.
    for (const SubscriptionResponse& perStream : reply.perstreamsubscrresp()) {
      if (perStream.status() != 0) continue;
      for (const TopicSubscription& ts : perStream.subscriptions()) {
        if (ts.topic() != "t") continue;
        const bool newer =
            !topic->hasWorkItem() || topic->updateWorkItem()->updateSeqNum < ts.assignseqnum();
        const int64_t parked = topic->hasWorkItem() ? topic->updateWorkItem()->updateSeqNum : 0;
        if (newer) topic->SetUpdateWorkItem(new SubscriptionUpdateWorkItem(&ts));
        if (!newer) FUZZ_CHECK(topic->updateWorkItem()->updateSeqNum == parked);
      }
    }
    const JoinStatusCode status = reply.joininfo().joinstatus();
    FUZZ_CHECK(!(JoinerHBWorkItem::NeedOnJoinNotification(status) &&
                 JoinerHBWorkItem::NeedOnRejoinNotification(status)));
    if (in.ConsumeBool()) {
      const bool tagged = topic->hasWorkItem() && topic->updateWorkItem()->err == 0 &&
                          topic->updateWorkItem()->hasMetaTag;
      const RunnelTopicMetaEntryTag tag =
          tagged ? *topic->updateWorkItem()->tmeTag : RunnelTopicMetaEntryTag();
      Apply(*topic);
      if (tagged) CheckTag(*topic, tag);
    }
  }
  topic->ReleaseTopic();
  return 0;
}
