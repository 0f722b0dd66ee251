// A group consumer against the stream service of the mini cluster: the requests it sends, the
// assignments it applies and the callbacks that see them, its acknowledgements, and the faults of
// the exchange (a failed request, a failed rediscovery, a failed acknowledgement, a topic the
// request did not name).
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/arena.h"
#include "client/vek_client.h"
#include "format/document/json_record.h"
#include "format/stream/keys.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/runnelcommon.pb.h"
#include "proto/runnelserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "stream/client/stream_info.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/listener.h"
#include "stream/consumer/subscription/rebalance_callback.h"
#include "stream/consumer/subscription/topic_entry.h"
#include "stream/topics/topic_feed.h"
#include "stream/topics/topic_rows.h"
#include "table/document/document_ops.h"
#include "table/ops/op_table.h"

namespace vekt::fs {
namespace {

const MiniCluster::Proc kSubscribe{ProgramId::RunnelServer, ListenerSubscriptionProc};
const MiniCluster::Proc kAck{ProgramId::RunnelServer, ListenerSubscrUpdateAckProc};

using Ids = std::set<int32_t>;

// What the application was told, in order: "+" for an assignment, "-" for a revocation.
class Recorder final : public ListenerRebalanceCallback {
 public:
  explicit Recorder(std::vector<std::pair<char, Ids>>* calls) : calls_(calls) {}
  void DoPartitionAssignCallback(JNIEnv_*, RunnelTopicFeed** feeds, uint32_t n) override {
    calls_->emplace_back('+', Of(feeds, n));
  }
  void DoPartitionRevokeCallback(JNIEnv_*, RunnelTopicFeed** feeds, uint32_t n) override {
    calls_->emplace_back('-', Of(feeds, n));
  }

 private:
  static Ids Of(RunnelTopicFeed** feeds, uint32_t n) {
    Ids ids;
    for (uint32_t i = 0; i < n; ++i) ids.insert(feeds[i]->topicFeedID());
    return ids;
  }
  void CleanUp(JNIEnv_*) override {}
  std::vector<std::pair<char, Ids>>* calls_;
};

class Groups : public testing::Test {
 protected:
  Groups() {
    RunnelTableAttr defaults;
    cluster.CreateTable("/s", {.families = {{1, "default"}, {2, "topicMeta"}},
                               .stream = true,
                               .streamDefaults = defaults.SerializeAsString(),
                               .paths = {{2, "topicMeta"}}});
    int err = -1;
    RunnelClient admin(nullptr, &err, RunnelMagic::kAdmin);
    if (err != 0) throw std::runtime_error("no streams client");
    WriteTopic(admin, "t", 7, {0, 1, 2});
    admin.CloseClient(nullptr);
  }

  static void WriteTopic(RunnelClient& admin, const char* topic, int uniq, std::vector<int> feeds) {
    RunnelStreamInfo* sinfo = nullptr;
    ASSERT_EQ(admin.OpenStream("/s", false, &sinfo), 0);
    RunnelTopicMetaEntry te;
    te.set_topicuniq(uniq);
    te.set_updateseq(1);
    te.set_isdeleted(false);
    for (int f : feeds) te.add_feedids(f);
    te.set_timestamptype(CreateTime);
    Arena arena;
    RunnelKeyFormat keys;
    StringRef key = keys.EncodeTopicMetaKey(StringRef(topic), false);
    JsonRecord* rec = TopicMetaEntryToJsonRec(key, te, &arena);
    OpTable table = sinfo->vekClient()->OpTableOf(*sinfo->inode());
    int* errs = nullptr;
    bool* done = nullptr;
    EXPECT_EQ(jsonCheckAndPut(table, &arena, nullptr, &rec, 1, &errs, &done, false), 0);
    key.ReleaseMem();
    admin.CloseStream(sinfo, 0);
  }

  std::unique_ptr<ListenerImpl> Consumer() {
    RunnelConfig config;
    config.SetGroupId("g");
    int err = -1;
    auto consumer = std::make_unique<ListenerImpl>(&config, &err);
    if (err != 0) throw std::runtime_error("no consumer");
    return consumer;
  }

  // What a synchronous poll does with the queued subscription work.
  static void Poll(ListenerImpl& consumer) {
    ASSERT_EQ(consumer.snapshotPerSubscrWorkQMap(), 0);
    consumer.runSubscriptionWorkItems(nullptr);
  }

  static Ids Assigned(ListenerImpl& consumer) {
    RunnelTopicFeed** feeds = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(consumer.GetAssignmentList(nullptr, &feeds, &n), 0);
    Ids ids;
    for (uint32_t i = 0; i < n; ++i) {
      EXPECT_EQ(feeds[i]->topicFullName(), StringRef("/s:t"));
      ids.insert(feeds[i]->topicFeedID());
      delete feeds[i];
    }
    delete[] feeds;
    return ids;
  }

  MiniCluster cluster;
};

// The meta servers read these bytes; protoc encodes the same messages to them.
TEST(GroupWire, FieldNumbersAndUnpackedLists) {
  TopicSubscription ts;
  ts.set_topic("t");
  ts.set_assignseqnum(5);
  ts.add_feedids(0);
  ts.add_feedids(2);
  EXPECT_EQ(ts.SerializeAsString(), std::string("\x0a\x01t\x20\x05\x28\x00\x28\x02", 9));
  ts.set_assignseqnum(300);
  EXPECT_EQ(ts.SerializeAsString(), std::string("\x0a\x01t\x20\xac\x02\x28\x00\x28\x02", 10));
  HeartbeatRequest hb;
  hb.set_listenerid("L");
  hb.set_hbtype(HB_JOIN);
  hb.set_groupgenerationid(3);
  EXPECT_EQ(hb.SerializeAsString(), std::string("\x0a\x01L\x28\x01\x30\x03", 7));
  // A server may pack the partition ids.
  TopicSubscription packed;
  ASSERT_TRUE(packed.ParseFromString(std::string("\x0a\x01t\x2a\x02\x00\x02", 7)));
  EXPECT_EQ(Ids(packed.feedids().begin(), packed.feedids().end()), (Ids{0, 2}));
  EXPECT_EQ(packed.feedids_size(), 2);
}

TEST_F(Groups, MembersShareTheTopicsPartitions) {
  std::vector<std::pair<char, Ids>> calls;
  auto first = Consumer();
  const char* topics[] = {"/s:t"};
  ASSERT_EQ(first->SubscribeTopics(nullptr, topics, 1, new Recorder(&calls)), 0);
  Poll(*first);
  const auto requests = cluster.Requests<SubscriptionRequest>(kSubscribe);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].listenerid(), first->listenerId());
  EXPECT_EQ(requests[0].listenergrpid(), "g");
  EXPECT_TRUE(requests[0].has_fulldiscovery());
  EXPECT_FALSE(requests[0].fulldiscovery());
  EXPECT_EQ(std::vector<std::string>(requests[0].subscriptiontopics().begin(),
                                     requests[0].subscriptiontopics().end()),
            std::vector<std::string>{"t"});
  EXPECT_EQ(Assigned(*first), (Ids{0, 1, 2}));
  // The revocation comes first, empty when nothing is taken away.
  EXPECT_EQ(calls, (std::vector<std::pair<char, Ids>>{{'-', {}}, {'+', {0, 1, 2}}}));

  // The acknowledgement names the applied assignment.
  auto acks = cluster.Requests<SubscriptionUpdateAck>(kAck);
  ASSERT_EQ(acks.size(), 1u);
  ASSERT_EQ(acks[0].topicacks_size(), 1);
  EXPECT_EQ(acks[0].topicacks(0).topic(), "t");
  EXPECT_FALSE(acks[0].topicacks(0).has_topicuniq());  // only the topic and its sequence
  EXPECT_EQ(acks[0].topicacks(0).feedids_size(), 0);
  {
    std::lock_guard lock(first->listenerMtx());
    EXPECT_GT(acks[0].topicacks(0).assignseqnum(), 0);
    EXPECT_EQ(acks[0].topicacks(0).assignseqnum(), first->LookupTopic("/s:t")->updateSeqNum());
    EXPECT_EQ(first->LookupTopic("/s:t")->topicUniq(), 7);
  }

  // A second member takes its share; between the two no partition is read twice.
  auto second = Consumer();
  ASSERT_EQ(second->SubscribeTopics(nullptr, topics, 1, nullptr), 0);
  Poll(*second);
  const Ids share = Assigned(*second);
  EXPECT_FALSE(share.empty());
  EXPECT_LT(share.size(), 3u);

  // Leaving hands the topic's partitions back, with the application told.
  calls.clear();
  ASSERT_EQ(first->Unsubscribe(nullptr), 0);
  EXPECT_TRUE(Assigned(*first).empty());
  EXPECT_EQ(calls, (std::vector<std::pair<char, Ids>>{{'-', {0, 1, 2}}}));
  Poll(*first);
  const auto unsubscribe = cluster.Requests<SubscriptionRequest>(kSubscribe).back();
  EXPECT_EQ(unsubscribe.subscriptiontopics_size(), 0);
  ASSERT_EQ(unsubscribe.unsubscriptiontopics_size(), 1);
  EXPECT_EQ(unsubscribe.unsubscriptiontopics(0), "t");
  EXPECT_EQ(cluster.Count(kAck), 2u);  // unsubscriptions are not acknowledged
  // The one left is given everything when it asks again.
  ASSERT_EQ(second->SubscribeTopics(nullptr, topics, 1, nullptr), 0);
  Poll(*second);
  EXPECT_EQ(Assigned(*second), (Ids{0, 1, 2}));
}

TEST_F(Groups, AFailedRequestRediscoversAndAFailedRediscoveryParksErrors) {
  auto consumer = Consumer();
  const char* topics[] = {"/s:t"};
  ASSERT_EQ(consumer->SubscribeTopics(nullptr, topics, 1, nullptr), 0);
  cluster.On(kSubscribe).Times(2).Fail(EIO);
  Poll(*consumer);
  EXPECT_EQ(consumer->WaitingWorkItems("/s", false), 1u);  // the rediscovery
  Poll(*consumer);
  auto requests = cluster.Requests<SubscriptionRequest>(kSubscribe);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[1].fulldiscovery());
  EXPECT_EQ(consumer->WaitingWorkItems("/s", false), 0u);  // no second rediscovery
  {
    std::lock_guard lock(consumer->listenerMtx());
    ListenerTopicEntry* t = consumer->LookupTopic("/s:t");
    ASSERT_TRUE(t->hasWorkItem());
    EXPECT_EQ(t->updateWorkItem()->err, EIO);
  }
  EXPECT_EQ(cluster.Count(kAck), 0u);

  // The next pass over the topic applies the error: no partitions, and the topic waits on the
  // unknown list until an assignment applies cleanly.
  ASSERT_EQ(consumer->SubscribeTopics(nullptr, topics, 1, nullptr), 0);
  cluster.On(kSubscribe)
      .If<SubscriptionRequest>(
          [](const SubscriptionRequest& r) { return r.subscriptiontopics_size() > 0; })
      .Once()
      .Answer<SubscriptionRequest, SubscriptionResponse>(
          [](const SubscriptionRequest&, SubscriptionResponse& reply) {
            TopicSubscription* ts = reply.add_subscriptions();
            ts->set_topic("t");
            ts->set_error(EPERM);
          });
  Poll(*consumer);
  EXPECT_TRUE(Assigned(*consumer).empty());
  EXPECT_TRUE(consumer->IsOnUnknownList("/s:t"));
  ASSERT_EQ(consumer->SubscribeTopics(nullptr, topics, 1, nullptr), 0);
  Poll(*consumer);
  EXPECT_EQ(Assigned(*consumer), (Ids{0, 1, 2}));
  EXPECT_FALSE(consumer->IsOnUnknownList("/s:t"));
}

TEST_F(Groups, RepliesTakeOnlyTheirTopicsAndAFailedAcknowledgementForgetsTheSequence) {
  auto consumer = Consumer();
  const char* topics[] = {"/s:t"};
  ASSERT_EQ(consumer->SubscribeTopics(nullptr, topics, 1, nullptr), 0);
  cluster.On(kSubscribe)
      .If<SubscriptionRequest>(
          [](const SubscriptionRequest& r) { return r.subscriptiontopics_size() > 0; })
      .Once()
      .Answer<SubscriptionRequest, SubscriptionResponse>(
          [](const SubscriptionRequest&, SubscriptionResponse& reply) {
            TopicSubscription* other = reply.add_subscriptions();
            other->set_topic("c");
            other->set_assignseqnum(9);
            other->add_feedids(4);
            TopicSubscription* ts = reply.add_subscriptions();
            ts->set_topic("t");
            ts->set_topicuniq(7);
            ts->set_assignseqnum(5);
            ts->add_feedids(0);
            ts->add_feedids(2);
          });
  cluster.On(kAck).Once().Fail(EIO);
  Poll(*consumer);
  EXPECT_EQ(Assigned(*consumer), (Ids{0, 2}));
  std::lock_guard lock(consumer->listenerMtx());
  EXPECT_EQ(consumer->topicSubscriptions().size(), 1u);
  EXPECT_EQ(consumer->LookupTopic("/s:t")->updateSeqNum(), 0);
}

TEST_F(Groups, PartitionsPauseResumeAndDetach) {
  std::vector<std::pair<char, Ids>> calls;
  auto consumer = Consumer();
  const char* topics[] = {"/s:t"};
  ASSERT_EQ(consumer->SubscribeTopics(nullptr, topics, 1, new Recorder(&calls)), 0);
  Poll(*consumer);
  ASSERT_EQ(Assigned(*consumer), (Ids{0, 1, 2}));
  std::vector<std::unique_ptr<RunnelTopicFeed>> p;
  for (int id : {0, 1, 2, 5}) {
    p.push_back(std::make_unique<RunnelTopicFeed>("/s", "t", id, true, false));
    p.back()->Normalize();
  }
  {
    std::lock_guard lock(consumer->listenerMtx());
    ListenerTopicEntry* t = consumer->LookupTopic("/s:t");
    EXPECT_EQ(t->refCount(), 4);  // the table's and one per assigned partition
    consumer->DisablePolling({p[1].get()}, ListenerImpl::EPC_PAUSE);
    EXPECT_TRUE(consumer->FindAssigned(p[1].get())->paused);
    // Detaching [0, 5, 2] passes over the partition it does not have.
    consumer->MarkFeedForUnsubscribe({p[0].get(), p[3].get(), p[2].get()});
    EXPECT_FALSE(consumer->FindAssigned(p[0].get())->subscribed);
    EXPECT_FALSE(consumer->FindAssigned(p[2].get())->subscribed);
    consumer->DisablePolling({p[0].get()}, ListenerImpl::EPC_PAUSE);
    EXPECT_FALSE(consumer->FindAssigned(p[0].get())->paused);  // detached: left alone
    consumer->EnablePolling({p[1].get()}, ListenerImpl::EPC_RESUME);
    EXPECT_FALSE(consumer->FindAssigned(p[1].get())->paused);
  }
  // The application's unassignment revokes one partition at a time.
  calls.clear();
  RunnelTopicFeed* revoke[] = {p[0].get(), p[2].get()};
  consumer->UnsubscribeFeeds(revoke, 2);
  EXPECT_EQ(calls, (std::vector<std::pair<char, Ids>>{{'-', {0}}, {'-', {2}}}));
  EXPECT_EQ(Assigned(*consumer), (Ids{1}));
  std::lock_guard lock(consumer->listenerMtx());
  EXPECT_EQ(consumer->LookupTopic("/s:t")->refCount(), 2);
}

}  // namespace
}  // namespace vekt::fs
