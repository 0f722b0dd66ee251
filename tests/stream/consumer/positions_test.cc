// What a consumer answers about partitions on the mini cluster, and seeks: topic sizes by full
// name, the partitions a topic has, committed offsets and positions with their fallbacks, and
// the new buffers a seek gives partitions.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/arena.h"
#include "base/clock.h"
#include "client/vek_client.h"
#include "cluster/identity/thread_user.h"
#include "format/stream/keys.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/runnelserver.pb.h"
#include "proto/security.pb.h"
#include "rpc/frame/program_ids.h"
#include "stream/client/stream_clusters.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/feed/feed_buffer.h"
#include "stream/consumer/listener.h"
#include "stream/consumer/results/result_set.h"
#include "tests/stream/consumer/group_rows.h"

namespace vekt::fs {
namespace {

const MiniCluster::Proc kFeedStat{ProgramId::RunnelServer, TopicFeedStatProc};

class Positions : public testing::Test {
 protected:
  Positions() {
    table = group_rows::CreateGroupStream(cluster);
    if (err != 0) throw std::runtime_error("no streams client");
    group_rows::WriteTopic(admin, "t", 7, {0, 1, 2});
    group_rows::WriteTopic(admin, "gone", 8, {0}, true);
    PutMessages(0, 0, 10);  // offsets 0 to 9 of partition 0
    // Every partition's last offset is 9.
    cluster.On(kFeedStat).EditReply<TopicFeedStatResponse>([](TopicFeedStatResponse& reply) {
      if (reply.feedinfos_size() == 0) reply.add_feedinfos();
      for (TopicFeedStatInfo& info : *reply.mutable_feedinfos()) info.set_maxseq(9);
    });
  }
  ~Positions() override { admin.CloseClient(nullptr); }

  void PutMessages(int feed, int64_t seq, int count) {
    group_rows::PutMessages(cluster, table, feed, seq, count);
  }

  static std::unique_ptr<ListenerImpl> Consumer(const char* group, const char* reset = "latest") {
    RunnelConfig config;
    config.SetGroupId(group);
    EXPECT_EQ(config.SetAutoOffsetReset(reset), 0);
    int made = -1;
    auto consumer = std::make_unique<ListenerImpl>(&config, &made);
    if (made != 0) throw std::runtime_error("no consumer");
    return consumer;
  }
  // A consumer without a group, assigned partitions 0 to 2.
  std::unique_ptr<ListenerImpl> Assigned(const char* reset = "latest") {
    auto consumer = Consumer("", reset);
    RunnelTopicFeed* all[] = {feed(0), feed(1), feed(2)};
    EXPECT_EQ(consumer->SubscribeFeeds(nullptr, all, 3, ListenerImpl::REPLACE), 0);
    return consumer;
  }
  RunnelTopicFeed* feed(int id) {
    auto& made = feeds[id];
    if (made == nullptr) {
      made = std::make_unique<RunnelTopicFeed>("/s", "t", id, true, false);
      made->Normalize();
    }
    return made.get();
  }
  static int64_t Position(ListenerImpl& consumer, RunnelTopicFeed* feed) {
    int64_t offset = -1;
    EXPECT_EQ(consumer.QueryPosition(feed, &offset), 0);
    return offset;
  }
  static int64_t StartOf(ListenerImpl& consumer, RunnelTopicFeed* feed) {
    const std::lock_guard lock(consumer.listenerMtx());
    const FeedBuffer* buffer = consumer.FindAssigned(feed);
    EXPECT_TRUE(buffer->startOffsetValid_);
    EXPECT_NE(buffer->scanner_, nullptr);
    return buffer->startOff_;
  }

  // Polls until `n` messages of partition 0 came, or a minute passed: their offsets in order.
  static std::vector<int64_t> PollOffsets(ListenerImpl& consumer, size_t n) {
    std::vector<int64_t> offsets;
    const uint64_t deadline = MonotonicMillis() + 60000;
    while (offsets.size() < n && MonotonicMillis() < deadline) {
      auto* set = new ListenerResultSet(1, 1 << 20, 1 << 20, -1, &consumer);
      EXPECT_EQ(consumer.Poll(set, 200), 0);
      ListenerResultSetFeed** records = nullptr;
      uint32_t count = 0;
      set->EncodeCResultSet(&records, &count);
      if (count == 0) {
        delete set;
        continue;
      }
      for (uint32_t r = 0; r < count; ++r) {
        for (uint32_t m = 0; m < records[r]->getMessageCount(); ++m) {
          int64_t offset = 0;
          records[r]->GetMsgOffset(m, &offset);
          offsets.push_back(offset);
        }
      }
      for (uint32_t r = 0; r < count; ++r) records[r]->parentResultSet()->DecRefCount();
    }
    return offsets;
  }

  MiniCluster cluster;
  FidMsg table;
  int err = -1;
  RunnelClient admin{nullptr, &err, RunnelMagic::kAdmin};
  std::unique_ptr<RunnelTopicFeed> feeds[8];
};

TEST_F(Positions, FeedCountSplitsAtTheFirstColonOfTheLastComponent) {
  auto consumer = Consumer("");
  const std::string longest(255, 'x');
  const struct {
    std::string name;
    int count;
  } kCases[] = {
      {"/s:t", 3},
      {"/s:gone", 1},
      {"/s:" + longest, -ENOENT},  // a valid name without a row
      {"/nowhere:t", -EINVAL},
      {"/a:b/s:t", -EINVAL},  // the stream "/a:b/s"
      {"s:t", -1},
      {"/s", -1},
      {"/s:", -1},
      {"/:t", -1},
      {"/s/:t", -1},
      {"/s:.", -1},
      {"/s:..", -1},
      {"/s:a b", -1},
      {"/s:" + longest + "x", -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(consumer->FeedCount(StringRef(c.name)), c.count);
  }
}

TEST_F(Positions, FetchTopicUniqChecksThePartitionExists) {
  auto consumer = Consumer("");
  RunnelTopicFeed gone("/s", "gone", 0, true, false);
  gone.Normalize();
  const struct {
    const char* what;
    RunnelTopicFeed* feed;
    int err;
    int32_t uniq;
  } kCases[] = {
      {"a partition of the topic", feed(1), 0, 7},
      {"a partition it does not have", feed(7), EINVAL, 0},
      {"a deleted topic", &gone, ENOENT, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    int32_t uniq = -1;
    int64_t updateSeq = -1;
    EXPECT_EQ(consumer->FetchTopicUniq(c.feed, &uniq, &updateSeq), c.err);
    EXPECT_EQ(uniq, c.uniq);
    if (c.err == 0) {
      EXPECT_EQ(updateSeq, 1);
    }
  }
}

TEST_F(Positions, APositionIsWhatWasReadElseTheCommittedOffsetElseTheStart) {
  // Partition 0 stores offsets 0 to 9 and was made knowing 9 as its end; partition 1 stores
  // nothing. Whether a fetcher has settled the partition's start yet or the position falls back
  // to the committed offset, the latest offset or 0, the answer is the same. A committed cursor
  // past the end is reset by the policy when the start is settled (CConsumer's offset tests).
  const struct {
    const char* what;
    const char* group;
    const char* reset;
    int feed;
    std::optional<int64_t> committed;
    int64_t position;
  } kCases[] = {
      {"nothing committed, none", "", "none", 0, std::nullopt, 0},
      {"nothing committed, earliest", "", "earliest", 0, std::nullopt, 0},
      {"nothing committed, latest", "", "latest", 0, std::nullopt, 10},
      {"committed", "g1", "latest", 0, 5, 5},
      {"committed 0", "g2", "latest", 0, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The group's cursor, written before the member reads its partitions.
    if (c.committed) group_rows::WriteCursor(admin, c.feed, *c.committed, nullptr, -1, c.group);
    auto consumer = Consumer(c.group, c.reset);
    if (*c.group == '\0') {
      RunnelTopicFeed* all[] = {feed(0), feed(1)};
      ASSERT_EQ(consumer->SubscribeFeeds(nullptr, all, 2, ListenerImpl::REPLACE), 0);
    } else {
      const char* topics[] = {"/s:t"};
      ASSERT_EQ(consumer->SubscribeTopics(nullptr, topics, 1, nullptr), 0);
      ASSERT_EQ(consumer->snapshotPerSubscrWorkQMap(), 0);
      consumer->runSubscriptionWorkItems(nullptr);
    }
    EXPECT_EQ(Position(*consumer, feed(c.feed)), c.position);
    // What was read decides over everything.
    {
      const std::lock_guard lock(consumer->listenerMtx());
      consumer->FindAssigned(feed(c.feed))->lastReadOff_ = 99;
    }
    EXPECT_EQ(Position(*consumer, feed(c.feed)), 100);
    int64_t offset = -1;
    EXPECT_EQ(consumer->QueryPosition(feed(7), &offset), ENOENT);
    EXPECT_EQ(offset, 0);
  }
}

TEST_F(Positions, WithoutACommittedOffsetAPartitionStartsWhereItsPolicySays) {
  // The stand-in's own ends: 9 for partition 0; partition 1 holds nothing.
  cluster.ClearRules();
  const struct {
    const char* what;
    const char* group;
    const char* reset;
    int feed;
    int err;
    int64_t start;
  } kCases[] = {
      {"latest", "", "latest", 0, 0, 10},
      {"latest, nothing written", "", "latest", 1, 0, 0},
      {"earliest", "", "earliest", 0, 0, 0},
      {"none", "", "none", 0, ENOENT, 0},
      {"a group, latest", "g1", "latest", 0, 0, 10},
      {"a group, latest, nothing written", "g2", "latest", 1, 0, 0},
      {"a group, earliest", "g3", "earliest", 0, 0, 0},
      {"a group, none", "g4", "none", 0, ENOENT, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto consumer = Consumer(c.group, c.reset);
    if (*c.group == '\0') {
      RunnelTopicFeed* all[] = {feed(0), feed(1)};
      ASSERT_EQ(consumer->SubscribeFeeds(nullptr, all, 2, ListenerImpl::REPLACE), 0);
    } else {
      const char* topics[] = {"/s:t"};
      ASSERT_EQ(consumer->SubscribeTopics(nullptr, topics, 1, nullptr), 0);
      ASSERT_EQ(consumer->snapshotPerSubscrWorkQMap(), 0);
      consumer->runSubscriptionWorkItems(nullptr);
    }
    std::unique_lock lock(consumer->listenerMtx());
    int64_t start = -1;
    EXPECT_EQ(consumer->GetStartOffset(consumer->FindAssigned(feed(c.feed)), lock, &start), c.err);
    EXPECT_EQ(start, c.start);
  }
  // The first message written to a partition taken empty under "latest" is delivered.
  auto consumer = Consumer("", "latest");
  RunnelTopicFeed* empty[] = {feed(1)};
  ASSERT_EQ(consumer->SubscribeFeeds(nullptr, empty, 1, ListenerImpl::REPLACE), 0);
  {
    std::unique_lock lock(consumer->listenerMtx());
    int64_t start = -1;
    ASSERT_EQ(consumer->GetStartOffset(consumer->FindAssigned(feed(1)), lock, &start), 0);
  }
  PutMessages(1, 0, 2);
  EXPECT_EQ(PollOffsets(*consumer, 2), (std::vector<int64_t>{0, 1}));
}

TEST_F(Positions, CommittedOffsetsComeFromMemoryElseTheCursorRow) {
  auto consumer = Assigned("none");
  RunnelTopicFeed* toCommit[] = {feed(1), feed(0)};
  const int64_t offsets[] = {42, 0};
  const StringRef metadatas[] = {StringRef(""), StringRef("md")};
  ASSERT_EQ(consumer->CommitFeeds(nullptr, toCommit, offsets, metadatas, 2), 0);
  int64_t committed = -1;
  StringRef metadata(reinterpret_cast<const char*>(1), 1);
  EXPECT_EQ(consumer->QueryCommitted(feed(1), &committed, &metadata), 0);
  EXPECT_EQ(committed, 42);
  EXPECT_EQ(metadata.data(), nullptr);
  EXPECT_EQ(metadata.size(), 0u);
  EXPECT_EQ(consumer->QueryCommitted(feed(0), &committed, &metadata), 0);
  EXPECT_EQ(committed, 0);
  EXPECT_EQ(metadata.view(), "md");
  metadata.ReleaseMem();
  // A partition this group member does not hold answers from the group's cursor row.
  auto member = Consumer("g");
  group_rows::WriteCursor(admin, 2, 33, "x");
  EXPECT_EQ(member->QueryCommitted(feed(2), &committed, &metadata), 0);
  EXPECT_EQ(committed, 33);
  EXPECT_EQ(metadata.view(), "x");
  metadata.ReleaseMem();
  EXPECT_EQ(member->QueryCommitted(feed(7), &committed, nullptr), EINVAL);
}

TEST_F(Positions, ASeekGivesThePartitionANewBufferThatStartsThere) {
  auto consumer = Assigned();
  RunnelTopicFeed* toCommit[] = {feed(0)};
  const int64_t committedAt[] = {3};
  ASSERT_EQ(consumer->CommitFeeds(nullptr, toCommit, committedAt, nullptr, 1), 0);
  const struct {
    const char* what;
    std::vector<int> feeds;
    std::vector<int64_t> offsets;
    int err;
    std::vector<int64_t> rewritten;
    std::vector<std::optional<int64_t>> starts;  // none: the partition stayed where it was
    std::vector<int64_t> positions;
  } kCases[] = {
      {"an offset", {0}, {5}, 0, {5}, {5}, {5}},
      {"the beginning", {0}, {-1}, 0, {-1}, {-1}, {0}},
      // The end is the last offset + 1, and so is the position where nothing is stored.
      {"the end", {0, 1}, {INT64_MAX, INT64_MAX}, 0, {10, 10}, {10, 10}, {10, 10}},
      {"a partition not assigned", {0, 7}, {2, 2}, ENOENT, {2, 2}, {std::nullopt}, {10}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<RunnelTopicFeed*> seek;
    for (int id : c.feeds) seek.push_back(feed(id));
    std::vector<int64_t> offsets = c.offsets;
    EXPECT_EQ(consumer->Seek(seek.data(), offsets.data(), static_cast<uint32_t>(seek.size())),
              c.err);
    EXPECT_EQ(offsets, c.rewritten);
    for (size_t i = 0; i < c.starts.size(); ++i) {
      if (c.starts[i]) {
        EXPECT_EQ(StartOf(*consumer, seek[i]), *c.starts[i]);
      }
      EXPECT_EQ(Position(*consumer, seek[i]), c.positions[i]);
    }
  }
  // A failed end lookup leaves its partition where it was, and is the seek's result; the others
  // move.
  cluster.ClearRules();
  cluster.On(kFeedStat).Fail(EIO);
  RunnelTopicFeed* both[] = {feed(0), feed(1)};
  int64_t offsets[] = {INT64_MAX, 4};
  EXPECT_NE(consumer->Seek(both, offsets, 2), 0);
  EXPECT_EQ(offsets[0], INT64_MAX);
  EXPECT_EQ(StartOf(*consumer, feed(0)), 10);
  EXPECT_EQ(StartOf(*consumer, feed(1)), 4);
  // The committed offset is not the read position: a seek leaves it.
  int64_t committed = -1;
  EXPECT_EQ(consumer->QueryCommitted(feed(0), &committed, nullptr), 0);
  EXPECT_EQ(committed, 3);
  RunnelTopicFeed* none[] = {feed(0)};
  EXPECT_EQ(consumer->Seek(none, offsets, 0), 0);
}

TEST_F(Positions, PollReadsFromWhereASeekMovedThePartition) {
  auto consumer = Consumer("", "earliest");
  RunnelTopicFeed* one[] = {feed(0)};
  ASSERT_EQ(consumer->SubscribeFeeds(nullptr, one, 1, ListenerImpl::REPLACE), 0);
  auto range = [](int64_t from, int64_t to) {
    std::vector<int64_t> offsets;
    for (int64_t o = from; o < to; ++o) offsets.push_back(o);
    return offsets;
  };
  EXPECT_EQ(PollOffsets(*consumer, 10), range(0, 10));
  const struct {
    int64_t seekTo;
    std::vector<int64_t> read;
  } kCases[] = {{5, range(5, 10)}, {-1, range(0, 10)}, {8, range(8, 10)}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.seekTo);
    int64_t offsets[] = {c.seekTo};
    ASSERT_EQ(consumer->Seek(one, offsets, 1), 0);
    EXPECT_EQ(PollOffsets(*consumer, c.read.size()), c.read);
  }
  // A paused partition stays paused when it is moved, and reads from there once resumed.
  ASSERT_EQ(consumer->Pause(one, 1), 0);
  int64_t offsets[] = {6};
  ASSERT_EQ(consumer->Seek(one, offsets, 1), 0);
  std::vector<RunnelTopicFeed*> paused;
  ASSERT_EQ(consumer->Paused(nullptr, &paused), 0);
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_TRUE(paused[0]->equals(*feed(0)));
  delete paused[0];
  {
    const std::lock_guard lock(consumer->listenerMtx());
    EXPECT_FALSE(consumer->FindAssigned(feed(0))->pollingEnabled_);
  }
  ASSERT_EQ(consumer->Resume(one, 1), 0);
  EXPECT_EQ(PollOffsets(*consumer, 4), range(6, 10));
}

// Assigning makes the partition's fetcher and a seek its scanner, both on the caller's thread:
// the consumer's user acts there only for the while, and the caller's thread keeps none.
TEST_F(Positions, ACallersThreadKeepsItsOwnUser) {
  CredentialsMsg creds;
  ASSERT_EQ(stream_clusters::GetDefaultVekClient()->AddCredentials(&creds), 0);
  ThreadUser::Clear();
  RunnelConfig config;
  int made = -1;
  ListenerImpl consumer(&config, &made, nullptr, nullptr, &creds);
  ASSERT_EQ(made, 0);
  ASSERT_TRUE(consumer.ClientUser().has_value());
  RunnelTopicFeed* one[] = {feed(0)};
  ASSERT_EQ(consumer.SubscribeFeeds(nullptr, one, 1, ListenerImpl::REPLACE), 0);
  EXPECT_EQ(ThreadUser::Get(), nullptr);
  int64_t offsets[] = {5};
  ASSERT_EQ(consumer.Seek(one, offsets, 1), 0);
  EXPECT_EQ(StartOf(consumer, feed(0)), 5);
  EXPECT_EQ(ThreadUser::Get(), nullptr);
}

}  // namespace
}  // namespace vekt::fs
