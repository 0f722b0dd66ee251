// Partition statistics walked over the tablets of a stream on the mini cluster, against sums
// computed from the rows the test stored; the stale, out-of-range and malformed replies a walk
// must survive or end on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "client/vek_client.h"
#include "cluster/containers/cid_cache.h"
#include "format/stream/keys.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "stream/client/runnel_client.h"
#include "stream/client/stream_info.h"
#include "stream/service/stream_service.h"

namespace vekt::fs {
namespace {

// Walks the statistics of one partition across tablets with StreamService and compares the merged
// answer with a model kept by the fixture: the rows of partition 1, stored in the cluster and in a
// vector alike. Walk covers a key range and ExpectModel adds up the vector. Further tests bend or
// fail replies and count requests to see when a walk goes on and when it ends; the counts add up
// within a test until ClearCalls.
const MiniCluster::Proc kFeedStatProc = {ProgramId::RunnelServer, TopicFeedStatProc};

std::string FeedKey(StringRef key) {
  // The encoded key is the caller's to release and the view points into it, so the bytes are
  // copied first.
  std::string copy(key.view());
  key.ReleaseMem();
  return copy;
}

// A stream whose partition 1 of topic "t" has 30 message rows over three tablets, beside rows of
// partition 2 that no walk of partition 1 may count.
class FeedStats : public testing::Test {
 protected:
  FeedStats() {
    // Seeded from gtest, so the same seed gives the same row sizes and times again.
    std::mt19937_64 random(testing::UnitTest::GetInstance()->random_seed());
    // The splits put sequences 0 to 9, 10 to 19 and 20 to 29 of partition 1 into separate tablets;
    // the rows of partition 2 sort after them and share the last tablet.
    const std::vector<std::string> splits = {MessageKey(1, 10), MessageKey(1, 20)};
    stream = cluster
                 .CreateTable("/s", {.families = {{1, "default"}, {2, "topicMeta"}},
                                     .splitKeys = splits,
                                     .stream = true})[0]
                 .table();
    for (int feed : {1, 2}) {
      for (int64_t seq = 0; seq < 30; ++seq) {
        minicluster::RowRecord row;
        row.set_key(MessageKey(feed, seq));
        row.set_puttime(1000 + static_cast<int64_t>(random() % 5000));
        minicluster::StoredFamily& family = *row.add_families();
        family.set_id(1);
        family.set_cells(std::string(random() % 100, 'm'));
        cluster.PutRow(stream, row);
        if (feed == 1) rows.push_back(row);
      }
    }
    if (err != 0) throw std::runtime_error("no streams client");
    if (client.OpenStreamAndCache("/s", &sinfo) != 0) throw std::runtime_error("no stream");
  }
  ~FeedStats() override {
    cluster.ClearRules();
    client.CloseStream(sinfo, 0);
    client.CloseClient(nullptr);
  }

  std::string MessageKey(int feed, int64_t seq) {
    return FeedKey(keys.EncodeMsgKey("t", feed, 1, seq, false));
  }
  // Without a sequence the encoder gives a key that closes the partition: a walk up to it still
  // reaches sequence 29.
  std::string EndKey(int feed) { return FeedKey(keys.EncodeMsgKey("t", feed, 1)); }

  int Walk(TopicFeedStatInfo* stat, const std::string& start, const std::string& end) {
    return StreamService(*sinfo->vekClient())
        .RunnelTopicFeedStat(*sinfo->inode(), start, end, stat, false);
  }
  void ExpectModel(const TopicFeedStatInfo& stat) {
    uint64_t size = 0;
    int64_t minTs = INT64_MAX, maxTs = INT64_MIN;
    for (const minicluster::RowRecord& row : rows) {
      size += row.ByteSizeLong();
      minTs = std::min(minTs, row.puttime());
      maxTs = std::max(maxTs, row.puttime());
    }
    EXPECT_EQ(stat.physicalsize(), size);
    EXPECT_EQ(stat.logicalsize(), size);
    EXPECT_EQ(stat.minseq(), 0);
    EXPECT_EQ(stat.maxseq(), 29);
    EXPECT_EQ(stat.timerange().mints(), minTs);
    EXPECT_EQ(stat.timerange().maxts(), maxTs);
    const std::vector<minicluster::TabletRecord> tablets = cluster.Tablets(stream);
    ASSERT_EQ(tablets.size(), 3u);
    // The merged answer names the tablet where the walk ended, the third, not the one where it
    // began.
    EXPECT_EQ(Fid(stat.fid()), Fid(tablets[2].fid()));
    EXPECT_GE(stat.servers_size(), 1);
    EXPECT_EQ(stat.servers_size(), stat.serverports_size());
    EXPECT_TRUE(stat.has_master());
  }

  MiniCluster cluster;
  RunnelKeyFormat keys;
  FidMsg stream;
  std::vector<minicluster::RowRecord> rows;
  int err = -1;
  RunnelClient client{nullptr, &err, RunnelMagic::kAdmin};
  RunnelStreamInfo* sinfo = nullptr;
};

TEST_F(FeedStats, AWalkOverThreeTabletsSumsWhatTheyHold) {
  cluster.ClearCalls();
  TopicFeedStatInfo stat;
  ASSERT_EQ(Walk(&stat, MessageKey(1, 0), EndKey(1)), 0);
  ExpectModel(stat);
  EXPECT_EQ(cluster.Count(kFeedStatProc), 3u);

  // A tablet that once answers out of range is looked up again, and the walk is as before.
  cluster.On(kFeedStatProc).Once().Fail(ERANGE);
  TopicFeedStatInfo again;
  ASSERT_EQ(Walk(&again, MessageKey(1, 0), EndKey(1)), 0);
  ExpectModel(again);
  // Calls were not cleared in between: 3 from the first walk, 1 refused with ERANGE and 3 answered
  // make 7.
  EXPECT_EQ(cluster.Count(kFeedStatProc), 7u);
}

TEST_F(FeedStats, EmptyRangesAskNothing) {
  cluster.ClearCalls();
  TopicFeedStatInfo stat;
  // A leftover value: the walk must clear the result even when it has nothing to ask, so the size
  // checked below is 0.
  stat.set_maxseq(5);
  EXPECT_EQ(Walk(&stat, MessageKey(1, 0), ""), 0);
  EXPECT_EQ(stat.ByteSizeLong(), 0u);
  // The range is inverted, as the end of partition 1 sorts after its sequence 3, and counts as
  // empty, not as an error.
  EXPECT_EQ(Walk(&stat, EndKey(1), MessageKey(1, 3)), 0);
  EXPECT_EQ(cluster.Count(kFeedStatProc), 0u);
}

TEST_F(FeedStats, RepliesThatWouldHoldTheWalkOrLeaveNoEndEndIt) {
  // Each case gives the rule to install, the error the walk must return and the requests it may
  // send. ERANGE is tried again up to kMaxRangePasses requests in all, while ESTALE, when the
  // lookup yields the same tablet again, ends the walk after one request.
  const struct {
    const char* what;
    std::function<void(MiniCluster&)> rule;
    int err;
    size_t requests;
  } kCases[] = {
      {"a tablet that keeps refusing the key",
       [](MiniCluster& c) { c.On(kFeedStatProc).Fail(ERANGE); }, ERANGE,
       StreamService::kMaxRangePasses},
      {"a stale tablet that looks up the same again",
       [](MiniCluster& c) { c.On(kFeedStatProc).Fail(ESTALE); }, ESTALE, 1},
      {"a next key that goes back",
       [](MiniCluster& c) {
         c.On(kFeedStatProc).EditReply<TopicFeedStatResponse>([](TopicFeedStatResponse& reply) {
           // The key lies before the walk's position; following it would visit the same tablets
           // again and again, so the first such reply has to end the walk with EPROTO.
           reply.set_nextkey("\x03");
         });
       },
       EPROTO, 1},
      // Its end offset, the maximum plus one, would be no number.
      {"a maximum sequence at the largest number",
       [](MiniCluster& c) {
         c.On(kFeedStatProc).EditReply<TopicFeedStatResponse>([](TopicFeedStatResponse& reply) {
           // Appended to the feed infos of the real reply, so one bad entry beside good ones is
           // enough to end the walk.
           reply.add_feedinfos()->set_maxseq(std::numeric_limits<int64_t>::max());
         });
       },
       EPROTO, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    cluster.ClearRules();
    cluster.ClearCalls();
    c.rule(cluster);
    TopicFeedStatInfo stat;
    EXPECT_EQ(Walk(&stat, MessageKey(1, 0), EndKey(1)), c.err);
    EXPECT_EQ(cluster.Count(kFeedStatProc), c.requests);
  }
}

TEST_F(FeedStats, ASnapshotWithoutMasterIsAskedOfACopyOrFails) {
  cluster.CreateVolume("v", "/v");
  const FidMsg live =
      cluster
          .CreateTable("/v/s", {.families = {{1, "default"}, {2, "topicMeta"}}, .stream = true})[0]
          .table();
  // The rows go in before the snapshot is taken, or it would hold none of them.
  for (const minicluster::RowRecord& row : rows) cluster.PutRow(live, row);
  cluster.Snapshot("v", "snap");
  const FidMsg frozen = cluster.Stat("/v/.snapshot/snap/s").fid;
  const std::vector<minicluster::TabletRecord> tablets = cluster.Tablets(frozen);
  ASSERT_EQ(tablets.size(), 1u);
  const uint32_t cid = tablets[0].fid().cid();
  cluster.DropMaster(cid);

  RunnelStreamInfo* snapshot = nullptr;
  ASSERT_EQ(client.OpenStreamAndCache("/v/.snapshot/snap/s", &snapshot), 0);
  StreamService service(*snapshot->vekClient());
  TopicFeedStatInfo stat;
  // The container has lost its master but its servers still run, so the walk has to get its answer
  // from one of them.
  ASSERT_EQ(
      service.RunnelTopicFeedStat(*snapshot->inode(), MessageKey(1, 0), EndKey(1), &stat, false),
      0);
  EXPECT_EQ(stat.maxseq(), 29);
  EXPECT_EQ(Fid(stat.fid()), Fid(tablets[0].fid()));

  // With no server left at all the walk fails; it never passes for one that was not asked.
  for (const std::string& server : cluster.ServersOf(cid)) cluster.Kill(server);
  snapshot->vekClient()->GetCidCache().setHardMount(false);
  cluster.ClearCalls();
  TopicFeedStatInfo none;
  EXPECT_NE(
      service.RunnelTopicFeedStat(*snapshot->inode(), MessageKey(1, 0), EndKey(1), &none, false),
      0);
  EXPECT_FALSE(none.has_maxseq());
  client.CloseStream(snapshot, 0);
}

TEST_F(FeedStats, OneTabletReportsEachPartitionItHolds) {
  const std::vector<minicluster::TabletRecord> tablets = cluster.Tablets(stream);
  TopicFeedStatResponse reply;
  ASSERT_EQ(StreamService(*sinfo->vekClient())
                .RunnelStatFeedsOnTablet(*sinfo->inode(), Fid(tablets[1].fid()), &reply),
            0);
  // The middle tablet holds partition 1's sequences 10 to 19, and none of partition 2.
  ASSERT_EQ(reply.feedinfos_size(), 1);
  EXPECT_EQ(reply.feedinfos(0).minseq(), 10);
  EXPECT_EQ(reply.feedinfos(0).maxseq(), 19);
  // No next key: one reply covered the whole tablet, so the caller has nothing left to fetch.
  EXPECT_FALSE(reply.has_nextkey());
  // Stale and out-of-range answers are the caller's to handle here.
  cluster.On(kFeedStatProc).Once().Fail(ESTALE);
  EXPECT_EQ(StreamService(*sinfo->vekClient())
                .RunnelStatFeedsOnTablet(*sinfo->inode(), Fid(tablets[1].fid()), &reply),
            ESTALE);
}

}  // namespace
}  // namespace vekt::fs
