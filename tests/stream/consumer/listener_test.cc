// The consumer's subscription state on the mini cluster: the kinds of subscription and their
// transitions, name checks, the listings, the rebalance callback's reference, and the per-stream
// queue of a group consumer's subscription work.
#include "stream/consumer/listener.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "minicluster/fixture/mini_cluster.h"
#include "proto/runnelcommon.pb.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/results/result_set.h"
#include "stream/consumer/subscription/rebalance_callback.h"
#include "stream/consumer/subscription/regex_subscription.h"
#include "stream/consumer/subscription/topic_entry.h"
#include "stream/topics/topic_feed.h"

namespace vekt::fs {
namespace {

class CountingCallback final : public ListenerRebalanceCallback {
 public:
  explicit CountingCallback(int* cleanUps) : cleanUps_(cleanUps) {}
  void DoPartitionAssignCallback(JNIEnv_*, RunnelTopicFeed**, uint32_t) override {}
  void DoPartitionRevokeCallback(JNIEnv_*, RunnelTopicFeed**, uint32_t) override {}

 private:
  void CleanUp(JNIEnv_*) override { ++*cleanUps_; }
  int* cleanUps_;
};

class Consumers : public testing::Test {
 protected:
  Consumers() {
    RunnelTableAttr defaults;
    cluster.CreateTable("/s", {.families = {{1, "default"}, {2, "topicMeta"}},
                               .stream = true,
                               .streamDefaults = defaults.SerializeAsString(),
                               .paths = {{2, "topicMeta"}}});
  }

  std::unique_ptr<ListenerImpl> Consumer(const char* groupId = "") {
    RunnelConfig config;
    config.SetGroupId(groupId);
    int err = -1;
    auto consumer = std::make_unique<ListenerImpl>(&config, &err);
    if (err != 0) throw std::runtime_error("no consumer");
    return consumer;
  }

  static std::set<std::string> Subscribed(ListenerImpl& consumer, int* err) {
    char** names = nullptr;
    int* sizes = nullptr;
    uint32_t n = 99;
    *err = consumer.GetSubscriptionList(nullptr, &names, &sizes, &n);
    std::set<std::string> out;
    for (uint32_t i = 0; i < n; ++i) {
      EXPECT_EQ(static_cast<size_t>(sizes[i]), std::strlen(names[i]));
      out.insert(names[i]);
      delete[] names[i];
    }
    if (*err != 0) {
      EXPECT_EQ(names, nullptr);
      EXPECT_EQ(n, 0u);
    }
    delete[] names;
    delete[] sizes;
    return out;
  }

  static char Kind(ListenerImpl& c) {
    std::lock_guard lock(c.listenerMtx());
    EXPECT_LE(c.hasTopicSubscr() + c.hasRegexSubscr() + c.hasFeedSubscr(), 1);
    return c.hasTopicSubscr() ? 't' : c.hasRegexSubscr() ? 'r' : c.hasFeedSubscr() ? 'f' : '-';
  }

  MiniCluster cluster;
};

TEST_F(Consumers, SubscriptionKindsExcludeOneAnother) {
  const char* topics[] = {"/s:t"};
  RunnelTopicFeed feed("/s", "t", 0, true, false);
  feed.Normalize();
  RunnelTopicFeed* feeds[] = {&feed};
  // The operation applied from each starting kind: the result and the kind it leaves.
  enum Op { kTopics, kRegex, kFeeds, kUnsubscribe };
  const struct {
    char from;
    Op op;
    int err;
    char to;
  } kCases[] = {
      {'-', kTopics, 0, 't'},      {'-', kRegex, 0, 'r'},       {'-', kFeeds, 0, 'f'},
      {'-', kUnsubscribe, 0, '-'}, {'t', kTopics, 0, 't'},      {'t', kRegex, EINVAL, 't'},
      {'t', kFeeds, EINVAL, 't'},  {'t', kUnsubscribe, 0, '-'}, {'r', kTopics, EINVAL, 'r'},
      {'r', kRegex, 0, 'r'},       {'r', kFeeds, EINVAL, 'r'},  {'r', kUnsubscribe, 0, '-'},
      {'f', kTopics, EINVAL, 'f'}, {'f', kRegex, EINVAL, 'f'},  {'f', kFeeds, 0, 'f'},
      {'f', kUnsubscribe, 0, '-'},
  };
  auto apply = [&](ListenerImpl& c, Op op) {
    switch (op) {
      case kTopics:
        return c.SubscribeTopics(nullptr, topics, 1, nullptr);
      case kRegex:
        return c.SubscribeRegex(nullptr, "/s:t.*", nullptr, nullptr);
      case kFeeds:
        return c.SubscribeFeeds(nullptr, feeds, 1, ListenerImpl::REPLACE);
      case kUnsubscribe:
        return c.Unsubscribe(nullptr);
    }
    return -1;
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(1, c.from) + " op " + std::to_string(c.op));
    auto consumer = Consumer();
    const Op reach = c.from == 't' ? kTopics : c.from == 'r' ? kRegex : kFeeds;
    if (c.from != '-') {
      ASSERT_EQ(apply(*consumer, reach), 0);
    }
    const size_t topicsBefore = consumer->topicSubscriptions().size();
    EXPECT_EQ(apply(*consumer, c.op), c.err);
    EXPECT_EQ(Kind(*consumer), c.to);
    if (c.err != 0) {
      EXPECT_EQ(consumer->topicSubscriptions().size(), topicsBefore);
    }
    if (c.op == kUnsubscribe) {
      EXPECT_TRUE(consumer->topicSubscriptions().empty());
    }
  }
  auto closed = Consumer();
  closed->Close(nullptr);
  for (Op op : {kTopics, kRegex, kFeeds, kUnsubscribe}) EXPECT_EQ(apply(*closed, op), EINVAL);
  int err = 0;
  EXPECT_TRUE(Subscribed(*closed, &err).empty());
  EXPECT_EQ(err, EINVAL);
}

TEST_F(Consumers, TopicListsSkipBadNamesAndRepeats) {
  auto consumer = Consumer();
  const std::string qualified = "/vekt/" + cluster.name() + "/s:u";
  const std::string tooLong = "/s:" + std::string(256, 'x');
  const char* topics[] = {"/s:t",  "/s:",   "s:t",    "/:t",  "/a/:t",           "/s:.",
                          "/s:..", "/s:t*", "/s:a:b", "/s:t", qualified.c_str(), tooLong.c_str()};
  EXPECT_EQ(consumer->SubscribeTopics(nullptr, topics, std::size(topics), nullptr), 0);
  int err = -1;
  EXPECT_EQ(Subscribed(*consumer, &err), (std::set<std::string>{"/s:t", "/s:u"}));
  EXPECT_EQ(err, 0);
  {
    std::lock_guard lock(consumer->listenerMtx());
    EXPECT_TRUE(consumer->firstPollPending());
    // Without a group the subscribe read the rows itself: none exists yet.
    EXPECT_FALSE(consumer->subscribePending());
    ListenerTopicEntry* t = consumer->LookupTopic("/s:t");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->type(), NONE_LG_TOPIC_SUBSCRIPTION);
    EXPECT_TRUE(t->isOnUnknownList());
    EXPECT_EQ(t->refCount(), 2);  // the subscription and the unknown list
  }
  // A second list replaces the first; an empty one leaves the topics kind with no topics.
  const char* other[] = {"/s:v"};
  EXPECT_EQ(consumer->SubscribeTopics(nullptr, other, 1, nullptr), 0);
  EXPECT_EQ(Subscribed(*consumer, &err), (std::set<std::string>{"/s:v"}));
  EXPECT_EQ(consumer->SubscribeTopics(nullptr, nullptr, 0, nullptr), 0);
  EXPECT_TRUE(Subscribed(*consumer, &err).empty());
  EXPECT_EQ(err, 0);
  EXPECT_EQ(Kind(*consumer), 't');
}

TEST_F(Consumers, PatternsAndBlacklists) {
  auto consumer = Consumer();
  // A bad pattern from no subscription leaves none.
  EXPECT_EQ(consumer->SubscribeRegex(nullptr, "s:t.*", nullptr, nullptr), EINVAL);
  int err = 0;
  Subscribed(*consumer, &err);
  EXPECT_EQ(err, EINVAL);

  EXPECT_EQ(consumer->SubscribeRegex(nullptr, "/s:^ord.*", "/s:", nullptr), 0);
  {
    std::lock_guard lock(consumer->listenerMtx());
    ASSERT_NE(consumer->regexTopicSubscription(), nullptr);
    EXPECT_EQ(consumer->regexTopicBlacklist(), nullptr);  // the bad blacklist is dropped
    EXPECT_EQ(consumer->regexTopicSubscription()->regexTopicNameWithPrefix.view(),
              std::string_view("^\3T(ord.*)$", 11));
  }
  EXPECT_EQ(consumer->SubscribeRegex(nullptr, "/s:a.*", "/s:ab", nullptr), 0);
  {
    std::lock_guard lock(consumer->listenerMtx());
    EXPECT_EQ(consumer->regexTopicSubscription()->regexTopicName.view(), "a.*");
    ASSERT_NE(consumer->regexTopicBlacklist(), nullptr);
    EXPECT_EQ(consumer->regexTopicBlacklist()->regexTopicName.view(), "ab");
  }
  Subscribed(*consumer, &err);
  EXPECT_EQ(err, 0);  // the topics matched so far: none
  // A failed pattern after a good one keeps the pattern kind without a pattern.
  EXPECT_EQ(consumer->SubscribeRegex(nullptr, "/s", nullptr, nullptr), EINVAL);
  EXPECT_EQ(Kind(*consumer), 'r');
  std::lock_guard lock(consumer->listenerMtx());
  EXPECT_EQ(consumer->regexTopicSubscription(), nullptr);
}

TEST_F(Consumers, ExplicitPartitionsAndTheCallbackReference) {
  auto consumer = Consumer();
  int cleanUps = 0;
  auto* callback = new CountingCallback(&cleanUps);
  const char* topics[] = {"/s:t"};
  EXPECT_EQ(consumer->SubscribeTopics(nullptr, topics, 1, callback), 0);
  EXPECT_EQ(callback->refCount(), 1);
  ASSERT_EQ(consumer->Unsubscribe(nullptr), 0);
  EXPECT_EQ(consumer->rebalanceCallback(), callback);  // stays installed

  RunnelTopicFeed p1("/s", "t", 1, true, false);
  RunnelTopicFeed p3("/s", "t", 3, true, false);
  RunnelTopicFeed q0("/s", "u", 0, true, false);
  for (RunnelTopicFeed* f : {&p1, &p3, &q0}) f->Normalize();
  RunnelTopicFeed* first[] = {&p1, &q0};
  RunnelTopicFeed* more[] = {&p1, &p3};
  EXPECT_EQ(consumer->SubscribeFeeds(nullptr, first, 2, ListenerImpl::REPLACE), 0);
  EXPECT_EQ(cleanUps, 1);  // explicit partitions have no rebalance callback
  EXPECT_EQ(consumer->SubscribeFeeds(nullptr, more, 2, ListenerImpl::INCREMENTAL), 0);
  {
    std::lock_guard lock(consumer->listenerMtx());
    ListenerTopicEntry* t = consumer->LookupTopic("/s:t");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->type(), EXPLICIT_FEED_SUBSCRIPTION);
    EXPECT_EQ(t->explicitFeeds(), (std::vector<int32_t>{1, 3}));
    EXPECT_EQ(consumer->topicSubscriptions().size(), 2u);
  }
  int err = 0;
  Subscribed(*consumer, &err);
  EXPECT_EQ(err, EINVAL);
  RunnelTopicFeed** assigned = nullptr;
  uint32_t n = 9;
  EXPECT_EQ(consumer->GetAssignmentList(nullptr, &assigned, &n), 0);
  EXPECT_EQ(n, 0u);
  delete[] assigned;
  // A subscribe that is refused takes no reference.
  auto* refused = new CountingCallback(&cleanUps);
  EXPECT_EQ(consumer->SubscribeTopics(nullptr, topics, 1, refused), EINVAL);
  EXPECT_EQ(refused->refCount(), 0);
  refused->IncRefCount();
  refused->DecRefCount(nullptr);
  EXPECT_EQ(cleanUps, 2);

  EXPECT_EQ(consumer->SubscribeFeeds(nullptr, more, 1, ListenerImpl::REPLACE), 0);
  std::lock_guard lock(consumer->listenerMtx());
  EXPECT_EQ(consumer->topicSubscriptions().size(), 1u);
}

// A group consumer's changes become work items queued per stream; a poll takes a snapshot of them
// and runs it.
TEST_F(Consumers, GroupWorkIsQueuedPerStreamAndSurvivesWakeups) {
  auto consumer = Consumer("g");
  ASSERT_FALSE(consumer->asyncSubscriptionCallbackEnabled());
  const char* topics[] = {"/s:t", "/s:u", "/missing:t"};
  ASSERT_EQ(consumer->SubscribeTopics(nullptr, topics, 3, nullptr), 0);
  // One item for /s; the stream that cannot be opened gets no queue and no item.
  EXPECT_EQ(consumer->nSubscrWorkItems(), 1);
  EXPECT_EQ(consumer->WaitingWorkItems("/s", false), 1u);
  EXPECT_EQ(consumer->WaitingWorkItems("/missing", false), 0u);
  {
    std::lock_guard lock(consumer->listenerMtx());
    EXPECT_EQ(consumer->LookupTopic("/s:t")->type(), LG_TOPIC_SUBSCRIPTION);
    EXPECT_EQ(consumer->LookupTopic("/s:t")->refCount(), 2);  // the table's and the item's
  }
  const char* again[] = {"/s:t"};
  ASSERT_EQ(consumer->SubscribeTopics(nullptr, again, 1, nullptr), 0);
  // The replaced subscription told the stream about the topics it drops, then asked anew.
  EXPECT_EQ(consumer->WaitingWorkItems("/s", false), 3u);

  // A wakeup before the snapshot moves nothing.
  consumer->Wakeup();
  EXPECT_EQ(consumer->snapshotPerSubscrWorkQMap(), EINTR);
  EXPECT_EQ(consumer->WaitingWorkItems("/s", false), 3u);
  ASSERT_EQ(consumer->snapshotPerSubscrWorkQMap(), 0);
  EXPECT_EQ(consumer->WaitingWorkItems("/s", true), 3u);
  EXPECT_EQ(consumer->nSubscrWorkItems(), 3);

  // A wakeup between the snapshot and the run stops the run with every item kept, in order.
  consumer->Wakeup();
  consumer->runSubscriptionWorkItems(nullptr);
  EXPECT_EQ(consumer->WaitingWorkItems("/s", true), 3u);
  EXPECT_EQ(consumer->nSubscrWorkItems(), 3);

  ASSERT_EQ(consumer->snapshotPerSubscrWorkQMap(), 0);
  consumer->runSubscriptionWorkItems(nullptr);
  EXPECT_EQ(consumer->WaitingWorkItems("/s", true), 0u);
  EXPECT_EQ(consumer->nSubscrWorkItems(), 0);
  // The stream has no such topic: it waits on the unknown list, which holds a reference.
  EXPECT_TRUE(consumer->IsOnUnknownList("/s:t"));
  std::lock_guard lock(consumer->listenerMtx());
  EXPECT_EQ(consumer->LookupTopic("/s:t")->refCount(), 2);
}

TEST_F(Consumers, ClosingKeepsUnsubscribeWorkAndFreesTheRestUnprocessed) {
  auto consumer = Consumer("g");
  const char* topics[] = {"/s:t"};
  ASSERT_EQ(consumer->SubscribeTopics(nullptr, topics, 1, nullptr), 0);
  consumer->Close(nullptr);
  // The subscribe item waits, and the close added the unsubscribe.
  EXPECT_EQ(consumer->WaitingWorkItems("/s", false), 2u);
  EXPECT_EQ(consumer->snapshotPerSubscrWorkQMap(), EINVAL);
  // A consumer destroyed with work waiting frees it, topic references included.
  consumer.reset();

  auto other = Consumer("g");
  ASSERT_EQ(other->SubscribeTopics(nullptr, topics, 1, nullptr), 0);
  ASSERT_EQ(other->snapshotPerSubscrWorkQMap(), 0);
  other->Close(nullptr);
  other->runSubscriptionWorkItems(nullptr);
  EXPECT_EQ(other->WaitingWorkItems("/s", true), 0u);
  EXPECT_EQ(other->nSubscrWorkItems(), 1);  // the unsubscribe, still in the live queue
}

TEST_F(Consumers, AClosedHandleIsDeletedOnceItsLastResultSetIsGone) {
  const int before = ListenerImpl::LiveConsumers();
  RunnelConfig config;
  int err = -1;
  auto* consumer = new ListenerImpl(&config, &err);
  ASSERT_EQ(err, 0);
  RunnelTopicFeed feed("/s", "t", 0, true, false);
  feed.Normalize();
  RunnelTopicFeed* feeds[] = {&feed};
  ASSERT_EQ(consumer->SubscribeFeeds(nullptr, feeds, 1, ListenerImpl::REPLACE), 0);
  // A C caller may keep the records of its last poll past the consumer's close.
  auto records = std::make_unique<OneMessageListenerResultSet>(consumer);
  consumer->Close(nullptr, INT64_MAX);
  consumer->Close(nullptr, INT64_MAX);  // nothing more
  EXPECT_EQ(consumer->getRunnelMagic(), 0);
  EXPECT_EQ(ListenerImpl::LiveConsumers(), before + 1);
  records.reset();  // the last one queues the deletion
  ListenerImpl::WaitForLiveConsumersAtMost(before);

  // Without records the close queues it at once.
  consumer = new ListenerImpl(&config, &err);
  ASSERT_EQ(err, 0);
  consumer->Close(nullptr, INT64_MAX);
  ListenerImpl::WaitForLiveConsumersAtMost(before);
}

}  // namespace
}  // namespace vekt::fs
