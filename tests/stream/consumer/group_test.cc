// A group consumer against the stream service of the mini cluster: the requests it sends, the
// assignments it applies and the callbacks that see them, its acknowledgements, and the faults of
// the exchange (a failed request, a failed rediscovery, a failed acknowledgement, a topic the
// request did not name).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/arena.h"
#include "client/vek_client.h"
#include "format/document/json_record.h"
#include "format/in_arena.h"
#include "format/stream/keys.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/dbserver.pb.h"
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
#include "tests/stream/consumer/group_rows.h"
#include "tests/support/manual_clock.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {
namespace {

const MiniCluster::Proc kSubscribe{ProgramId::RunnelServer, ListenerSubscriptionProc};
const MiniCluster::Proc kAck{ProgramId::RunnelServer, ListenerSubscrUpdateAckProc};
const MiniCluster::Proc kHeartbeat{ProgramId::RunnelServer, ListenerHeartbeatProc};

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
    table = group_rows::CreateGroupStream(cluster);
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

  // The group's committed cursor of a partition, as a commit stores it.
  static void WriteCursor(RunnelClient& client, int feedId, int64_t offset, const char* md,
                          int64_t assignSeq = -1) {
    RunnelStreamInfo* sinfo = nullptr;
    ASSERT_EQ(client.OpenStream("/s", false, &sinfo), 0);
    Arena arena;
    RunnelKeyFormat keys;
    StringRef key = keys.EncodeListenerCommitOffsetKey("t", 7, feedId, "g");
    auto* root = NewInArena<JsonRecord>(&arena, key.data(), key.size(), &arena, true, false, true);
    auto* cursor = NewInArena<JsonRecord>(&arena, nullptr, 0, &arena, false, false, true);
    cursor->set("c", offset);
    if (md != nullptr) cursor->set("md", StringRef(md));  // setters keep the caller's bytes
    if (assignSeq != -1) cursor->set("aS", assignSeq);
    root->set("cursors", cursor);
    JsonRecord* rec = root;
    OpTable table = sinfo->vekClient()->OpTableOf(*sinfo->inode());
    int* errs = nullptr;
    bool* done = nullptr;
    EXPECT_EQ(jsonCheckAndPut(table, &arena, nullptr, &rec, 1, &errs, &done, false), 0);
    key.ReleaseMem();
    client.CloseStream(sinfo, 0);
  }

  // Without buffer memory: the fetchers resolve where partitions start but fetch nothing, so that
  // no fetch holds a partition buffer while a test counts its holders.
  std::unique_ptr<ListenerImpl> Consumer(const char* reset = "latest", const char* group = "g") {
    RunnelConfig config;
    config.SetBufferMaxSize(0);
    config.SetGroupId(group);
    config.SetConsumerStream("/s");
    EXPECT_EQ(config.SetAutoOffsetReset(reset), 0);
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

  static Ids Assigned(ListenerImpl& consumer, const char* topic = "/s:t") {
    RunnelTopicFeed** feeds = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(consumer.GetAssignmentList(nullptr, &feeds, &n), 0);
    Ids ids;
    for (uint32_t i = 0; i < n; ++i) {
      EXPECT_EQ(feeds[i]->topicFullName(), StringRef(topic));
      ids.insert(feeds[i]->topicFeedID());
      delete feeds[i];
    }
    delete[] feeds;
    return ids;
  }

  MiniCluster cluster;
  FidMsg table;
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

// What a member says of its protocols belongs to the application: bytes, whatever they hold,
// which go to the meta server and come back to every member as they were.
TEST(GroupWire, AMembersProtocolsAreOpaqueBytes) {
  const std::string type("c\xff\x00", 3), name("r\x80", 2), metadata("\x00\xfe\x01", 3);
  JoinGroupDesc desc;
  desc.set_groupid("g");
  desc.set_protocoltype(type);
  MemberProtocol& protocol = *desc.add_memberprotocols();
  protocol.set_protocol(name);
  protocol.set_membermetadata(metadata);
  const std::string root = PROTO_ROOT;
  auto protoc = [&](const char* mode, std::string_view input) {
    const test::ProgramResult result =
        test::RunProgram({"protoc", "-I" + root, std::string(mode) + "=vekt.fs.JoinGroupDesc",
                          root + "/proto/runnelserver.proto"},
                         input);
    EXPECT_EQ(result.status, 0) << result.output;
    return result.output;
  };
  const std::string bytes = desc.SerializeAsString();
  EXPECT_EQ(bytes, protoc("--encode",
                          "groupid: \"g\" protocoltype: \"c\\377\\000\" "
                          "memberprotocols { protocol: \"r\\200\" "
                          "membermetadata: \"\\000\\376\\001\" }"));
  EXPECT_EQ(protoc("--encode", protoc("--decode", bytes)), bytes);
  JoinGroupDesc parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_EQ(parsed.memberprotocols(0).membermetadata(), metadata);
}

TEST_F(Groups, AJoinHandsEveryMemberTheMetadataAsItWasSent) {
  const std::string metadata("\x00\xfe\x01", 3);
  JoinGroupDesc desc;
  desc.set_protocoltype(std::string("c\xff", 2));
  desc.add_memberprotocols()->set_membermetadata(metadata);
  auto first = Consumer();
  auto second = Consumer();
  JoinGroupResponse joined;
  first->Join(nullptr, desc, nullptr, &joined);
  ASSERT_EQ(joined.joinstatus(), STATUS_OK);
  desc.mutable_memberprotocols(0)->set_membermetadata("\x80");
  second->Join(nullptr, desc, nullptr, &joined);
  ASSERT_EQ(joined.joinstatus(), STATUS_OK);
  ASSERT_EQ(joined.joininfo().members_size(), 2);
  EXPECT_EQ(joined.joininfo().members(0).membermetadata(), metadata);
  EXPECT_EQ(joined.joininfo().members(1).membermetadata(), "\x80");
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

TEST_F(Groups, APatternsTopicsAndUnknownTopicsGoToTheMetaServer) {
  auto consumer = Consumer();
  ASSERT_EQ(consumer->SubscribeRegex(nullptr, "/s:t.*", nullptr, nullptr), 0);
  Poll(*consumer);
  EXPECT_EQ(Assigned(*consumer), (Ids{0, 1, 2}));
  auto requests = cluster.Requests<SubscriptionRequest>(kSubscribe);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].subscriptiontopics(0), "t");

  // An unknown topic found again is asked for alone, on every scan until it applies.
  EXPECT_EQ(consumer->WaitingWorkItems("/s", false), 0u);
  cluster.On(kSubscribe)
      .Once()
      .Answer<SubscriptionRequest, SubscriptionResponse>(
          [](const SubscriptionRequest&, SubscriptionResponse& reply) {
            TopicSubscription* ts = reply.add_subscriptions();
            ts->set_topic("t");
            ts->set_error(EPERM);
          });
  consumer->RefreshTopicSubscriptions(nullptr, nullptr);
  Poll(*consumer);  // the rediscovery's error parks and applies: t waits
  EXPECT_TRUE(consumer->IsOnUnknownList("/s:t"));
  consumer->ScanUnknownTopics(nullptr);
  EXPECT_EQ(consumer->WaitingWorkItems("/s", false), 1u);
  Poll(*consumer);
  requests = cluster.Requests<SubscriptionRequest>(kSubscribe);
  ASSERT_FALSE(requests.empty());
  EXPECT_FALSE(requests.back().fulldiscovery());
  EXPECT_EQ(requests.back().subscriptiontopics_size(), 1);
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
  group_rows::WaitForStartOffsets(*consumer, {p[0].get(), p[1].get(), p[2].get()});
  {
    std::lock_guard lock(consumer->listenerMtx());
    ListenerTopicEntry* t = consumer->LookupTopic("/s:t");
    EXPECT_EQ(t->refCount(), 4);  // the table's and one per assigned partition's buffer
    EXPECT_EQ(consumer->numFeedBuffers(), 3);
    consumer->DisablePolling({p[1].get()}, ListenerImpl::EPC_PAUSE);
    EXPECT_TRUE(consumer->FindAssigned(p[1].get())->paused_);
    EXPECT_FALSE(consumer->FindAssigned(p[1].get())->pollingEnabled_);
    // Detaching [0, 5, 2] passes over the partition it does not have.
    consumer->MarkFeedForUnsubscribe({p[0].get(), p[3].get(), p[2].get()});
    EXPECT_FALSE(consumer->FindAssigned(p[0].get())->subscribed_);
    EXPECT_FALSE(consumer->FindAssigned(p[2].get())->subscribed_);
    consumer->DisablePolling({p[0].get()}, ListenerImpl::EPC_PAUSE);
    EXPECT_FALSE(consumer->FindAssigned(p[0].get())->paused_);  // detached: left alone
    consumer->EnablePolling({p[1].get()}, ListenerImpl::EPC_RESUME);
    EXPECT_FALSE(consumer->FindAssigned(p[1].get())->paused_);
    EXPECT_TRUE(consumer->FindAssigned(p[1].get())->pollingEnabled_);
  }
  // The application's unassignment revokes one partition at a time.
  calls.clear();
  RunnelTopicFeed* revoke[] = {p[0].get(), p[2].get()};
  consumer->UnsubscribeFeeds(revoke, 2);
  EXPECT_EQ(calls, (std::vector<std::pair<char, Ids>>{{'-', {0}}, {'-', {2}}}));
  EXPECT_EQ(Assigned(*consumer), (Ids{1}));
  std::lock_guard lock(consumer->listenerMtx());
  EXPECT_EQ(consumer->LookupTopic("/s:t")->refCount(), 2);
  EXPECT_EQ(consumer->numFeedBuffers(), 1);  // the revoked buffers are gone
}

TEST_F(Groups, APartitionAssignedWhileItsFetcherWaitsForMemoryLearnsWhereItStarts) {
  // Without a group and without buffer memory: once the first partition's start is known, its
  // fetcher's main item waits for memory that never comes.
  auto consumer = Consumer("latest", "");
  RunnelTopicFeed first("/s", "t", 0, true, false);
  RunnelTopicFeed second("/s", "t", 1, true, false);
  first.Normalize();
  second.Normalize();
  RunnelTopicFeed* one[] = {&first};
  ASSERT_EQ(consumer->SubscribeFeeds(nullptr, one, 1, ListenerImpl::REPLACE), 0);
  group_rows::WaitForStartOffsets(*consumer, {&first});
  RunnelTopicFeed* more[] = {&second};
  ASSERT_EQ(consumer->SubscribeFeeds(nullptr, more, 1, ListenerImpl::INCREMENTAL), 0);
  bool settled = false;
  for (int tries = 0; tries < 20000 && !settled; ++tries) {
    {
      const std::lock_guard lock(consumer->listenerMtx());
      FeedBuffer* buffer = consumer->FindAssigned(&second);
      ASSERT_NE(buffer, nullptr);
      settled = buffer->startOffsetValid_;
    }
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(settled);
}

TEST_F(Groups, StartOffsetsFromTheCursorOrThePolicy) {
  // Every partition of the topic has 41 as its last offset.
  cluster.On({ProgramId::RunnelServer, TopicFeedStatProc})
      .EditReply<TopicFeedStatResponse>([](TopicFeedStatResponse& reply) {
        if (reply.feedinfos_size() == 0) reply.add_feedinfos();
        for (TopicFeedStatInfo& info : *reply.mutable_feedinfos()) info.set_maxseq(41);
      });
  const char* topics[] = {"/s:t"};
  RunnelTopicFeed p1("/s", "t", 1, true, false);
  RunnelTopicFeed p2("/s", "t", 2, true, false);
  p1.Normalize();
  p2.Normalize();
  const struct {
    const char* reset;
    int err;
    int64_t offset;
  } kCases[] = {{"latest", 0, 42}, {"earliest", 0, 0}, {"none", ENOENT, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.reset);
    auto consumer = Consumer(c.reset, c.reset);  // a group of its own
    ASSERT_EQ(consumer->SubscribeTopics(nullptr, topics, 1, nullptr), 0);
    Poll(*consumer);
    group_rows::WaitForStartOffsets(*consumer, {&p1, &p2});
    std::unique_lock lock(consumer->listenerMtx());
    int64_t offset = -1;
    EXPECT_EQ(consumer->GetStartOffset(consumer->FindAssigned(&p2), lock, &offset),
              c.err);  // no cursor row
    EXPECT_EQ(offset, c.offset);
  }

  auto consumer = Consumer("earliest");
  ASSERT_EQ(consumer->SubscribeTopics(nullptr, topics, 1, nullptr), 0);
  Poll(*consumer);
  group_rows::WaitForStartOffsets(*consumer, {&p1, &p2});
  WriteCursor(*consumer, 1, 17, "m");
  std::unique_lock lock(consumer->listenerMtx());
  int64_t offset = -1;
  EXPECT_EQ(consumer->GetStartOffset(consumer->FindAssigned(&p1), lock, &offset), 0);
  EXPECT_EQ(offset, 17);
  EXPECT_EQ(consumer->FindAssigned(&p1)->commitOff_, 17);
  EXPECT_EQ(consumer->FindAssigned(&p1)->commitMetadata_.view(), "m");
  // A cursor that cannot be read is no reason to start over: the error comes back.
  cluster.On({ProgramId::DBServer, GetProc}).Once().Fail(ETIMEDOUT);
  offset = -1;
  EXPECT_NE(consumer->GetStartOffset(consumer->FindAssigned(&p1), lock, &offset), 0);
  EXPECT_EQ(offset, 0);
  // Nor is a cursor stored without a number: that one counts as nothing committed.
  lock.unlock();
  WriteCursor(*consumer, 2, 5, nullptr);
  lock.lock();
  EXPECT_EQ(consumer->GetStartOffset(consumer->FindAssigned(&p2), lock, &offset), 0);
  EXPECT_EQ(offset, 5);
  RunnelTopicFeed gone("/s", "t", 9, true, false);
  gone.Normalize();
  EXPECT_EQ(consumer->GetStartOffset(consumer->FindAssigned(&gone), lock, &offset), EINVAL);

  // Revoked while its cursor is read: the answer is dropped and nothing is stored.
  const MiniCluster::Gate gate = cluster.On({ProgramId::DBServer, GetProc}).Once().HoldReply();
  int err = 0;
  std::thread reader([&] {
    std::unique_lock held(consumer->listenerMtx());
    err = consumer->GetStartOffset(consumer->FindAssigned(&p1), held, &offset);
  });
  lock.unlock();
  gate.WaitFor();
  RunnelTopicFeed* revoke[] = {&p1};
  consumer->UnsubscribeFeeds(revoke, 1);
  gate.Open();
  reader.join();
  EXPECT_EQ(err, EINVAL);
  lock.lock();
  EXPECT_EQ(consumer->FindAssigned(&p1), nullptr);
  EXPECT_EQ(consumer->numFeedBuffers(), 2);  // the reader's reference was the last on p1's
}

// Under "latest", an end that cannot be found when the partitions are assigned is looked up when
// each one's start is, and a failure then leaves the start unresolved rather than rereading.
TEST_F(Groups, AnEndNotFoundAtAssignmentIsLookedUpAtTheStart) {
  const MiniCluster::Proc kStat{ProgramId::RunnelServer, TopicFeedStatProc};
  cluster.On(kStat).Times(3).Fail(EIO);  // one look-up per assigned partition
  cluster.On(kStat).EditReply<TopicFeedStatResponse>([](TopicFeedStatResponse& reply) {
    if (reply.feedinfos_size() == 0) reply.add_feedinfos();
    for (TopicFeedStatInfo& info : *reply.mutable_feedinfos()) info.set_maxseq(41);
  });
  auto consumer = Consumer("latest");
  const char* topics[] = {"/s:t"};
  ASSERT_EQ(consumer->SubscribeTopics(nullptr, topics, 1, nullptr), 0);
  Poll(*consumer);
  RunnelTopicFeed p0("/s", "t", 0, true, false), p1("/s", "t", 1, true, false),
      p2("/s", "t", 2, true, false);
  for (RunnelTopicFeed* p : {&p0, &p1, &p2}) p->Normalize();
  // All three, so that no fetcher's own look-up takes the failure meant for ours below.
  group_rows::WaitForStartOffsets(*consumer, {&p0, &p1, &p2});
  std::unique_lock lock(consumer->listenerMtx());
  ASSERT_NE(consumer->FindAssigned(&p1), nullptr);
  EXPECT_EQ(consumer->FindAssigned(&p1)->feedInfo_->maxSeqNumAtCreate(), -1);
  int64_t offset = -1;
  EXPECT_EQ(consumer->GetStartOffset(consumer->FindAssigned(&p1), lock, &offset), 0);
  EXPECT_EQ(offset, 42);
  cluster.ClearRules();
  cluster.On(kStat).Once().Fail(EIO);
  EXPECT_EQ(consumer->GetStartOffset(consumer->FindAssigned(&p1), lock, &offset), EIO);
}

// A partition taken away while its end is looked up is given up, whatever the look-up answered:
// the caller's reference may have been the last, so it must not touch the buffer again.
TEST_F(Groups, APartitionDetachedDuringItsEndLookUpIsGivenUp) {
  const MiniCluster::Proc kStat{ProgramId::RunnelServer, TopicFeedStatProc};
  cluster.On(kStat).Times(3).Fail(EIO);  // the ends are not known at assignment
  auto consumer = Consumer("latest");
  const char* topics[] = {"/s:t"};
  ASSERT_EQ(consumer->SubscribeTopics(nullptr, topics, 1, nullptr), 0);
  Poll(*consumer);
  RunnelTopicFeed p0("/s", "t", 0, true, false), p1("/s", "t", 1, true, false),
      p2("/s", "t", 2, true, false);
  for (RunnelTopicFeed* p : {&p0, &p1, &p2}) p->Normalize();
  group_rows::WaitForStartOffsets(*consumer, {&p0, &p1, &p2});
  std::unique_lock lock(consumer->listenerMtx());
  FeedBuffer* buffer = consumer->FindAssigned(&p1);
  ASSERT_NE(buffer, nullptr);
  // The look-up runs with the consumer's mutex released: the partition goes meanwhile, and the
  // look-up itself fails.
  ListenerImpl* c = consumer.get();
  cluster.On(kStat).Once().Answer<TopicFeedStatRequest, TopicFeedStatResponse>(
      [c, &p1](const TopicFeedStatRequest&, TopicFeedStatResponse& reply) {
        {
          const std::lock_guard held(c->listenerMtx());
          c->MarkFeedForUnsubscribe({&p1});
        }
        reply.set_status(EIO);
      });
  int64_t offset = -1;
  EXPECT_EQ(consumer->GetStartOffset(buffer, lock, &offset), EINVAL);
}

// An assignment whose stream cannot be opened to read it is forgotten and asked for again,
// rather than left on the topic without a reader.
// After the subscribe's reply the stream is opened anew twice: to join its heartbeats, then to
// read the assignment. Either failing asks for a rediscovery, which joins and reads again.
TEST_F(Groups, AnAssignmentThatCannotBeReadIsAskedForAgain) {
  const struct {
    const char* what;
    int failedOpens;
    Ids first;
    const char* group;  // one each: a closed member stays in its group
  } kCases[] = {
      {"the heartbeats' open fails", 1, {0, 1, 2}, "g1"},
      {"and the assignment's too", 2, {}, "g2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto consumer = Consumer("earliest", c.group);
    ListenerImpl* l = consumer.get();
    cluster.On(kSubscribe)
        .Once()
        .Answer<SubscriptionRequest, SubscriptionResponse>(
            [l](const SubscriptionRequest&, SubscriptionResponse& reply) {
              TopicSubscription* ts = reply.add_subscriptions();
              ts->set_topic("t");
              ts->set_topicuniq(7);
              ts->set_assignseqnum(5);
              for (int id : {0, 1, 2}) ts->add_feedids(id);
              // Out of the consumer's cache, so that what follows has to open the stream anew.
              RunnelStreamInfo* sinfo = nullptr;
              if (l->OpenStreamAndCache("/s", &sinfo) == 0) l->CloseStream(sinfo, ESTALE);
            });
    // The first scan opens the stream for the subscription.
    cluster.On({ProgramId::DBServer, ColumnFamilyScanProc}).After(1).Times(c.failedOpens).Fail(EIO);
    const char* topics[] = {"/s:t"};
    ASSERT_EQ(consumer->SubscribeTopics(nullptr, topics, 1, nullptr), 0);
    Poll(*consumer);
    EXPECT_EQ(Assigned(*consumer), c.first);
    EXPECT_EQ(consumer->MissedHeartbeats("/s"), -1);
    ASSERT_EQ(consumer->WaitingWorkItems("/s", false), 1u);
    Poll(*consumer);
    EXPECT_TRUE(cluster.Requests<SubscriptionRequest>(kSubscribe).back().fulldiscovery());
    EXPECT_EQ(Assigned(*consumer), (Ids{0, 1, 2}));
    EXPECT_EQ(consumer->MissedHeartbeats("/s"), 0);
    consumer->Close(nullptr);
    cluster.ClearRules();
  }
}

// A partition id no message key can hold would be read by a scan without bounds, over every row
// of the stream: the consumer leaves it out of its assignment.
TEST_F(Groups, PartitionsThatNoKeyCanHoldAreNotAssigned) {
  auto consumer = Consumer("earliest");
  cluster.On(kSubscribe)
      .Once()
      .Answer<SubscriptionRequest, SubscriptionResponse>(
          [](const SubscriptionRequest&, SubscriptionResponse& reply) {
            TopicSubscription* ts = reply.add_subscriptions();
            ts->set_topic("t");
            ts->set_topicuniq(7);
            ts->set_assignseqnum(5);
            for (int id : {-1, 0, 4096, 2}) ts->add_feedids(id);
          });
  const char* topics[] = {"/s:t"};
  ASSERT_EQ(consumer->SubscribeTopics(nullptr, topics, 1, nullptr), 0);
  Poll(*consumer);
  EXPECT_EQ(Assigned(*consumer), (Ids{0, 2}));
}

TEST_F(Groups, ACommitIsTheGroupsCursorAndAFailedOneSaysSo) {
  const char* topics[] = {"/s:t"};
  RunnelTopicFeed p1("/s", "t", 1, true, false);
  p1.Normalize();
  RunnelTopicFeed* feeds[] = {&p1};
  const int64_t offsets[] = {17};
  const StringRef md[] = {StringRef("m")};
  auto first = Consumer();
  ASSERT_EQ(first->SubscribeTopics(nullptr, topics, 1, nullptr), 0);
  Poll(*first);
  // Settled first: the fetcher's own cursor read would otherwise set the committed offset
  // from whatever cursor the test has written by then.
  group_rows::WaitForStartOffsets(*first, {&p1});
  ASSERT_EQ(first->CommitFeeds(nullptr, feeds, offsets, md, 1), 0);
  // Another consumer of the group reads it back as the cursor.
  {
    auto next = Consumer();
    int64_t offset = -1;
    std::string metadata;
    ASSERT_EQ(next->FetchCursor(&p1, 7, &offset, &metadata), 0);
    EXPECT_EQ(offset, 17);
    EXPECT_EQ(metadata, "m");
  }
  // Failures are returned and leave the committed offset as it was: a put that fails, and a
  // row whose condition is refused (the partition went to another member).
  const int64_t later[] = {20};
  cluster.On({ProgramId::DBServer, JsonUpdateAndGetProc}).Once().Fail(EIO);
  EXPECT_EQ(first->CommitFeeds(nullptr, feeds, later, nullptr, 1), EIO);
  {
    std::lock_guard lock(first->listenerMtx());
    EXPECT_EQ(first->FindAssigned(&p1)->commitOff_, 17);
    EXPECT_EQ(first->FindAssigned(&p1)->commitMetadata_.view(), "m");
  }
  // A later commit is checked against the stored cursor's assignment: it passes while that is
  // not newer than the committer's, and is refused, leaving the cursor as stored, once a member
  // with a newer assignment of the partition has written it.
  int64_t assigned = 0;
  {
    std::lock_guard lock(first->listenerMtx());
    assigned = first->FindAssigned(&p1)->assignSeqNum();
  }
  const StringRef laterMd[] = {StringRef("n")};
  ASSERT_EQ(first->CommitFeeds(nullptr, feeds, later, laterMd, 1), 0);
  WriteCursor(*first, 1, 30, "x", assigned + 1);
  const int64_t stale[] = {40};
  EXPECT_EQ(first->CommitFeeds(nullptr, feeds, stale, md, 1), ECANCELED);
  {
    std::lock_guard lock(first->listenerMtx());
    EXPECT_EQ(first->FindAssigned(&p1)->commitOff_, 20);
    EXPECT_EQ(first->FindAssigned(&p1)->commitMetadata_.view(), "n");
  }
  {
    auto next = Consumer();
    int64_t offset = -1;
    std::string metadata;
    ASSERT_EQ(next->FetchCursor(&p1, 7, &offset, &metadata), 0);
    EXPECT_EQ(offset, 30);
    EXPECT_EQ(metadata, "x");
  }
  // A closed consumer commits nothing.
  first->Close(nullptr);
  EXPECT_EQ(first->CommitFeeds(nullptr, feeds, offsets, md, 1), EINVAL);
}

// A commit whose connection closes while the server still holds it is sent again, and the member
// commits further. The first try, let go last, must not put the group's cursor back.
TEST_F(Groups, AHeldCommitWhoseConnectionClosedNeverOverwritesALaterOne) {
  const char* topics[] = {"/s:t"};
  RunnelTopicFeed p1("/s", "t", 1, true, false);
  p1.Normalize();
  RunnelTopicFeed* feeds[] = {&p1};
  auto member = Consumer();
  ASSERT_EQ(member->SubscribeTopics(nullptr, topics, 1, nullptr), 0);
  Poll(*member);
  group_rows::WaitForStartOffsets(*member, {&p1});

  const MiniCluster::Gate gate =
      cluster.On({ProgramId::DBServer, JsonUpdateAndGetProc}).Once().Hold();
  auto first = std::async(std::launch::async, [&] {
    const int64_t offsets[] = {17};
    return member->CommitFeeds(nullptr, feeds, offsets, nullptr, 1);
  });
  gate.WaitFor();
  // Another call's dropped reply closes the connection that the held try came by.
  cluster.On({ProgramId::DBServer, GetProc}).Once().DropReply();
  {
    int64_t offset = -1;
    (void)member->FetchCursor(&p1, 7, &offset, nullptr);
  }
  if (first.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    gate.Open();
    FAIL() << "the held commit's connection stayed open";
  }
  ASSERT_EQ(first.get(), 0);  // by its second try
  const int64_t later[] = {20};
  ASSERT_EQ(member->CommitFeeds(nullptr, feeds, later, nullptr, 1), 0);
  const auto committed = [&] {
    auto reader = Consumer();
    int64_t offset = -1;
    EXPECT_EQ(reader->FetchCursor(&p1, 7, &offset, nullptr), 0);
    return offset;
  };
  ASSERT_EQ(committed(), 20);

  gate.Open();
  // The held try is served at once; give it time to land if it would.
  for (int i = 0; i < 50 && committed() == 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(committed(), 20);
  {
    std::lock_guard lock(member->listenerMtx());
    EXPECT_EQ(member->FindAssigned(&p1)->commitOff_, 20);
  }
}

// What the periodic refresh does: a full rediscovery, which puts the stream in the heartbeat.
void Rediscover(ListenerImpl& consumer) {
  consumer.RefreshTopicSubscriptions(nullptr, nullptr);
  ASSERT_EQ(consumer.snapshotPerSubscrWorkQMap(), 0);
  consumer.runSubscriptionWorkItems(nullptr);
}

void Beat(ListenerImpl& consumer) {
  consumer.Heartbeat();
  consumer.WaitForHeartbeats();
}

TEST_F(Groups, HeartbeatsBringTheGroupsNewAssignments) {
  const char* topics[] = {"/s:t"};
  auto first = Consumer();
  ASSERT_EQ(first->SubscribeTopics(nullptr, topics, 1, nullptr), 0);
  Poll(*first);
  EXPECT_EQ(first->MissedHeartbeats("/s"), 0);  // in the stream's heartbeats from its subscribe on
  EXPECT_EQ(Assigned(*first), (Ids{0, 1, 2}));

  auto second = Consumer();
  ASSERT_EQ(second->SubscribeTopics(nullptr, topics, 1, nullptr), 0);
  Poll(*second);
  const Ids share = Assigned(*second);
  // The first hears of its smaller share with its next heartbeat; the two then read every
  // partition, and none twice.
  Beat(*first);
  Poll(*first);
  Ids all = Assigned(*first);
  for (int32_t id : share) EXPECT_TRUE(all.insert(id).second) << id;
  EXPECT_EQ(all, (Ids{0, 1, 2}));
  const auto beats = cluster.Requests<HeartbeatRequest>(kHeartbeat);
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0].hbtype(), HB_SUBSCRIPTION);
  EXPECT_TRUE(beats[0].has_hbtype());
  EXPECT_EQ(beats[0].streamfids_size(), 1);

  // When the second leaves, the first is given its partitions back.
  ASSERT_EQ(second->Unsubscribe(nullptr), 0);
  Poll(*second);
  Beat(*first);
  Poll(*first);
  EXPECT_EQ(Assigned(*first), (Ids{0, 1, 2}));
  // An acknowledged assignment is not sent again.
  const size_t acks = cluster.Count(kAck);
  Beat(*first);
  Poll(*first);
  EXPECT_EQ(Assigned(*first), (Ids{0, 1, 2}));
  EXPECT_EQ(cluster.Count(kAck), acks);  // nothing new, nothing to apply or acknowledge
}

// Three members of a topic of four partitions, one of which leaves: after one heartbeat each the
// members hold every partition, none twice, with no rediscovery asked for.
TEST_F(Groups, EachMemberHearsOfARebalanceAtItsNextHeartbeat) {
  {
    int err = -1;
    RunnelClient admin(nullptr, &err, RunnelMagic::kAdmin);
    ASSERT_EQ(err, 0);
    WriteTopic(admin, "q", 8, {0, 1, 2, 3});
    admin.CloseClient(nullptr);
  }
  const char* topics[] = {"/s:q"};
  std::vector<std::unique_ptr<ListenerImpl>> members;
  for (int i = 0; i < 3; ++i) {
    members.push_back(Consumer());
    ASSERT_EQ(members.back()->SubscribeTopics(nullptr, topics, 1, nullptr), 0);
    Poll(*members.back());
  }
  const auto expectShared = [&](const char* when) {
    SCOPED_TRACE(when);
    Ids all;
    for (auto& member : members) {
      Beat(*member);
      Poll(*member);
    }
    for (auto& member : members) {
      for (int32_t id : Assigned(*member, "/s:q")) EXPECT_TRUE(all.insert(id).second) << id;
    }
    EXPECT_EQ(all, (Ids{0, 1, 2, 3}));
  };
  expectShared("all three in");
  ASSERT_EQ(members[1]->Unsubscribe(nullptr), 0);
  Poll(*members[1]);
  members[1]->Close(nullptr);
  members.erase(members.begin() + 1);
  expectShared("one gone");
  const auto subscriptions = cluster.Requests<SubscriptionRequest>(kSubscribe);
  EXPECT_TRUE(std::ranges::none_of(subscriptions, &SubscriptionRequest::fulldiscovery));
  for (auto& member : members) member->Close(nullptr);
}

TEST_F(Groups, AMovedShareRevokesThenAssignsAndIsAcknowledged) {
  std::vector<std::pair<char, Ids>> calls;
  auto consumer = Consumer("earliest");
  const char* topics[] = {"/s:t"};
  auto share = [](std::vector<int32_t> ids, int64_t seq) {
    TopicSubscription ts;
    ts.set_topic("t");
    ts.set_topicuniq(7);
    ts.set_assignseqnum(seq);
    for (int32_t id : ids) ts.add_feedids(id);
    return ts;
  };
  cluster.On(kSubscribe)
      .Answer<SubscriptionRequest, SubscriptionResponse>(
          [&](const SubscriptionRequest&, SubscriptionResponse& reply) {
            *reply.add_subscriptions() = share({0, 1}, 5);
          });
  ASSERT_EQ(consumer->SubscribeTopics(nullptr, topics, 1, new Recorder(&calls)), 0);
  Poll(*consumer);
  Rediscover(*consumer);  // the same share again, and the stream joins the heartbeat
  ASSERT_EQ(Assigned(*consumer), (Ids{0, 1}));
  calls.clear();
  cluster.On(kHeartbeat)
      .Once()
      .Answer<HeartbeatRequest, HeartbeatResponse>(
          [&](const HeartbeatRequest& request, HeartbeatResponse& reply) {
            SubscriptionResponse* perStream = reply.add_perstreamsubscrresp();
            *perStream->mutable_fid() = request.streamfids(0);
            *perStream->add_subscriptions() = share({1, 2}, 6);
          });
  Beat(*consumer);
  Poll(*consumer);
  EXPECT_EQ(calls, (std::vector<std::pair<char, Ids>>{{'-', {0}}, {'+', {2}}}));
  EXPECT_EQ(Assigned(*consumer), (Ids{1, 2}));
  const SubscriptionUpdateAck ack = cluster.Requests<SubscriptionUpdateAck>(kAck).back();
  ASSERT_EQ(ack.topicacks_size(), 1);
  EXPECT_EQ(ack.topicacks(0).assignseqnum(), 6);
}

// A revoke callback that commits, as applications do, where it got to in each partition it
// gives up. Synchronous commits' results are stored by partition at once; with `queued` each
// commit is asynchronous and tells its result there.
class CommitOnRevoke final : public ListenerRebalanceCallback {
 public:
  CommitOnRevoke(ListenerImpl* consumer, int64_t offset, std::map<int32_t, int>* results,
                 group_rows::CommitLog* queued)
      : consumer_(consumer), offset_(offset), results_(results), queued_(queued) {}
  void DoPartitionAssignCallback(JNIEnv_*, RunnelTopicFeed**, uint32_t) override {}
  void DoPartitionRevokeCallback(JNIEnv_*, RunnelTopicFeed** feeds, uint32_t n) override {
    for (uint32_t i = 0; i < n; ++i) {
      if (queued_ == nullptr) {
        (*results_)[feeds[i]->topicFeedID()] =
            consumer_->CommitFeeds(nullptr, &feeds[i], &offset_, nullptr, 1);
      } else {
        EXPECT_EQ(consumer_->CommitFeeds(nullptr, &feeds[i], &offset_, nullptr, 1, false,
                                         new group_rows::RecordingCommitCallback(queued_, true)),
                  0);
      }
    }
  }

 private:
  void CleanUp(JNIEnv_*) override {}
  ListenerImpl* consumer_;
  int64_t offset_;
  std::map<int32_t, int>* results_;
  group_rows::CommitLog* queued_;
};

int64_t Cursor(ListenerImpl& reader, int32_t feedId, int32_t topicUniq) {
  RunnelTopicFeed feed("/s", "t", feedId, true, false);
  feed.Normalize();
  int64_t offset = -1;
  const int err = reader.FetchCursor(&feed, topicUniq, &offset, nullptr);
  return err == 0 ? offset : -err;
}

// The revoke callback's commits made synchronously, and queued: a queued one is carried out only
// after the group update has been applied, the new assignment adopted with it.
class RevokeCommits : public Groups, public testing::WithParamInterface<bool> {
 protected:
  group_rows::CommitLog* Queued() { return GetParam() ? &queued : nullptr; }

  // With queued commits, every flusher of the consumers' queue is kept busy until
  // ReleaseFlushers: by commits of another group, more than the queue has flushers, of one
  // partition, whose first cursor put the cluster holds while the others wait their turn on
  // their flushers. What is queued meanwhile runs after them.
  void HoldFlushers() {
    if (!GetParam()) return;
    const char* topics[] = {"/s:t"};
    filler = Consumer("latest", "h");
    ASSERT_EQ(filler->SubscribeTopics(nullptr, topics, 1, nullptr), 0);
    Poll(*filler);
    RunnelTopicFeed p1("/s", "t", 1, true, false);
    p1.Normalize();
    group_rows::WaitForStartOffsets(*filler, {&p1});
    puts.emplace(cluster.On({ProgramId::DBServer, JsonUpdateAndGetProc}).Hold());
    RunnelTopicFeed* feeds[] = {&p1};
    const int64_t offset[] = {1};
    for (int i = 0; i < kFillers; ++i) {
      ASSERT_EQ(filler->CommitFeeds(nullptr, feeds, offset, nullptr, 1, false,
                                    new group_rows::RecordingCommitCallback(&fillerLog, true)),
                0);
    }
    puts->WaitFor(1);  // the first; the queue hands out the others in order
  }

  // The results of the revoke callback's commits by partition, once `n` have ended.
  std::map<int32_t, int> ReleaseFlushers(std::map<int32_t, int> results, size_t n) {
    if (!GetParam()) return results;
    puts->Open();
    for (size_t i = 0; i < n; ++i) {
      const group_rows::CommitLog::Completion done = queued.At(i);
      for (const auto& [id, offset] : done.committed) results[id] = done.err;
    }
    (void)fillerLog.At(kFillers - 1);
    return results;
  }

  static constexpr int kFillers = 16;
  // Declared before the consumers, whose callbacks tell them.
  group_rows::CommitLog queued;
  group_rows::CommitLog fillerLog;
  std::unique_ptr<ListenerImpl> filler;
  std::optional<MiniCluster::Gate> puts;
};

INSTANTIATE_TEST_SUITE_P(SyncAndQueued, RevokeCommits, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Queued" : "Sync");
                         });

// The member that gives partitions up commits them in its revoke callback, after the group has
// handed them on. Its commit must not overwrite the cursor that the new holder wrote meanwhile,
// nor keep the new holder from committing; a partition the new holder has not committed yet
// starts the group where the old one got to.
TEST_P(RevokeCommits, ACommitInTheRevokeCallbackNeverOverwritesTheNewHoldersCursor) {
  std::map<int32_t, int> revokeCommits;  // outlives the consumer, whose end revokes too
  auto old = Consumer();
  auto next = Consumer();
  // The group numbers the shares in the order of the members' ids: with the old member's id
  // after the new one's, its smaller share is given the higher sequence.
  if (old->listenerId() < next->listenerId()) std::swap(old, next);
  const char* topics[] = {"/s:t"};
  RunnelTopicFeed p0("/s", "t", 0, true, false), p1("/s", "t", 1, true, false),
      p2("/s", "t", 2, true, false);
  for (RunnelTopicFeed* p : {&p0, &p1, &p2}) p->Normalize();
  ASSERT_EQ(old->SubscribeTopics(nullptr, topics, 1,
                                 new CommitOnRevoke(old.get(), 5, &revokeCommits, Queued())),
            0);
  Poll(*old);
  Rediscover(*old);
  ASSERT_EQ(Assigned(*old), (Ids{0, 1, 2}));
  group_rows::WaitForStartOffsets(*old, {&p0, &p1, &p2});

  ASSERT_EQ(next->SubscribeTopics(nullptr, topics, 1, nullptr), 0);
  Poll(*next);
  ASSERT_EQ(Assigned(*next), (Ids{0, 2}));
  group_rows::WaitForStartOffsets(*next, {&p0, &p2});
  RunnelTopicFeed* first[] = {&p0};
  const int64_t twenty[] = {20};
  ASSERT_EQ(next->CommitFeeds(nullptr, first, twenty, nullptr, 1), 0);

  // The old member hears of its smaller share with its next heartbeat.
  Beat(*old);
  HoldFlushers();
  Poll(*old);
  ASSERT_EQ(Assigned(*old), (Ids{1}));
  EXPECT_EQ(ReleaseFlushers(revokeCommits, 2), (std::map<int32_t, int>{{0, ECANCELED}, {2, 0}}));
  auto reader = Consumer();
  EXPECT_EQ(Cursor(*reader, 0, 7), 20);
  EXPECT_EQ(Cursor(*reader, 2, 7), 5);
  const int64_t later[] = {25};
  EXPECT_EQ(next->CommitFeeds(nullptr, first, later, nullptr, 1), 0);
  EXPECT_EQ(Cursor(*reader, 0, 7), 25);
}

// A topic deleted and created again under the same name: what the revoke callback commits of the
// old instance's partitions is the old instance's cursor, never where the new one starts.
TEST_P(RevokeCommits, ARevokeCallbacksCommitOfARecreatedTopicStaysWithTheOldInstance) {
  std::map<int32_t, int> revokeCommits;
  auto member = Consumer();
  const char* topics[] = {"/s:t"};
  RunnelTopicFeed p0("/s", "t", 0, true, false);
  p0.Normalize();
  ASSERT_EQ(
      member->SubscribeTopics(nullptr, topics, 1,
                              new CommitOnRevoke(member.get(), 500, &revokeCommits, Queued())),
      0);
  Poll(*member);
  ASSERT_EQ(Assigned(*member), (Ids{0, 1, 2}));
  group_rows::WaitForStartOffsets(*member, {&p0});
  {
    int err = -1;
    RunnelClient admin(nullptr, &err, RunnelMagic::kAdmin);
    ASSERT_EQ(err, 0);
    WriteTopic(admin, "t", 8, {0, 1, 2});
    admin.CloseClient(nullptr);
  }
  HoldFlushers();
  Rediscover(*member);
  EXPECT_EQ(ReleaseFlushers(revokeCommits, 3), (std::map<int32_t, int>{{0, 0}, {1, 0}, {2, 0}}));
  EXPECT_EQ(Assigned(*member), (Ids{0, 1, 2}));
  auto reader = Consumer();
  EXPECT_EQ(Cursor(*reader, 0, 7), 500);
  EXPECT_EQ(Cursor(*reader, 0, 8), -ENOMSG);
  group_rows::WaitForStartOffsets(*member, {&p0});
  std::lock_guard lock(member->listenerMtx());
  EXPECT_EQ(member->FindAssigned(&p0)->startOff_, 0);
}

// Once armed, closes the consumer from another thread when it is next told of a revocation, and
// returns once the close has gathered its final commit: the close then waits for the group update
// to end.
class CloseDuringRevoke final : public ListenerRebalanceCallback {
 public:
  explicit CloseDuringRevoke(ListenerImpl* consumer) : consumer_(consumer) {}
  void DoPartitionAssignCallback(JNIEnv_*, RunnelTopicFeed**, uint32_t) override {}
  void DoPartitionRevokeCallback(JNIEnv_*, RunnelTopicFeed**, uint32_t) override {
    if (!armed || closer.joinable()) return;  // not yet, or the close's own revocation
    closer = std::thread([this] { consumer_->Close(nullptr, INT64_MAX); });
    for (;;) {
      {
        const std::lock_guard lock(consumer_->listenerMtx());
        if (consumer_->outstandingAsyncCommits() != 0) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  bool armed = false;
  std::thread closer;

 private:
  void CleanUp(JNIEnv_*) override {}
  ListenerImpl* consumer_;
};

// A member closed while the group hands its partitions on: its final commit, gathered before the
// update was adopted, goes out under the assignment it was gathered under and is refused for the
// partition the new holder has committed.
TEST_F(Groups, AFinalCommitGatheredBeforeAGroupUpdateKeepsTheOldAssignment) {
  const int live = ListenerImpl::LiveConsumers();
  auto old = Consumer();
  auto next = Consumer();
  if (old->listenerId() < next->listenerId()) std::swap(old, next);  // as above
  const char* topics[] = {"/s:t"};
  RunnelTopicFeed p0("/s", "t", 0, true, false), p2("/s", "t", 2, true, false);
  for (RunnelTopicFeed* p : {&p0, &p2}) p->Normalize();
  auto* closing = new CloseDuringRevoke(old.get());
  closing->IncRefCount();  // kept past the close, which lets go of its own
  ASSERT_EQ(old->SubscribeTopics(nullptr, topics, 1, closing), 0);
  Poll(*old);
  Rediscover(*old);
  ASSERT_EQ(Assigned(*old), (Ids{0, 1, 2}));
  group_rows::WaitForStartOffsets(*old, {&p0, &p2});
  {
    const std::lock_guard lock(old->listenerMtx());
    old->FindAssigned(&p0)->lastReadOff_ = 9;
  }

  ASSERT_EQ(next->SubscribeTopics(nullptr, topics, 1, nullptr), 0);
  Poll(*next);
  ASSERT_EQ(Assigned(*next), (Ids{0, 2}));
  group_rows::WaitForStartOffsets(*next, {&p0, &p2});
  RunnelTopicFeed* first[] = {&p0};
  const int64_t twenty[] = {20};
  ASSERT_EQ(next->CommitFeeds(nullptr, first, twenty, nullptr, 1), 0);

  Beat(*old);
  ListenerImpl* leaving = old.release();  // the close deletes it
  closing->armed = true;
  Poll(*leaving);
  ASSERT_TRUE(closing->closer.joinable());
  closing->closer.join();
  closing->DecRefCount(nullptr);
  ListenerImpl::WaitForLiveConsumersAtMost(live + 1);
  auto reader = Consumer();
  EXPECT_EQ(Cursor(*reader, 0, 7), 20);
  const int64_t later[] = {25};
  EXPECT_EQ(next->CommitFeeds(nullptr, first, later, nullptr, 1), 0);
  EXPECT_EQ(Cursor(*reader, 0, 7), 25);
}

TEST_F(Groups, FailedHeartbeatsRediscoverAfterTenAndOnNoSuchMemberAtOnce) {
  const char* topics[] = {"/s:t"};
  auto consumer = Consumer();
  ASSERT_EQ(consumer->SubscribeTopics(nullptr, topics, 1, nullptr), 0);
  Poll(*consumer);
  Rediscover(*consumer);
  cluster.On(kHeartbeat).Times(12).Fail(EIO);
  for (int i = 1; i <= 10; ++i) Beat(*consumer);
  EXPECT_EQ(consumer->MissedHeartbeats("/s"), 10);
  EXPECT_EQ(consumer->WaitingWorkItems("/s", false), 0u);
  Beat(*consumer);  // the eleventh
  EXPECT_EQ(consumer->WaitingWorkItems("/s", false), 1u);
  Beat(*consumer);  // one rediscovery waiting is enough
  EXPECT_EQ(consumer->WaitingWorkItems("/s", false), 1u);
  Poll(*consumer);
  EXPECT_EQ(consumer->WaitingWorkItems("/s", false), 0u);
  Beat(*consumer);  // answered: the count starts again
  EXPECT_EQ(consumer->MissedHeartbeats("/s"), 0);
  Poll(*consumer);
  cluster.On(kHeartbeat).Once().Fail(ENOENT);
  Beat(*consumer);
  EXPECT_EQ(consumer->MissedHeartbeats("/s"), 1);
  EXPECT_EQ(consumer->WaitingWorkItems("/s", false), 1u);
}

// The heartbeat thread sends the first heartbeat at once and one each second after it.
TEST_F(Groups, TheHeartbeatThreadBeatsOnceASecond) {
  ManualClock clock;
  const char* topics[] = {"/s:t"};
  auto consumer = Consumer();
  ASSERT_EQ(consumer->SubscribeTopics(nullptr, topics, 1, nullptr), 0);
  Poll(*consumer);
  Rediscover(*consumer);
  const size_t before = cluster.Count(kHeartbeat);
  std::thread beats([&] { consumer->RunHeartbeats(); });
  int steps = 0;
  EXPECT_TRUE(clock.AdvanceUntil(std::chrono::milliseconds(100), [&] {
    ++steps;
    return cluster.Count(kHeartbeat) >= before + 3;
  }));
  EXPECT_GE(steps, 20);      // two periods after the first
  consumer->Close(nullptr);  // the thread ends
  beats.join();
}

// What the application heard of its group: 'j' for join, 'r' for rejoin, with the status and the
// generation the consumer held while the callback ran.
struct Heard {
  char what;
  int status;
  uint64_t generation;
  bool operator==(const Heard&) const = default;
};

class JoinRecorder final : public RunnelJoinCallback {
 public:
  JoinRecorder(ListenerImpl** consumer, std::vector<Heard>* heard)
      : consumer_(consumer), heard_(heard) {}
  void OnJoin(JNIEnv_*, const JoinGroupInfo& info) override { Note('j', info); }
  void OnRejoin(JNIEnv_*, const JoinGroupInfo& info) override { Note('r', info); }

 private:
  void Note(char what, const JoinGroupInfo& info) {
    heard_->push_back({what, info.joinstatus(), (*consumer_)->groupGenerationID()});
  }
  void CleanUp(JNIEnv_*) override {}
  ListenerImpl** consumer_;
  std::vector<Heard>* heard_;
};

TEST_F(Groups, JoinHeartbeatsTellTheJoinCallback) {
  auto owned = Consumer();
  ListenerImpl* consumer = owned.get();
  std::vector<Heard> heard;
  JoinGroupDesc desc;
  JoinGroupResponse joined;
  consumer->Join(nullptr, desc, new JoinRecorder(&consumer, &heard), &joined);
  ASSERT_EQ(joined.joinstatus(), STATUS_OK);
  EXPECT_EQ(consumer->listenerId(), joined.memberid());

  auto answer = [&](JoinStatusCode status, uint64_t generation) {
    cluster.On(kHeartbeat)
        .Once()
        .Answer<HeartbeatRequest, HeartbeatResponse>(
            [=](const HeartbeatRequest&, HeartbeatResponse& reply) {
              reply.mutable_joininfo()->set_joinstatus(status);
              reply.mutable_joininfo()->set_groupgenerationid(generation);
            });
    Beat(*consumer);
  };
  // The generation is taken before the application hears, and carried from then on.
  answer(LEADER_ELECTED, 42);
  EXPECT_EQ(heard, (std::vector<Heard>{{'j', LEADER_ELECTED, 42}}));
  Beat(*consumer);  // the mini cluster: running
  const auto beats = cluster.Requests<HeartbeatRequest>(kHeartbeat);
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_EQ(beats[1].hbtype(), HB_JOIN);
  EXPECT_EQ(beats[1].groupgenerationid(), 42u);
  EXPECT_EQ(beats[1].streamfids_size(), 0);
  EXPECT_EQ(heard.size(), 1u);

  const struct {
    JoinStatusCode status;
    bool rejoin;
  } kCases[] = {{ILLEGAL_GENERATION, true},    {UNKNOWN_MEMBER_ID, true},
                {REBALANCE_IN_PROGRESS, true}, {STATUS_OK, false},
                {MEMBER_RUNNING, false},       {COORDINATOR_NOT_AVAILABLE, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    heard.clear();
    answer(c.status, 7);
    const std::vector<Heard> expected =
        c.rejoin ? std::vector<Heard>{{'r', c.status, 42}} : std::vector<Heard>{};
    EXPECT_EQ(heard, expected);
  }
  // A coordinator that does not know the member means: join again.
  heard.clear();
  cluster.On(kHeartbeat).Once().Fail(ENOENT);
  Beat(*consumer);
  EXPECT_EQ(heard, (std::vector<Heard>{{'r', UNKNOWN_MEMBER_ID, 42}}));
  // Once closed, nothing is told.
  heard.clear();
  consumer->Close(nullptr);
  cluster.On(kHeartbeat).Once().Fail(ENOENT);
  consumer->Heartbeat();
  consumer->WaitForHeartbeats();
  EXPECT_TRUE(heard.empty());
}

// Subscription work on the write queue's flushers, as the site settings ask.
class AsyncGroups : public Groups {
 protected:
  static std::string CoreSite() {
    return test::HomeDir() + "/hadoop/hadoop-3.3.4/etc/hadoop/core-site.xml";
  }
  static void SetUpTestSuite() {
    saved_ = std::filesystem::exists(CoreSite());
    if (saved_) std::filesystem::copy_file(CoreSite(), CoreSite() + ".saved");
    std::ofstream(CoreSite())
        << "<configuration><property><name>streams.async.subscription.callback.enabled</name>"
           "<value>true</value></property></configuration>\n";
  }
  static void TearDownTestSuite() {
    std::filesystem::remove(CoreSite());
    if (saved_) std::filesystem::rename(CoreSite() + ".saved", CoreSite());
  }
  static inline bool saved_ = false;
};

TEST_F(AsyncGroups, EachStreamsChangesRunOneAtATimeInOrder) {
  auto consumer = Consumer();
  if (!consumer->asyncSubscriptionCallbackEnabled()) {
    GTEST_SKIP() << "the process's client started before the setting was written";
  }
  const char* first[] = {"/s:t"};
  const char* second[] = {"/s:u"};
  ASSERT_EQ(consumer->SubscribeTopics(nullptr, first, 1, nullptr), 0);
  ASSERT_EQ(consumer->SubscribeTopics(nullptr, second, 1, nullptr), 0);
  consumer->WaitForSubscriptionWork();
  EXPECT_EQ(consumer->WaitingWorkItems("/s", false), 0u);
  std::vector<std::string> seen;
  for (const SubscriptionRequest& r : cluster.Requests<SubscriptionRequest>(kSubscribe)) {
    for (const std::string& t : r.subscriptiontopics()) seen.push_back("+" + t);
    for (const std::string& t : r.unsubscriptiontopics()) seen.push_back("-" + t);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"+t", "-t", "+u"}));
  {
    std::lock_guard lock(consumer->listenerMtx());
    EXPECT_TRUE(consumer->subscribePending());  // until a full rediscovery has run
  }
  consumer->RefreshTopicSubscriptions(nullptr, nullptr);
  consumer->WaitForSubscriptionWork();
  std::lock_guard lock(consumer->listenerMtx());
  EXPECT_FALSE(consumer->subscribePending());
}

TEST_F(AsyncGroups, AClosedMemberLeavesOnceItsFinalCommitHasEnded) {
  const int live = ListenerImpl::LiveConsumers();
  RunnelConfig config;
  config.SetGroupId("g");
  config.SetConsumerStream("/s");
  ListenerImpl* leaving =
      ListenerImpl::GetListener(&config, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(leaving, nullptr);
  if (!leaving->asyncSubscriptionCallbackEnabled()) {
    leaving->Close(nullptr, INT64_MAX);
    GTEST_SKIP() << "the process's client started before the setting was written";
  }
  const char* topics[] = {"/s:t"};
  ASSERT_EQ(leaving->SubscribeTopics(nullptr, topics, 1, nullptr), 0);
  leaving->WaitForSubscriptionWork();
  RunnelTopicFeed p0("/s", "t", 0, true, false);
  p0.Normalize();
  {
    const std::lock_guard lock(leaving->listenerMtx());
    ASSERT_NE(leaving->FindAssigned(&p0), nullptr);
    leaving->FindAssigned(&p0)->lastReadOff_ = 9;
  }
  // Stored, so that the cursor after them is no cursor past the end.
  group_rows::PutMessages(cluster, table, 0, 0, 10);
  cluster.ClearCalls();
  leaving->Close(nullptr, INT64_MAX);
  ListenerImpl::WaitForLiveConsumersAtMost(live);
  // The cursor is written before the group hears of the leave.
  const MiniCluster::Proc kCursorPut{ProgramId::DBServer, JsonUpdateAndGetProc};
  const std::vector<minicluster::ObservedCall> calls = cluster.Calls();
  size_t put = calls.size();
  size_t unsubscribe = calls.size();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].Is(kCursorPut) && put == calls.size()) put = i;
    if (calls[i].Is(kSubscribe) &&
        calls[i].As<SubscriptionRequest>().unsubscriptiontopics_size() > 0) {
      unsubscribe = i;
    }
  }
  ASSERT_LT(put, calls.size());
  EXPECT_LT(put, unsubscribe);
  ASSERT_LT(unsubscribe, calls.size());

  // The next member is given every partition, and starts at the final commit.
  auto next = Consumer();
  ASSERT_EQ(next->SubscribeTopics(nullptr, topics, 1, nullptr), 0);
  next->WaitForSubscriptionWork();
  EXPECT_EQ(Assigned(*next), (Ids{0, 1, 2}));
  std::unique_lock lock(next->listenerMtx());
  int64_t start = -1;
  EXPECT_EQ(next->GetStartOffset(next->FindAssigned(&p0), lock, &start), 0);
  EXPECT_EQ(start, 10);
}

}  // namespace
}  // namespace vekt::fs
