// End offsets of partitions of a stream on the mini cluster, whose tablets count the message rows
// they hold; topics that come late, and topics and partitions that never come, on a clock that
// the test holds.
#include "stream/topics/end_offsets.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "format/stream/keys.h"
#include "minicluster/fixture/mini_cluster.h"
#include "minicluster/model/cells.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelcommon.pb.h"
#include "proto/runnelserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "stream/client/runnel_client.h"
#include "stream/topics/topic_feed.h"
#include "stream/topics/topic_writes.h"
#include "tests/support/manual_clock.h"

namespace vekt::fs {
namespace {

// Asks EndOffsetsSync for the next offset of partitions in a prepared stream and checks the
// answers, the return code, the pauses and the metadata reads. The fixture stores two topics with
// their message rows, and Feed builds the requests. Result slots start at -7, so that an untouched
// one can be told from an answer of 0. Tests that wait create a ManualClock that skips sleeps
// before the call, so the budget runs out without real time passing.
MiniCluster::Proc Table(DBProg procedure) { return {ProgramId::DBServer, procedure}; }

class EndOffsets : public testing::Test {
 protected:
  EndOffsets() {
    // Topic "t": partition 0 holds 5 messages, partition 1 holds 3 across both tablets, partition
    // 2 none. Topic "u": partition 0 holds 2.
    stream = cluster
                 .CreateTable("/s", {.families = {{1, "default"}, {2, "topicMeta"}},
                                     .splitKeys = {MessageKey("t", 1, 2)},
                                     .stream = true,
                                     .paths = {{2, "topicMeta"}}})[0]
                 .table();
    if (err != 0) throw std::runtime_error("no streams client");
    if (CreateTopicInternal(client, "/s", "t", 3, CreateTime, false, nullptr) != 0 ||
        CreateTopicInternal(client, "/s", "u", 1, CreateTime, false, nullptr) != 0) {
      throw std::runtime_error("no topics");
    }
    for (int64_t seq = 0; seq < 5; ++seq) PutMessage("t", 0, seq);
    for (int64_t seq = 0; seq < 3; ++seq) PutMessage("t", 1, seq);
    for (int64_t seq = 0; seq < 2; ++seq) PutMessage("u", 0, seq);
  }
  ~EndOffsets() override {
    cluster.ClearRules();
    client.CloseClient(nullptr);
  }

  std::string MessageKey(const std::string& topic, int feed, int64_t seq) {
    StringRef key = keys.EncodeMsgKey(topic, feed, 1, seq, false);
    std::string copy(key.view());
    key.ReleaseMem();
    return copy;
  }
  void PutMessage(const std::string& topic, int feed, int64_t seq) {
    minicluster::RowRecord row;
    row.set_key(MessageKey(topic, feed, seq));
    row.set_puttime(1000 + seq);
    minicluster::FamilyCells cells;
    cells.columns.push_back({"", {{.time = 1000 + seq, .payload = "m"}}});
    minicluster::StoredFamily& family = *row.add_families();
    family.set_id(1);
    family.set_cells(minicluster::WriteCells(cells));
    cluster.PutRow(stream, row);
  }
  RunnelTopicFeed* Feed(const char* stream, const char* topic, int feed) {
    // The pointers handed out stay valid as the vector grows, because it holds unique_ptrs; the
    // feeds live as long as the fixture, longer than the lists in the tests.
    feeds.push_back(std::make_unique<RunnelTopicFeed>(stream, topic, feed, true, false));
    feeds.back()->Normalize();
    return feeds.back().get();
  }
  // A topic read may travel as a single get or as a multi-tablet get, so both are counted and the
  // tests need not know which was used.
  size_t MetadataReads() {
    return cluster.Count(Table(GetProc)) + cluster.Count(Table(MultiTabletGetProc));
  }

  MiniCluster cluster;
  RunnelKeyFormat keys;
  FidMsg stream;
  int err = -1;
  RunnelClient client{nullptr, &err, RunnelMagic::kAdmin};
  std::vector<std::unique_ptr<RunnelTopicFeed>> feeds;
};

TEST_F(EndOffsets, EveryPartitionGetsItsNextOffsetInOnePass) {
  ManualClock clock;
  clock.SkipSleeps();
  RunnelTopicFeed* list[] = {Feed("/s", "t", 1), Feed("/s", "t", 0), Feed("/s", "t", 2),
                             Feed("/s", "u", 0), Feed("/s", "t", 0)};
  std::vector<int64_t> out(5, -7);
  const size_t reads = MetadataReads();
  ASSERT_EQ(EndOffsetsSync(client, list, 5, out.data(), 1000), 0);
  // Each answer is the highest sequence plus one: partition 1 of "t" ends at sequence 2, which
  // gives 3, and the empty partition 2 gives 0. Partition 0 is asked for twice and gets 5 in both
  // places.
  EXPECT_EQ(out, (std::vector<int64_t>{3, 5, 0, 2, 5}));
  EXPECT_EQ(MetadataReads(), reads + 1);
  EXPECT_TRUE(clock.SkippedSleeps().empty());

  EXPECT_EQ(EndOffsetsSync(client, list, 0, out.data(), 1000), 0);
}

TEST_F(EndOffsets, MissingTopicsAndPartitionsAreAwaitedWithinTheBudget) {
  ManualClock clock;
  clock.SkipSleeps();
  // The missing partition comes before partition 0 of the same topic, which therefore stays
  // unanswered too; the other topic is answered.
  RunnelTopicFeed* list[] = {Feed("/s", "t", 3), Feed("/s", "t", 0), Feed("/s", "u", 0),
                             Feed("/s", "none", 0)};
  std::vector<int64_t> out(4, -7);
  EXPECT_EQ(EndOffsetsSync(client, list, 4, out.data(), 20), ETIME);
  EXPECT_EQ(out, (std::vector<int64_t>{-7, -7, 2, -7}));
  std::vector<int64_t> pauses;
  for (auto pause : clock.SkippedSleeps()) {
    pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(pause).count());
  }
  // Each pause is twice the last plus one: 1, 3, 7. The next would be 15, but 11 of the 20 ms are
  // spent, so it is cut to 9 and the budget ends exactly.
  EXPECT_EQ(pauses, (std::vector<int64_t>{1, 3, 7, 9}));

  // No budget: the stream is opened, nothing is read.
  const size_t reads = MetadataReads();
  EXPECT_EQ(EndOffsetsSync(client, list, 4, out.data(), 0), ETIME);
  EXPECT_EQ(MetadataReads(), reads);
}

TEST_F(EndOffsets, ALateTopicIsAnswered) {
  ManualClock clock;
  clock.SkipSleeps();
  RunnelClient other(nullptr, &err, RunnelMagic::kAdmin);
  ASSERT_EQ(err, 0);
  // The topic appears after the first read found it missing.
  for (DBProg proc : {GetProc, MultiTabletGetProc}) {
    // The first read passes untouched, and the topic is created just before the second. At that
    // time client is inside EndOffsetsSync, so the hook works through a second client. The rule is
    // set on both kinds of read, since either may carry the lookup.
    cluster.On(Table(proc)).After(1).Once().Before([&](auto&) {
      EXPECT_EQ(CreateTopicInternal(other, "/s", "late", 2, CreateTime, false, nullptr), 0);
    });
  }
  RunnelTopicFeed* list[] = {Feed("/s", "late", 1)};
  int64_t out = -7;
  EXPECT_EQ(EndOffsetsSync(client, list, 1, &out, 60000), 0);
  // The new partition is empty, hence 0; one pause lay between the read that missed the topic and
  // the one that found it.
  EXPECT_EQ(out, 0);
  EXPECT_EQ(clock.SkippedSleeps().size(), 1u);
  other.CloseClient(nullptr);
}

TEST_F(EndOffsets, PartitionsWithoutStatisticsAreNotAnswered) {
  ManualClock clock;
  clock.SkipSleeps();
  // The topic and the partition exist, so only the statistics are missing; the EIO is not handed
  // out but ends as ETIME once the 10 ms are used up.
  cluster.On({ProgramId::RunnelServer, TopicFeedStatProc}).Fail(EIO);
  RunnelTopicFeed* list[] = {Feed("/s", "t", 0)};
  int64_t out = -7;
  EXPECT_EQ(EndOffsetsSync(client, list, 1, &out, 10), ETIME);
  EXPECT_EQ(out, -7);
}

TEST_F(EndOffsets, AStreamThatDoesNotOpenEndsTheCall) {
  RunnelTopicFeed* list[] = {Feed("/zz", "t", 0), Feed("/s", "u", 0)};
  std::vector<int64_t> out(2, -7);
  // A stream that cannot be opened is not awaited as a missing topic is: the call ends with
  // EINVAL, and slots answered before that keep their values.
  EXPECT_EQ(EndOffsetsSync(client, list, 2, out.data(), 1000), EINVAL);
  // The streams in order of their names: /s came first.
  EXPECT_EQ(out, (std::vector<int64_t>{-7, 2}));
}

}  // namespace
}  // namespace vekt::fs
