#include "tier/tokens/stripelet_token.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "base/clock.h"
#include "proto/ferrygateway.pb.h"
#include "tests/support/manual_clock.h"
#include "tier/tokens/access_info.h"
#include "tier/tokens/offline_cids.h"
#include "tier/tokens/token_cache.h"
#include "tier/tokens/token_entry.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;
using ferrygateway::ClusterAccessInfo;
using Cluster = ScanFileClustersResponse::Cluster;

Cluster Stored(uint64_t idx, bool purged) {
  Cluster cluster;
  cluster.set_idx(idx);
  cluster.add_brep()->set_clen(8192);
  cluster.set_purged(purged);
  return cluster;
}

ferrygateway::VcdLocationFragment Frag(uint32_t cid, uint64_t offset, uint32_t tokenIdx) {
  ferrygateway::VcdLocationFragment frag;
  frag.mutable_fid()->set_cid(cid);
  frag.set_offset(offset);
  frag.set_length(4096);
  frag.set_tokenidx(tokenIdx);
  return frag;
}

// Clusters 64 to 67: one on the file server, one purged in one fragment, one purged in two, one
// a hole; with two tokens.
ClusterAccessInfo Group() {
  ClusterAccessInfo info;
  *info.add_clusters() = Stored(64, false);
  info.add_vcdlocationinfo();
  *info.add_clusters() = Stored(65, true);
  *info.add_vcdlocationinfo()->mutable_firstfrag() = Frag(7, 100, 1);
  *info.add_clusters() = Stored(66, true);
  ferrygateway::VcdLocationInfo& two = *info.add_vcdlocationinfo();
  *two.mutable_firstfrag() = Frag(7, 200, 0);
  *two.mutable_lastfrag() = Frag(8, 0, 1);
  info.add_clusters()->set_idx(67);
  info.add_vcdlocationinfo();
  info.add_stripeletaccesstokens("token-zero");
  info.add_stripeletaccesstokens("token-one");
  info.set_vcdlocationtoken("vcd-token");
  info.set_vcdtokenexpirytime(5'000'000);
  info.set_accesstokenexpirytime(4'000'000);
  info.set_wiresecurityenabled(true);
  return info;
}

// A slot as another user's read left it.
StripeletTokenParam Stale() {
  StripeletTokenParam token;
  token.vcdToken = "someone else's";
  token.tokenExpiryTime = 99;
  token.numFrags = 2;
  for (StripeletTokenFrag& frag : token.frags) {
    frag.token = "someone else's";
    frag.tokenIdx = 9;
    frag.offset = 9;
    frag.length = 9;
    frag.fid.set_cid(99);
  }
  return token;
}

TEST(StripeletToken, BuildingLeavesNothingOfTheSlotsLastUse) {
  const ClusterAccessInfo info = Group();
  const struct {
    uint32_t clusterIdx;
    int numFrags;
    const char *vcdToken, *token0, *token1;
    uint32_t cid0, cid1;
  } kCases[] = {
      {64, 0, "", "", "", 0, 0},                    // still on the file server
      {65, 1, "vcd-token", "token-one", "", 7, 0},  // one fragment
      {66, 2, "vcd-token", "token-zero", "token-one", 7, 8},
      {67, 0, "", "", "", 0, 0},   // a hole in the record
      {127, 0, "", "", "", 0, 0},  // past what the record describes
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.clusterIdx);
    StripeletTokenParam token = Stale();
    ASSERT_EQ(BuildStripeletToken(c.clusterIdx, info, &token), 0);
    EXPECT_EQ(token.cluster.idx(), c.clusterIdx);
    EXPECT_EQ(token.numFrags, c.numFrags);
    EXPECT_EQ(token.vcdToken, c.vcdToken);
    EXPECT_EQ(token.tokenExpiryTime, c.numFrags > 0 ? 5'000'000u : 0u);
    EXPECT_EQ(token.frags[0].token, c.token0);
    EXPECT_EQ(token.frags[1].token, c.token1);
    EXPECT_EQ(token.frags[0].fid.cid(), c.cid0);
    EXPECT_EQ(token.frags[1].fid.cid(), c.cid1);
    if (c.numFrags < 2) {
      EXPECT_EQ(token.frags[1].offset + token.frags[1].length + token.frags[1].tokenIdx, 0u);
    }
    EXPECT_TRUE(token.wireSecurityEnabled);
  }

  // Read directly: no tokens, and their indices unchecked.
  ClusterAccessInfo direct = Group();
  direct.clear_stripeletaccesstokens();
  direct.set_iscorradirectread(true);
  StripeletTokenParam token = Stale();
  ASSERT_EQ(BuildStripeletToken(66, direct, &token), 0);
  EXPECT_TRUE(token.isCorraDirectRead);
  EXPECT_EQ(token.frags[0].token, "");
  EXPECT_EQ(token.frags[1].token, "");
}

// A record that does not locate an offloaded cluster whole never serves it, least of all as a hole.
TEST(StripeletToken, AnOffloadedClusterWithoutAWholeLocationIsAnError) {
  const struct {
    const char* name;
    uint32_t clusterIdx;
    void (*damage)(ClusterAccessInfo&);
  } kCases[] = {
      {"token index past the tokens", 65,
       [](ClusterAccessInfo& i) {
         i.mutable_vcdlocationinfo(1)->mutable_firstfrag()->set_tokenidx(2);
       }},
      {"last fragment's index past the tokens", 66,
       [](ClusterAccessInfo& i) {
         i.mutable_vcdlocationinfo(2)->mutable_lastfrag()->set_tokenidx(7);
       }},
      {"no first fragment", 65,
       [](ClusterAccessInfo& i) { i.mutable_vcdlocationinfo(1)->clear_firstfrag(); }},
      {"no location at all", 65,
       [](ClusterAccessInfo& i) { i.mutable_vcdlocationinfo()->DeleteSubrange(1, 3); }},
      {"corrupted", 65,
       [](ClusterAccessInfo& i) { i.mutable_vcdlocationinfo(1)->set_isvcdcorrupted(true); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ClusterAccessInfo info = Group();
    c.damage(info);
    StripeletTokenParam token = Stale();
    EXPECT_EQ(BuildStripeletToken(c.clusterIdx, info, &token), EIO);
    // The cluster on the file server is still served.
    EXPECT_EQ(BuildStripeletToken(64, info, &token), 0);
  }
}

TEST(StripeletToken, AnEntryServesSixHundredSecondsWhileItsTokensLast) {
  constexpr uint64_t kFilled = 1'000'000;  // Seconds since the epoch.
  const auto entryAt = [](StripeletTokenEntry::State state, uint64_t vcdSecs, uint64_t accessSecs,
                          bool direct) {
    StripeletTokenEntry entry;
    entry.state = state;
    entry.lastModified = state == StripeletTokenEntry::State::kFilling ? 0 : kFilled;
    entry.info.set_vcdtokenexpirytime(vcdSecs * 1000 + 999);
    entry.info.set_accesstokenexpirytime(accessSecs * 1000 + 999);
    if (direct) entry.info.set_iscorradirectread(true);
    return entry;
  };
  using State = StripeletTokenEntry::State;
  const uint64_t later = kFilled + 10'000;
  const struct {
    const char* name;
    StripeletTokenEntry entry;
    uint64_t nowSecs;
    bool usable;
    int64_t wallStep = 0;  // How far the wall clock was set since the fill.
  } kCases[] = {
      {"T+599", entryAt(State::kReady, later, later, false), kFilled + 599, true},
      {"T+600", entryAt(State::kReady, later, later, false), kFilled + 600, true},
      {"T+601", entryAt(State::kReady, later, later, false), kFilled + 601, false},
      {"access token expired", entryAt(State::kReady, later, kFilled + 9, false), kFilled + 10,
       false},
      {"access token's last second", entryAt(State::kReady, later, kFilled + 10, false),
       kFilled + 10, true},
      {"vcd token expired", entryAt(State::kReady, kFilled + 9, later, false), kFilled + 10, false},
      {"direct read, access expired", entryAt(State::kReady, later, kFilled, true), kFilled + 10,
       true},
      {"direct read, vcd expired", entryAt(State::kReady, kFilled, later, true), kFilled + 10,
       false},
      {"filling", entryAt(State::kFilling, 0, 0, false), kFilled + 10'000, true},
      {"invalid", entryAt(State::kInvalid, later, later, false), kFilled + 10, false},
      {"T+601, wall set back an hour", entryAt(State::kReady, later, later, false), kFilled + 601,
       false, -3600},
      {"T+10, wall set on an hour", entryAt(State::kReady, later, later, false), kFilled + 10, true,
       3600},
      {"T+10, wall set past the tokens", entryAt(State::kReady, later, later, false), kFilled + 10,
       false, 72 * 3600},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.entry.Usable(c.nowSecs, (c.nowSecs + c.wallStep) * 1000 + 500), c.usable);
  }
  StripeletTokenEntry noAccessExpiry = entryAt(State::kReady, later, later, false);
  noAccessExpiry.info.clear_accesstokenexpirytime();
  EXPECT_FALSE(noAccessExpiry.Usable(kFilled, kFilled * 1000));
}

TEST(OfflineCids, KeepsEightForThreeHundredSecondsFromTheFirstMark) {
  ManualClock clock;
  OfflineCidCache offline;
  EXPECT_FALSE(offline.IsContainerOffline(1));
  for (uint32_t cid = 1; cid <= 9; ++cid) offline.MarkContainerOffline(cid);
  EXPECT_FALSE(offline.IsContainerOffline(1));  // The oldest made room for the ninth.
  for (uint32_t cid = 2; cid <= 9; ++cid) EXPECT_TRUE(offline.IsContainerOffline(cid)) << cid;
  offline.MarkContainerOffline(9);  // Already there: nothing leaves.
  EXPECT_TRUE(offline.IsContainerOffline(2));

  clock.Advance(250s);
  offline.MarkContainerOffline(20);
  clock.Advance(49s);  // 299 s after the first mark.
  EXPECT_TRUE(offline.IsContainerOffline(20));
  clock.Advance(2s);  // 301 s: all go together, the late one too.
  EXPECT_FALSE(offline.IsContainerOffline(20));
  EXPECT_FALSE(offline.IsContainerOffline(5));
  offline.MarkContainerOffline(30);
  clock.Advance(299s);
  EXPECT_TRUE(offline.IsContainerOffline(30));
  EXPECT_FALSE(offline.IsContainerOffline(20));

  // The 300 seconds are counted on the monotonic clock, whatever the wall clock does.
  clock.Advance(2s);
  offline.MarkContainerOffline(40);
  clock.SetWallTime(std::chrono::microseconds(CurrentTimeMicros()) + 72h);
  EXPECT_TRUE(offline.IsContainerOffline(40));
  clock.SetWallTime(std::chrono::microseconds(CurrentTimeMicros()) - 73h);
  clock.Advance(301s);
  EXPECT_FALSE(offline.IsContainerOffline(40));
}

// The record of a range from the file server's scan and the gateway's locations.
TEST(AccessInfo, AssemblesTheRangeFromTheScanAndTheLocations) {
  ScanFileClustersResponse scan;
  *scan.add_clusters() = Stored(130, false);
  *scan.add_clusters() = Stored(131, true);
  *scan.add_clusters() = Stored(132, true);
  *scan.add_clusters() = Stored(133, true);
  *scan.add_clusters() = Stored(192, true);  // Past the range: neither counted nor kept.
  scan.set_vcdlocationtoken("vcd-token");
  scan.set_vcdtokenexpirytime(777);
  ferrygateway::GetVcdLocationsResponse locations;
  *locations.add_vcdlocationinfo()->mutable_firstfrag() = Frag(7, 0, 1);
  locations.add_vcdlocationinfo()->set_isvcdcorrupted(true);
  *locations.add_vcdlocationinfo()->mutable_firstfrag() = Frag(9, 0, 0);
  locations.add_stripeletaccesstokens("a");
  locations.add_stripeletaccesstokens("b");
  locations.set_accesstokenexpirytime(888);
  EXPECT_EQ(CountOffloaded(scan, 128, 64), 3);

  ClusterAccessInfo record;
  for (int i = 0; i < 3; ++i) record.add_stripeletaccesstokens("old");
  ASSERT_EQ(AssembleClusterAccessInfo(scan, locations, 128, 64, &record), 0);
  // Up to the end of the range, as a cluster past it was returned.
  ASSERT_EQ(record.clusters_size(), 64);
  ASSERT_EQ(record.vcdlocationinfo_size(), 64);
  for (int k = 0; k < 64; ++k) EXPECT_EQ(record.clusters(k).idx(), 128u + k);
  EXPECT_EQ(record.clusters(63).brep_size(), 0);
  EXPECT_EQ(record.clusters(0).brep_size(), 0);                     // 128 and 129: holes.
  EXPECT_EQ(record.vcdlocationinfo(3).firstfrag().tokenidx(), 4u);  // After the three it held.
  EXPECT_EQ(record.vcdlocationinfo(5).firstfrag().fid().cid(), 9u);
  EXPECT_EQ(record.stripeletaccesstokens_size(), 5);
  EXPECT_EQ(record.stripeletaccesstokens(4), "b");
  EXPECT_EQ(record.accesstokenexpirytime(), 888u);
  EXPECT_EQ(record.vcdtokenexpirytime(), 777u);
  StripeletTokenParam token;
  EXPECT_EQ(BuildStripeletToken(131, record, &token), 0);
  EXPECT_EQ(token.frags[0].token, "b");
  // The corrupted VCD fails alone; it does not read as zeros.
  EXPECT_EQ(BuildStripeletToken(132, record, &token), EIO);
  EXPECT_EQ(BuildStripeletToken(133, record, &token), 0);

  // Fewer locations than purged clusters, or a token that is not there: the record stays.
  const ClusterAccessInfo before = record;
  ferrygateway::GetVcdLocationsResponse shorter = locations;
  shorter.mutable_vcdlocationinfo()->RemoveLast();
  EXPECT_EQ(AssembleClusterAccessInfo(scan, shorter, 128, 64, &record), EIO);
  ferrygateway::GetVcdLocationsResponse badIndex = locations;
  badIndex.mutable_vcdlocationinfo(0)->mutable_firstfrag()->set_tokenidx(5);
  EXPECT_EQ(AssembleClusterAccessInfo(scan, badIndex, 128, 64, &record), EIO);
  // Descriptors that repeat, go back or start before the range would each stand for another
  // cluster than their own, whose bytes a read would then be given.
  for (const uint32_t misplaced : {131u, 130u, 127u}) {
    SCOPED_TRACE(misplaced);
    ScanFileClustersResponse disordered = scan;
    *disordered.mutable_clusters(misplaced == 127 ? 0 : 2) = Stored(misplaced, true);
    EXPECT_EQ(AssembleClusterAccessInfo(disordered, locations, 128, 64, &record), EIO);
  }
  EXPECT_EQ(record.SerializeAsString(), before.SerializeAsString());

  // Nothing purged: no tokens, and an access expiry of 0, so the entry serves only its filler.
  ScanFileClustersResponse plain;
  *plain.add_clusters() = Stored(128, false);
  plain.set_vcdtokenexpirytime(777);
  ClusterAccessInfo fresh;
  ASSERT_EQ(AssembleClusterAccessInfo(plain, {}, 128, 64, &fresh), 0);
  EXPECT_EQ(fresh.accesstokenexpirytime(), 0u);
  EXPECT_EQ(fresh.stripeletaccesstokens_size(), 0);
  // No cluster at all: both expiries are the scan's.
  plain.clear_clusters();
  ASSERT_EQ(AssembleClusterAccessInfo(plain, {}, 128, 64, &fresh), 0);
  EXPECT_EQ(fresh.clusters_size(), 0);
  EXPECT_EQ(fresh.accesstokenexpirytime(), 777u);
}

}  // namespace
}  // namespace vekt::fs
