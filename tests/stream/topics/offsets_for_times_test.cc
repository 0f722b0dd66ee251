// Offsets for times on a stream of the mini cluster, whose scans of a stream skip the message rows
// put before the time asked: the first message at or after the time, the partition's end through
// a client that buffers it, and the partitions that are awaited or settled with an error.
#include "stream/topics/offsets_for_times.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/arena.h"
#include "format/document/doc_value.h"
#include "format/document/document.h"
#include "format/stream/keys.h"
#include "minicluster/fixture/mini_cluster.h"
#include "minicluster/model/cells.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelcommon.pb.h"
#include "stream/client/runnel_client.h"
#include "stream/topics/topic_feed.h"
#include "stream/topics/topic_writes.h"
#include "tests/format/support.h"
#include "tests/support/manual_clock.h"

namespace vekt::fs {
namespace {

constexpr int64_t kLast = std::numeric_limits<int64_t>::max();

// A client that buffers every partition, whose highest sequence it says is 5.
class Buffering : public RunnelClient {
 public:
  using RunnelClient::RunnelClient;
  int FindLastSeqNumOfHeldFeed(RunnelTopicFeed& /*feed*/, int64_t* lastSeq) override {
    *lastSeq = 5;
    return 0;
  }
};

class OffsetsForTimesTest : public testing::Test {
 protected:
  OffsetsForTimesTest() {
    stream = cluster
                 .CreateTable("/s", {.families = {{1, "default"}, {2, "topicMeta"}},
                                     .stream = true,
                                     .paths = {{2, "topicMeta"}}})[0]
                 .table();
    if (err != 0) throw std::runtime_error("no streams client");
    if (CreateTopicInternal(client, "/s", "t", 3, CreateTime, false, nullptr) != 0) {
      throw std::runtime_error("no topic");
    }
    // Partition 0: messages at 980, 990, 1000 (offsets 0-2) put at 1000; at 1400 and 1700
    // (offsets 3, 5: the second has an offset delta) put at 2000; at 3000 (offset 6) put at 3000.
    PutMessages(0, 0, 1000, 1000, {20, 10, 0}, {0, 0, 0});
    PutMessages(0, 3, 2000, 2000, {600, 300}, {0, 1});
    PutMessages(0, 6, 3000, 3000, {0}, {0});
    // Partition 1: a row put at 5000 whose own time is far older, as if the server had not
    // applied the time.
    PutMessages(1, 0, 5000, 100, {0}, {0});
    // Partition 2: a row that is no message row.
    PutRow(2, 0, 1000, "\x01\x02garbage");
  }
  ~OffsetsForTimesTest() override { client.CloseClient(nullptr); }

  void PutRow(int feed, int64_t seq, int64_t putTime, const std::string& document) {
    StringRef key = keys.EncodeMsgKey("t", feed, 1, seq, false);
    minicluster::RowRecord row;
    row.set_key(std::string(key.view()));
    key.ReleaseMem();
    row.set_puttime(putTime);
    minicluster::FamilyCells cells;
    cells.columns.push_back({"", {{.time = 0, .payload = document}}});
    minicluster::StoredFamily& family = *row.add_families();
    family.set_id(1);
    family.set_cells(minicluster::WriteCells(cells));
    cluster.PutRow(stream, row);
  }
  // A batch under create time whose row time is `rowTime`; message i is `deltas[i]` older.
  void PutMessages(int feed, int64_t seq, int64_t putTime, int64_t rowTime,
                   const std::vector<int64_t>& deltas, const std::vector<int64_t>& offsetDeltas) {
    Arena arena;
    Document* doc = Document::Alloc(&arena, true, false);
    std::vector<DocValue*> messages;
    for (size_t i = 0; i < deltas.size(); ++i) {
      Document* message = Document::Alloc(&arena, false, false);
      message->set("v", reinterpret_cast<const uint8_t*>("x"), 1);
      message->set("d", deltas[i]);
      if (offsetDeltas[i] != 0) message->set("e", offsetDeltas[i]);
      messages.push_back(message->AsDocValue());
    }
    doc->setArray("m", messages.data(), static_cast<int>(messages.size()));
    doc->set("c", static_cast<int64_t>(deltas.size()));
    doc->set("t", int8_t{2});
    doc->SetRowTs(TimeAndUniq{static_cast<uint64_t>(rowTime), 0});
    PutRow(feed, seq, putTime, Serialize(doc));
  }
  RunnelTopicFeed* Feed(const char* stream, const char* topic, int feed) {
    feeds.push_back(std::make_unique<RunnelTopicFeed>(stream, topic, feed, true, false));
    feeds.back()->Normalize();
    return feeds.back().get();
  }

  MiniCluster cluster;
  RunnelKeyFormat keys;
  FidMsg stream;
  int err = -1;
  RunnelClient client{nullptr, &err, RunnelMagic::kAdmin};
  std::vector<std::unique_ptr<RunnelTopicFeed>> feeds;
};

TEST_F(OffsetsForTimesTest, TheFirstMessageAtOrAfterTheTimeAnswers) {
  struct Case {
    int64_t time;
    int64_t offset;
    int64_t timestamp;
  };
  const Case cases[] = {
      {0, 0, 980},      // the partition's first message
      {985, 1, 990},    // within the first row
      {1200, 3, 1400},  // the first row put before the time is passed over
      {1500, 5, 1700},  // with its offset delta
      {1800, 6, 3000},  // the row put at 2000 has no message that late: the next one answers
      {3500, -1, -1},   // none, and this client buffers nothing
  };
  std::vector<RunnelTopicFeed*> list;
  std::vector<int64_t> times;
  for (const Case& c : cases) {
    list.push_back(Feed("/s", "t", 0));
    times.push_back(c.time);
  }
  const size_t n = list.size();
  std::vector<int64_t> offsets(n, -7);
  std::vector<int64_t> stamps(n, -7);
  std::vector<int> errors(n, -7);
  ASSERT_EQ(OffsetsForTimes(client, list.data(), static_cast<uint32_t>(n), 1000, times.data(),
                            offsets.data(), stamps.data(), errors.data()),
            0);
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(cases[i].time);
    EXPECT_EQ(errors[i], 0);
    EXPECT_EQ(offsets[i], cases[i].offset);
    EXPECT_EQ(stamps[i], cases[i].timestamp);
  }

  // Without timestamps asked for, the offsets are the same.
  std::vector<int64_t> again(n, -7);
  ASSERT_EQ(OffsetsForTimes(client, list.data(), static_cast<uint32_t>(n), 1000, times.data(),
                            again.data(), nullptr, errors.data()),
            0);
  EXPECT_EQ(again, offsets);
  EXPECT_EQ(OffsetsForTimes(client, list.data(), 0, 1000, times.data(), again.data(), nullptr,
                            errors.data()),
            0);
}

TEST_F(OffsetsForTimesTest, AClientThatBuffersThePartitionAnswersItsEnd) {
  int made = -1;
  Buffering consumer(nullptr, &made, RunnelMagic::kConsumer);
  ASSERT_EQ(made, 0);
  RunnelTopicFeed* list[] = {Feed("/s", "t", 0)};
  const int64_t time = 3500;
  int64_t offset = -7;
  int64_t stamp = -7;
  int status = -7;
  ASSERT_EQ(OffsetsForTimes(consumer, list, 1, 1000, &time, &offset, &stamp, &status), 0);
  EXPECT_EQ(offset, 6);
  EXPECT_EQ(stamp, kLast);
  consumer.CloseClient(nullptr);
}

TEST_F(OffsetsForTimesTest, EachPartitionIsSettledWithItsOwnStatus) {
  ManualClock clock;
  clock.SkipSleeps();
  // A row older than the time asked, a row that does not decode, a partition and a topic not
  // there yet, a stream that does not open, and one that answers.
  RunnelTopicFeed* list[] = {Feed("/s", "t", 1),    Feed("/s", "t", 2),  Feed("/s", "t", 7),
                             Feed("/s", "none", 0), Feed("/zz", "t", 0), Feed("/s", "t", 0)};
  const int64_t times[] = {4000, 0, 0, 0, 0, 985};
  int64_t offsets[6] = {-7, -7, -7, -7, -7, -7};
  int errors[6] = {-7, -7, -7, -7, -7, -7};
  EXPECT_EQ(OffsetsForTimes(client, list, 6, 20, times, offsets, nullptr, errors), ETIME);
  EXPECT_EQ(errors[0], ENOSYS);
  EXPECT_NE(errors[1], 0);
  EXPECT_EQ(errors[2], ENOENT);
  EXPECT_EQ(errors[3], ENOENT);
  EXPECT_EQ(errors[4], EINVAL);
  EXPECT_EQ(errors[5], 0);
  EXPECT_EQ(offsets[5], 1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(offsets[i], -7) << i;
  std::vector<int64_t> pauses;
  for (auto pause : clock.SkippedSleeps()) {
    pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(pause).count());
  }
  EXPECT_EQ(pauses, (std::vector<int64_t>{1, 3, 7, 9}));

  // Settled in the first pass: no budget is needed, and the first error by index is the result.
  RunnelTopicFeed* settled[] = {Feed("/s", "t", 0), Feed("/s", "t", 1)};
  EXPECT_EQ(OffsetsForTimes(client, settled, 2, 0, times + 4, offsets, nullptr, errors), ENOSYS);
  EXPECT_EQ(errors[0], 0);
}

}  // namespace
}  // namespace vekt::fs
