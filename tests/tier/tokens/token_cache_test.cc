#include "tier/tokens/token_cache.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "base/clock.h"
#include "file/inode/inode_ref.h"
#include "proto/ferrygateway.pb.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_client.h"
#include "tier/tokens/access_info.h"
#include "tier/tokens/token_fetch.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;

const MiniCluster::Proc kScan(FileServerProgramId, FileClusterScanProc);
const MiniCluster::Proc kLocations(ProgramId::FERRYGatewayServer,
                                   ferrygateway::GetVcdLocationsProc);

// A file of a volume whose gateway the fixture's rules play. Every group's second cluster is
// purged, and the gateway's token names the user it was asked for.
class TokenRig {
 public:
  TokenRig() {
    cluster.CreateVolume("cold", "/cold");
    const MiniCluster::Node gateway = cluster.StartPeer("gateway", {ProgramId::FERRYGatewayServer});
    minicluster::VolumeTierRecord tier;
    GatewayInfo& info = *tier.mutable_gateway();
    info.set_gatewayid(static_cast<int64_t>(gateway.id));
    IPAddress& ip = *info.add_serveraddresses();
    ip.set_host(static_cast<int32_t>(gateway.ip));
    ip.set_port(gateway.port);
    info.set_port(gateway.port);
    cluster.SetVolumeTier("cold", tier);
    fid = cluster.Put("/cold/file", "data");
    Answer();
  }

  // `hold`, if given, keeps the scans waiting until it is ready.
  void Answer(std::shared_future<void> hold = {}) {
    cluster.On(kScan).Answer<ScanFileClustersRequest, ScanFileClustersResponse>(
        [hold](const auto& request, auto& reply) {
          if (hold.valid()) hold.wait();
          for (uint64_t k = 0; k < 3; ++k) {
            auto& cluster = *reply.add_clusters();
            cluster.set_idx(request.idx() + k);
            cluster.add_brep()->set_clen(8192);
            cluster.set_purged(k == 1);
          }
          reply.set_vcdlocationtoken("vcd-token");
          reply.set_vcdtokenexpirytime(CurrentTimeMillis() + 3'600'000);
        });
    cluster.On(kLocations)
        .Answer<ferrygateway::GetVcdLocationsRequest, ferrygateway::GetVcdLocationsResponse>(
            [](const auto& request, auto& reply) {
              auto& frag = *reply.add_vcdlocationinfo()->mutable_firstfrag();
              frag.mutable_fid()->set_cid(4000);
              frag.set_length(8192);
              reply.add_stripeletaccesstokens("for " + std::to_string(request.creds().uid()));
              reply.set_accesstokenexpirytime(CurrentTimeMillis() + 3'600'000);
            });
  }

  // The token of a cluster of chunk 1, for `uid`.
  int Get(uint32_t clusterIdx, uint32_t uid, StripeletTokenParam* token = nullptr) {
    StripeletTokenParam ignored;
    return cache.GetStripeletToken(fid, 1, clusterIdx, token != nullptr ? token : &ignored, uid,
                                   fill);
  }

  MiniCluster cluster;
  TestClient client{cluster};
  FidMsg fid;
  AccessInfoFetcher fetcher{*client, client->gatewayRequests()};
  StripeletTokenCache::Fill fill = [this](const FidMsg& file, uint32_t idx, uint32_t count,
                                          ferrygateway::ClusterAccessInfo* info) {
    return fetcher.GetAccessToken(file, idx, count, info);
  };
  StripeletTokenCache cache;
};

// One scan and one gateway request serve the 64 clusters of a group, for one user; a reader that
// comes while they are under way waits for them.
TEST(TokenCache, OneFillServesAGroupForOneUserAndItsWaiters) {
  TokenRig rig;
  rig.cluster.ClearRules();
  std::promise<void> release;
  rig.Answer(release.get_future().share());
  auto first = std::async(std::launch::async, [&] { return rig.Get(1, 500); });
  rig.cluster.WaitForCalls(kScan, 1);
  auto second = std::async(std::launch::async, [&] { return rig.Get(63, 500); });
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(first.get(), 0);
  EXPECT_EQ(second.get(), 0);
  EXPECT_EQ(rig.cluster.Count(kScan), 1u);
  EXPECT_EQ(rig.cluster.Count(kLocations), 1u);

  StripeletTokenParam token;
  ASSERT_EQ(rig.Get(1, 500, &token), 0);
  EXPECT_EQ(token.numFrags, 1);
  EXPECT_EQ(token.frags[0].fid.cid(), 4000u);
  EXPECT_EQ(rig.cluster.Count(kScan), 1u);
  // Another group, another user: a fill each.
  ASSERT_EQ(rig.Get(64, 500), 0);
  EXPECT_EQ(rig.cluster.Count(kScan), 2u);
  ASSERT_EQ(rig.Get(1, 501, &token), 0);
  EXPECT_EQ(rig.cluster.Count(kScan), 3u);

  // An invalidated entry is filled again.
  rig.cache.InvalidateStripeletToken(1, 5, 500);
  ASSERT_EQ(rig.Get(2, 500), 0);
  EXPECT_EQ(rig.cluster.Count(kScan), 4u);
}

TEST(TokenCache, AnEntryIsFilledAgainAfterSixHundredSeconds) {
  ManualClock clock;
  TokenRig rig;
  ASSERT_EQ(rig.Get(1, 500), 0);
  clock.Advance(599s);
  ASSERT_EQ(rig.Get(1, 500), 0);
  EXPECT_EQ(rig.cluster.Count(kScan), 1u);
  clock.Advance(2s);
  ASSERT_EQ(rig.Get(1, 500), 0);
  EXPECT_EQ(rig.cluster.Count(kScan), 2u);
}

// The gateway's EAGAIN is waited out five times, 300 ms more each time, and after the fifth wait
// the blocking fill gives up; its other errors and a failed scan end the fill, and the next lookup
// starts a new one.
TEST(TokenCache, TheGatewaysEagainIsWaitedOutAndFailuresAreNotKept) {
  ManualClock clock;
  clock.SkipSleeps();
  TokenRig rig;
  rig.client.SoftMount();
  rig.cluster.ClearRules();
  rig.cluster.On(kLocations).Times(2).Fail(EAGAIN);
  rig.Answer();
  ASSERT_EQ(rig.Get(1, 500), 0);
  EXPECT_EQ(rig.cluster.Count(kLocations), 3u);
  const auto sleeps = clock.SkippedSleeps();
  EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 300ms), sleeps.end());
  EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 600ms), sleeps.end());

  rig.cluster.ClearRules();
  rig.cluster.On(kLocations).Fail(EAGAIN);
  rig.Answer();
  rig.cluster.ClearCalls();
  const size_t slept = clock.SkippedSleeps().size();
  EXPECT_EQ(rig.Get(65, 500), EAGAIN);
  EXPECT_EQ(rig.cluster.Count(kLocations), 5u);
  const std::vector<std::chrono::microseconds> after = clock.SkippedSleeps();
  const std::vector<std::chrono::microseconds> waits(after.begin() + slept, after.end());
  EXPECT_EQ(waits, (std::vector<std::chrono::microseconds>{300ms, 600ms, 900ms, 1200ms, 1500ms}));

  rig.cluster.ClearRules();
  rig.cluster.On(kLocations).Once().Fail(EACCES);
  rig.Answer();
  rig.cluster.ClearCalls();
  EXPECT_EQ(rig.Get(129, 500), EACCES);
  EXPECT_EQ(rig.Get(129, 500), 0);
  EXPECT_EQ(rig.cluster.Count(kScan), 2u);
}

// A range cut into its clusters' tokens, each laid out for its part; EAGAIN from the cache is
// waited out with a back-off that grows.
TEST(TokenFetch, CutsARangeIntoItsClustersTokens) {
  ManualClock clock;
  clock.SkipSleeps();
  TokenRig rig;
  InodeRef inode;
  ASSERT_EQ(rig.client->Open(Fid(rig.fid), &inode), 0);
  std::vector<StripeletTokenParam> tokens(2);
  bool compressed = true, secure = true;
  ASSERT_EQ(FetchTieredTokens(*rig.client, false, *inode, rig.fid, 500, 0, 57344, 16384, tokens,
                              &compressed, &secure),
            0);
  EXPECT_FALSE(compressed);
  // Cluster 0 is still in the chunk, from its offset 57344; cluster 1 is offloaded.
  EXPECT_FALSE(tokens[0].isOffloaded);
  EXPECT_EQ(tokens[0].frags[0].offset, 57344u);
  EXPECT_EQ(tokens[0].frags[0].length, 8192u);
  EXPECT_TRUE(tokens[1].isOffloaded);
  EXPECT_EQ(tokens[1].frags[0].fid.cid(), 4000u);
  EXPECT_EQ(tokens[1].totalLength, 8192u);
  EXPECT_FALSE(tokens[1].isMerged);

  std::vector<StripeletTokenParam> tooFew(1), tooMany(513);
  EXPECT_EQ(FetchTieredTokens(*rig.client, false, *inode, rig.fid, 500, 0, 57344, 16384, tooFew,
                              &compressed, &secure),
            EINVAL);
  EXPECT_EQ(FetchTieredTokens(*rig.client, false, *inode, rig.fid, 500, 0, 0, 513 * 65536, tooMany,
                              &compressed, &secure),
            EINVAL);

  // The gateway asks for a retry until the cache gives up once, then answers.
  rig.cluster.ClearRules();
  rig.cluster.On(kLocations).Times(5).Fail(EAGAIN);
  rig.Answer();
  rig.cluster.ClearCalls();
  std::vector<StripeletTokenParam> one(1);
  ASSERT_EQ(FetchTieredTokens(*rig.client, false, *inode, rig.fid, 500, 0, 65536 * 65, 8192, one,
                              &compressed, &secure),
            0);
  EXPECT_EQ(rig.cluster.Count(kLocations), 6u);
  EXPECT_TRUE(one[0].isOffloaded);
}

}  // namespace
}  // namespace vekt::fs
