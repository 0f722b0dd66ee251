// Subscribed topic entries: name splits, partition growth from metadata rows, group updates and
// the entry's life by references.
#include "stream/consumer/subscription/topic_entry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "proto/dbserver.pb.h"
#include "proto/runnelserver.pb.h"
#include "stream/topics/topic_feed.h"
#include "table/document/cf_id_path_map.h"

namespace vekt::fs {
namespace {

// Entries delete themselves on their last release; a test holds one reference for its length.
struct Held {
  Held(const std::string& name, TopicSubscriptionType type)
      : entry(new ListenerTopicEntry(name, type)) {
    entry->AcquireTopic();
  }
  ~Held() { entry->ReleaseTopic(); }
  ListenerTopicEntry* operator->() const { return entry; }
  ListenerTopicEntry* entry;
};

RunnelTopicMetaEntry Row(std::vector<int32_t> ids, std::vector<int64_t> maxSeqs, int32_t uniq = 9,
                         int64_t seq = 4) {
  RunnelTopicMetaEntry row;
  row.set_topicuniq(uniq);
  row.set_updateseq(seq);
  for (int32_t id : ids) row.add_feedids(id);
  for (int64_t m : maxSeqs) row.add_perfeedmaxseqnum(m);
  return row;
}

SubscriptionUpdateWorkItem* Update(std::vector<int32_t> ids, int64_t seq, int32_t uniq = 9,
                                   uint32_t error = 0, bool newTopic = false) {
  TopicSubscription ts;
  ts.set_topic("t");
  ts.set_assignseqnum(seq);
  ts.set_topicuniq(uniq);
  ts.set_newtopic(newTopic);
  ts.set_error(error);
  for (int32_t id : ids) ts.add_feedids(id);
  return new SubscriptionUpdateWorkItem(&ts);
}

std::vector<int32_t> Ids(const std::vector<RunnelTopicFeed*>& feeds) {
  std::vector<int32_t> ids;
  for (RunnelTopicFeed* f : feeds) ids.push_back(f->topicFeedID());
  return ids;
}

TEST(TopicEntry, SplitsTheFullName) {
  const std::string longTopic(255, 'x');
  const struct {
    std::string name, stream, topic;
  } kCases[] = {
      {"/s:t", "/s", "t"},
      {"/a/b:c", "/a/b", "c"},
      {"/a:b/c:d", "/a:b/c", "d"},
      {"/s:" + longTopic, "/s", longTopic},
      {"/s:" + longTopic + "x", "", ""},
      {"/:t", "", ""},
      {"s:t", "", ""},
      {"/s", "", ""},
      {"/s:", "", ""},
      {"/s:.", "", ""},
      {"/s:..", "", ""},
      {"/s:t:u", "", ""},
      {"/a/:t", "", ""},
      {"", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Held e(c.name, NONE_LG_TOPIC_SUBSCRIPTION);
    EXPECT_EQ(e->streamTopicName().view(), c.name);
    EXPECT_EQ(e->streamName().view(), c.stream);
    EXPECT_EQ(e->topicName().view(), c.topic);
    EXPECT_EQ(e->cdcVersion(), -1);
    EXPECT_FALSE(e->IsTopicUniqInited());
  }
}

TEST(TopicEntry, TopicKindsGrowByPositionAndRestoreOnFailure) {
  Held e("/s:t", NONE_LG_TOPIC_SUBSCRIPTION);
  RunnelTopicMetaEntry two = Row({0, 1}, {10, 11}, 9, 4);
  e->UpdateTopic(&two, 0);
  RunnelTopicMetaEntry three = Row({0, 1, 2}, {20, 21, 22}, 9, 5);
  e->UpdateTopic(&three, 0);
  ASSERT_EQ(Ids(e->feeds()), (std::vector<int32_t>{0, 1, 2}));
  // "latest" starts after the row's last sequence; existing partitions are kept as they are.
  EXPECT_EQ(e->feeds()[0]->maxSeqNumAtCreate(), 11);
  EXPECT_EQ(e->feeds()[2]->maxSeqNumAtCreate(), 23);
  EXPECT_EQ(e->feeds()[2]->streamName(), StringRef("/s"));
  EXPECT_EQ(e->feeds()[2]->topicName().data(), e->topicName().data());  // shares the name
  EXPECT_EQ(e->cdcVersion(), 0);

  RunnelTopicMetaEntry fewer = Row({0}, {1}, 12, 6);
  e->UpdateTopic(&fewer, 0);
  EXPECT_EQ(e->nFeeds(), 3u);
  EXPECT_EQ(e->topicUniq(), 12);
  EXPECT_EQ(e->updateSeqNum(), 6);

  e->AddExplicitFeed(3);
  e->UpdateTopic(&fewer, EIO);
  EXPECT_EQ(e->nFeeds(), 0u);
  EXPECT_EQ(e->topicUniq(), 0);
  EXPECT_EQ(e->updateSeqNum(), 0);
  EXPECT_EQ(e->explicitFeeds(), (std::vector<int32_t>{3}));

  e->UpdateTopic(&three, 0);
  RunnelTopicMetaEntry deleted = three;
  deleted.set_isdeleted(true);
  e->UpdateTopic(&deleted, 0);
  EXPECT_EQ(e->nFeeds(), 0u);

  // Ids that no message key can hold would be scanned without bounds: growth stops short of one.
  e->UpdateTopic(&deleted, 0);
  RunnelTopicMetaEntry bad = Row({0, 1, 4096, 3}, {1, 2, 3, 4});
  e->UpdateTopic(&bad, 0);
  EXPECT_EQ(Ids(e->feeds()), (std::vector<int32_t>{0, 1}));
  e->UpdateTopic(&deleted, 0);

  // A row short of maximum sequences still gives every id a partition.
  RunnelTopicMetaEntry shortRow = Row({0, 1}, {7});
  e->UpdateTopic(&shortRow, 0);
  ASSERT_EQ(e->nFeeds(), 2u);
  EXPECT_EQ(e->feeds()[1]->maxSeqNumAtCreate(), 0);
}

TEST(TopicEntry, ExplicitKindTakesOnlyItsIds) {
  Held e("/s:t", EXPLICIT_FEED_SUBSCRIPTION);
  e->AddExplicitFeed(5);
  e->AddExplicitFeed(1);
  e->AddExplicitFeed(5);
  EXPECT_EQ(e->explicitFeeds(), (std::vector<int32_t>{5, 1}));
  RunnelTopicMetaEntry row = Row({0, 1, 2, 3}, {30, 31, 32, 33});
  e->UpdateTopic(&row, 0);
  e->UpdateTopic(&row, 0);
  ASSERT_EQ(Ids(e->feeds()), (std::vector<int32_t>{1}));
  EXPECT_EQ(e->feeds()[0]->maxSeqNumAtCreate(), 32);
}

TEST(TopicEntry, PendingUpdateIsReplacedOnlyByANewerOne) {
  Held e("/s:t", LG_TOPIC_SUBSCRIPTION);
  e->SetUpdateWorkItem(Update({0}, 7));
  e->SetUpdateWorkItem(Update({1}, 7));
  EXPECT_EQ(e->updateWorkItem()->feedArr, (std::vector<int32_t>{0}));
  e->SetUpdateWorkItem(Update({2}, 8));
  EXPECT_EQ(e->updateWorkItem()->feedArr, (std::vector<int32_t>{2}));
  e->SetUpdateWorkItem(Update({3}, 6));
  EXPECT_EQ(e->updateWorkItem()->updateSeqNum, 8);
}

TEST(TopicEntry, GroupUpdatesAddAndDropPartitions) {
  Held e("/s:t", LG_TOPIC_SUBSCRIPTION);
  const struct {
    const char* what;
    std::vector<int32_t> before, assigned;
    int32_t uniq;
    uint32_t error;
    std::vector<int32_t> added, dropped, after;
  } kCases[] = {
      {"first assignment", {}, {0, 1}, 9, 0, {0, 1}, {}, {0, 1}},
      {"move one", {0, 1}, {0, 2}, 9, 0, {2}, {1}, {0, 2}},
      // The same ids of a new instance are new partitions.
      {"recreated topic", {0, 2}, {0, 2}, 10, 0, {0, 2}, {0, 2}, {0, 2}},
      {"error drops all", {0, 2}, {}, 0, EPERM, {}, {0, 2}, {}},
      // Ids that no message key can hold would be scanned without bounds: they are not taken.
      {"ids no key can hold", {}, {-1, 0, 4096, 4095, INT32_MIN}, 9, 0, {0, 4095}, {}, {0, 4095}},
  };
  int64_t seq = 1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Ids(e->feeds()), c.before);
    e->SetUpdateWorkItem(Update(c.assigned, seq++, c.uniq, c.error, true));
    ListenerTopicEntry::FeedList added;
    std::vector<std::unique_ptr<RunnelTopicFeed>> dropped;
    ListenerTopicEntry::Assignment applied;
    const int64_t seqBefore = e->updateSeqNum();
    const int32_t uniqBefore = e->topicUniq();
    EXPECT_EQ(e->UpdateTopicFromWorkItem(&added, &dropped, &applied), static_cast<int>(c.error));
    EXPECT_FALSE(e->hasWorkItem());
    // The dropped partitions are still committed under the assignment they were read under.
    EXPECT_EQ(e->updateSeqNum(), seqBefore);
    EXPECT_EQ(e->topicUniq(), uniqBefore);
    e->AdoptAssignment(applied);
    EXPECT_EQ(Ids(added), c.added);
    std::vector<int32_t> droppedIds;
    for (const auto& f : dropped) droppedIds.push_back(f->topicFeedID());
    EXPECT_EQ(droppedIds, c.dropped);
    EXPECT_EQ(Ids(e->feeds()), c.after);
    EXPECT_EQ(applied.newTopic, c.error == 0);
    EXPECT_EQ(e->topicUniq(), c.error == 0 ? c.uniq : 0);
    EXPECT_EQ(e->updateSeqNum(), c.error == 0 ? seq - 1 : 0);
  }
}

TEST(TopicEntry, LastReleaseDestroys) {
  // Under the address sanitizer a missed or early delete shows as a leak or a use after free.
  auto* e = new ListenerTopicEntry("/s:t", LG_TOPIC_SUBSCRIPTION);
  e->AcquireTopic();
  e->AcquireTopic();
  RunnelTopicMetaEntry row = Row({0, 1}, {1, 2});
  e->UpdateTopic(&row, 0);
  e->SetUpdateWorkItem(Update({4}, 3));
  e->ReleaseTopic();
  EXPECT_EQ(e->refCount(), 1);
  EXPECT_EQ(e->nFeeds(), 2u);
  e->ReleaseTopic();
}

// A change topic's tag: families (id, name, path or none) and, when `version` is not 0, settings.
RunnelTopicMetaEntryTag Tag(std::vector<std::tuple<int, const char*, const char*>> families,
                            int32_t version) {
  RunnelTopicMetaEntryTag tag;
  for (const auto& [id, name, path] : families) {
    ColumnFamily* cf = tag.add_srccolumnfamilymap();
    cf->set_id(id);
    cf->set_name(name);
    if (path != nullptr) cf->set_jsonpath(path);
  }
  if (version != 0) tag.mutable_cdcinfo()->set_version(version);
  return tag;
}

std::string At(CfIdPathMap* map, int32_t id) {
  std::string text;
  return map->LookupCopy(id, &text) ? text : "(none)";
}

TEST(TopicEntry, ChangeDataFieldsFollowTheTags) {
  Held e("/s:t", NONE_LG_TOPIC_SUBSCRIPTION);
  const std::string fresh = e->toStringCDCFields();
  EXPECT_NE(fresh.find("oldCfNames_:\n oldCfJsonPaths_:) cdcVersion_(-1)"), std::string::npos)
      << fresh;

  // Families without a path leave the entry a binary one; the settings give the version.
  const RunnelTopicMetaEntryTag first = Tag({{1, "a", nullptr}, {2, "b", nullptr}}, 3);
  e->UpdateTopicCDCInfo(first);
  EXPECT_EQ(e->cdcCfCount(), 2);
  EXPECT_FALSE(e->cdcIsJson());
  EXPECT_EQ(e->cdcVersion(), 3);
  EXPECT_TRUE(e->isCDC());
  // The same tag again changes nothing and retires nothing.
  e->UpdateTopicCDCInfo(first);
  EXPECT_TRUE(e->oldCfNames().empty());
  EXPECT_EQ(e->cfIdMapCfName()->size(), 2u);

  // A rename retires the old name; an id the tag lacks stays; one path makes it a document
  // table's; a tag without settings keeps the version.
  e->UpdateTopicCDCInfo(Tag({{1, "renamed", "v.x"}}, 0));
  EXPECT_EQ(At(e->cfIdMapCfName(), 1), "renamed");
  EXPECT_EQ(At(e->cfIdMapCfName(), 2), "b");
  EXPECT_EQ(At(e->cfIdMapJsonPath(), 1), "v.x");
  EXPECT_EQ(e->oldCfNames(), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(e->cdcIsJson());
  EXPECT_EQ(e->cdcCfCount(), 1);
  EXPECT_EQ(e->cdcVersion(), 3);
  EXPECT_NE(e->toStringCDCFields().find("oldCfNames_:[a, \b\b]"), std::string::npos);

  // A row without a tag means no change data; a reset empties all, to 0 and not -1.
  RunnelTopicMetaEntry row = Row({0}, {1});
  e->UpdateTopic(&row, 0);
  EXPECT_EQ(e->cdcVersion(), 0);
  e->UpdateTopicCDCInfo(Tag({{1, "c", "p"}}, 5));
  e->ResetCDCFields();
  EXPECT_EQ(e->cdcVersion(), 0);
  EXPECT_EQ(e->cdcCfCount(), 0);
  EXPECT_FALSE(e->cdcIsJson());
  EXPECT_EQ(e->cfIdMapCfName()->size(), 0u);
  EXPECT_EQ(e->cfIdMapJsonPath()->size(), 0u);
  EXPECT_TRUE(e->oldCfNames().empty());
}

}  // namespace
}  // namespace vekt::fs
