/*
 * Tests of finding where a tiered file's purged clusters lie by reading the volume's VCD map and
 * asking the cloud SDK, instead of asking the gateway. A scan reply is split into range scans and
 * a batch get, the rows found become entries, and the entries become the fragment locations that
 * reads use. The tests take that path a stage at a time and then end to end, on the cluster, tier,
 * map table and client that DirectRig sets up. Rows and SDK layouts must be in place before a
 * lookup, and recorded calls are cleared just before the step whose requests are counted.
 */
#include "tier/direct/direct_locations.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/files.h"
#include "cluster/identity/thread_user.h"
#include "dispatch/work_area/corra_timer.h"
#include "file/async/start_and_wait.h"
#include "file/data/read_args.h"
#include "file/inode/file_attr.h"
#include "file/inode/inode.h"
#include "file/inode/inode_ref.h"
#include "file/inode/inode_tab.h"
#include "minicluster/control/control.pb.h"
#include "minicluster/model/cells.h"
#include "proto/dbserver.pb.h"
#include "proto/ferrygateway.pb.h"
#include "table/ops/op_table.h"
#include "tests/support/test_client.h"
#include "tier/direct/vcd_map_entry.h"
#include "tier/direct/vcd_map_reads.h"
#include "tier/tokens/tier_state.h"
#include "tier/volumes/volume_cache.h"

namespace vekt::fs {
namespace {

// These name the requests that the tests count, inspect or make fail, so a test can tell which
// road a lookup took.
const MiniCluster::Proc kTableScan(ProgramId::DBServer, ScanProc);
const MiniCluster::Proc kTableGet(ProgramId::DBServer, GetProc);
const MiniCluster::Proc kLocations(FERRYGatewayServerProgramId, ferrygateway::GetVcdLocationsProc);
const MiniCluster::Proc kGatewayRead(FERRYGatewayServerProgramId, ferrygateway::VcdDataReadProc);

std::string SdkPath() {
  return (std::filesystem::path(VEKT_CLOUD_SDK_DIR) / "libVektCloudSdk.so").string();
}

// Fn must be the exact pointer type of the exported function, since the cast from dlsym's result
// checks nothing about the signature.
template <typename Fn>
Fn StandIn(const char* name) {
  // RTLD_NOLOAD gives a handle only if the library is already in the process, so the settings made
  // through it reach the same copy that the client calls. A call before the SDK is loaded throws
  // instead of quietly loading it.
  void* library = dlopen(SdkPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) throw std::runtime_error("stand-in SDK not loaded");
  return reinterpret_cast<Fn>(dlsym(library, name));
}

// Builds a map value that places a VCD at bytes offset to offset + len of a cloud object. The
// fields not set here stay absent from the serialized value.
ferrygateway::ClVcdMapEntryVal Entry(const std::string& cloudId, uint64_t id, uint32_t offset,
                                     uint32_t len) {
  ferrygateway::ClVcdMapEntryVal val;
  val.set_version(ferrygateway::VCDMAP_ENTRY_V1);
  val.mutable_objectid()->set_id(id);
  val.mutable_objectid()->set_cloudid(cloudId);
  val.set_offset(offset);
  val.set_len(len);
  return val;
}

struct Id {
  uint64_t cycle;
  uint64_t seq;
};

// A volume on an erasure-coded tier, read directly, inside the object-store server that loaded
// the stand-in SDK, with its VCD-map table and a gateway for the other road. The volume keeps each
// file whole in its primary fid.
class DirectRig : public testing::Test {
 protected:
  // The order matters: the SDK link, the gateway and the tier record come first, then the map
  // table, whose path needs the volume id, and last the client's lookup of the volume, which has
  // to find them all. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    std::filesystem::create_directories(VektHomePath("/lib"));
    std::filesystem::create_symlink(SdkPath(), VektHomePath("/lib/libVektCloudSdk.so"));
    cluster_.CreateVolume("cold", "/cold");
    const MiniCluster::Node gateway = cluster_.StartGateway("gateway");
    minicluster::VolumeTierRecord tier;
    GatewayInfo& info = *tier.mutable_gateway();
    info.set_gatewayid(static_cast<int64_t>(gateway.id));
    IPAddress& ip = *info.add_serveraddresses();
    // The message holds the address as a signed 32-bit number, so a host with its top bit set is
    // stored as a negative one with the same bits.
    ip.set_host(static_cast<int32_t>(gateway.ip));
    ip.set_port(gateway.port);
    info.set_port(gateway.port);
    tier.set_ectier(true);
    tier.set_stripedepthmb(1);
    tier.set_tierid(3);
    tier.set_metavolumepath("/meta");
    // The call returns the volume's id, which names both the directory made below and the map
    // table's path.
    volId_ = cluster_.SetVolumeTier("cold", tier);
    tier_ = tier;
    cluster_.MakeDir("/meta/" + std::to_string(volId_));
    vcdMap_ = cluster_.CreateTable(VolCache::VcdMapPath("/meta", volId_)).front().table();
    // Set on the directory before any test puts a file under it.
    SetattrMsg whole;
    whole.set_chunksize(0);
    whole.set_datainprimaryfid(true);
    cluster_.SetAttr("/cold", whole);
    CorraTimerInit(*client_, true);
    // Yields the EC client and the map's inode together. The table handle below is made from that
    // inode, so a null pair has to stop the setup here.
    ASSERT_EQ(client_->GetVolCache().GetECClientAndVcdMapInode(volId_, &pair_), 0);
    ASSERT_NE(pair_, nullptr);
    table_.emplace(client_->OpTableOf(*pair_->vcdMapInode()));
  }

  // Stores the value's bytes unparsed, as one cell of column v in family 1, so a test can also
  // plant an empty value or one that is no message at all.
  void PutValue(uint64_t cycle, uint64_t seq, const std::string& value) {
    const VcdMapKey key = EncodeVcdidKey(cycle, seq);
    minicluster::RowRecord row;
    row.set_key(key.data(), key.size());
    row.set_puttime(1000);
    minicluster::FamilyCells cells;
    cells.columns.push_back({.name = "v", .cells = {{.time = 5, .payload = value}}});
    minicluster::StoredFamily& family = *row.add_families();
    family.set_id(1);
    family.set_cells(minicluster::WriteCells(cells));
    cluster_.PutRow(vcdMap_, row);
  }
  // The row of (cycle, seq) tells its own sequence number as its offset.
  void Put(uint64_t cycle, uint64_t seq) {
    // The offset lets a test see that an entry came from its own row and not from a neighbour's.
    // The object name "obj" is the one to give a layout when the entries go on to the SDK.
    PutValue(cycle, seq, Entry("obj", 1, static_cast<uint32_t>(seq), 100).SerializeAsString());
  }

  // A reply of clusters 0, 1, ... with these ids, all purged unless listed in `resident`.
  static ScanFileClustersResponse Reply(const std::vector<Id>& ids, std::set<int> resident = {}) {
    ScanFileClustersResponse reply;
    for (size_t i = 0; i < ids.size(); ++i) {
      auto& cluster = *reply.add_clusters();
      cluster.set_idx(i);
      // The set holds positions in the reply, not sequence numbers: Reply({{4, 1}, {4, 2}}, {0,
      // 1}) makes both clusters resident.
      cluster.set_purged(resident.count(static_cast<int>(i)) == 0);
      cluster.mutable_lvcdid()->set_cycleid(ids[i].cycle);
      cluster.mutable_lvcdid()->set_seqnum(ids[i].seq);
    }
    return reply;
  }

  // The gateway's locations of the purged clusters of `reply`, the scan of `fid`.
  ferrygateway::GetVcdLocationsResponse GatewayLocations(const FidMsg& fid,
                                                         const ScanFileClustersResponse& reply) {
    ferrygateway::GetVcdLocationsRequest request;
    // The token and its expiry go back just as the scan handed them out, so the reply has to come
    // from a real scan and not from Reply().
    request.set_expirytime(reply.vcdtokenexpirytime());
    request.set_vcdlocationtoken(reply.vcdlocationtoken());
    EXPECT_EQ(client_->AddCredentials(request.mutable_creds()), 0);
    ferrygateway::GetVcdLocationsResponse gateway;
    EXPECT_EQ(client_->gatewayRequests().SendReqToFERRYGw(
                  Fid(fid), ferrygateway::GetVcdLocationsProc, request, &gateway),
              0);
    return gateway;
  }

  // Has the VCD map and the SDK describe the purged clusters of `reply` as `gateway` does: one
  // object of the file's stripelets of `stripelet` bytes, in the order its VCDs fill them. Returns
  // the stripelets.
  std::vector<Fid> Describe(const ScanFileClustersResponse& reply,
                            const ferrygateway::GetVcdLocationsResponse& gateway,
                            uint64_t stripelet) {
    std::vector<Fid> stripelets;
    // Gives a fid's place in the order of first appearance, adding it when it is new. That place
    // is the stripelet's index in the object, so the order of these calls decides the layout
    // handed to the SDK.
    const auto stripeletOf = [&](const FidMsg& f) {
      for (size_t k = 0; k < stripelets.size(); ++k) {
        if (stripelets[k].cid == f.cid() && stripelets[k].cinum == f.cinum()) return k;
      }
      stripelets.push_back(Fid(f));
      return stripelets.size() - 1;
    };
    // Counts purged clusters only, because the gateway's answer has no element for a resident one.
    int j = 0;
    for (const auto& cluster : reply.clusters()) {
      if (!cluster.purged()) continue;
      const ferrygateway::VcdLocationInfo& loc = gateway.vcdlocationinfo(j++);
      const uint64_t k = stripeletOf(loc.firstfrag().fid());
      // Called for its side effect: the stripelet that a VCD runs on into is registered right
      // after the one it starts in, even if no VCD has started there yet.
      if (loc.has_lastfrag()) stripeletOf(loc.lastfrag().fid());
      // Without a last fragment the getter returns the default message, whose length of 0 leaves
      // the sum right.
      const uint32_t len = loc.firstfrag().length() + loc.lastfrag().length();
      // The map wants an offset in the whole object, while the gateway gives one in a stripelet.
      // With stripelets of 200000 bytes, a first fragment at 500 in the second one (k = 1) becomes
      // 200500.
      PutValue(cluster.lvcdid().cycleid(), cluster.lvcdid().seqnum(),
               Entry("file-object", 9,
                     static_cast<uint32_t>(k * stripelet + loc.firstfrag().offset()), len)
                   .SerializeAsString());
    }
    // The SDK gets the stripelets only after the loop has seen every location, when the list is
    // complete.
    StandIn<void (*)(const char*, uint64_t, const Fid*, int)>("standInSdkSetObject")(
        "file-object", stripelet, stripelets.data(), static_cast<int>(stripelets.size()));
    return stripelets;
  }

  MiniCluster cluster_;
  // Built from cluster_, so it must be declared after it; it is then also destroyed before it.
  TestClient client_{cluster_};
  uint32_t volId_ = 0;
  // Kept so that a test can change one setting and put the rest of the record back as it was.
  minicluster::VolumeTierRecord tier_;
  FidMsg vcdMap_;
  DirectReadHandle pair_;
  // Optional because it can be made only once SetUp has pair_. Declared after client_ and pair_,
  // it is destroyed before them.
  std::optional<OpTable> table_;
};

// A pure function of the reply and the window, so this test needs no cluster. Each run of
// consecutive sequence numbers in one cycle becomes a range, and the purged clusters left over
// share one batch get.
TEST(VcdMapPlan, ScansRunsOfConsecutiveIdsAndGetsTheRestInOneBatch) {
  // Each tuple is cycle, sequence number and whether the cluster is purged.
  const auto reply = [](std::vector<std::tuple<uint64_t, uint64_t, bool>> clusters) {
    ScanFileClustersResponse r;
    for (size_t i = 0; i < clusters.size(); ++i) {
      auto& c = *r.add_clusters();
      c.set_idx(i);
      c.mutable_lvcdid()->set_cycleid(std::get<0>(clusters[i]));
      c.mutable_lvcdid()->set_seqnum(std::get<1>(clusters[i]));
      c.set_purged(std::get<2>(clusters[i]));
    }
    return r;
  };
  using Ranges = std::vector<std::pair<int, int>>;
  const struct {
    const char* name;
    ScanFileClustersResponse reply;
    // The window's length in clusters. With 2, the third of three consecutive ids is left out, and
    // the range ends at 1.
    uint32_t count;
    // First and last, both inclusive, counted among the purged clusters and not in the reply. In
    // "resident between" clusters 0 and 2 are purged, and their range is 0 to 1.
    Ranges ranges;
    std::vector<int> singles;
    // One for each range, plus one for all singles together. The six clusters give ranges 7/10 to
    // 7/12 and 7/13 to 7/14 and the single 8/1, hence 3; the two singles of "a gap" give 1.
    int numOps;
  } kCases[] = {
      {"six clusters",
       reply({{7, 10, true},
              {7, 11, true},
              {7, 12, true},
              {8, 1, true},
              {7, 13, true},
              {7, 14, true}}),
       64,
       Ranges{{0, 2}, {4, 5}},
       {3},
       3},
      {"none purged", reply({{1, 1, false}, {1, 2, false}}), 64, {}, {}, 0},
      {"one", reply({{1, 1, true}}), 64, {}, {0}, 1},
      {"two consecutive", reply({{1, 1, true}, {1, 2, true}}), 64, Ranges{{0, 1}}, {}, 1},
      {"a gap", reply({{1, 1, true}, {1, 3, true}}), 64, {}, {0, 1}, 1},
      {"another cycle", reply({{1, 1, true}, {2, 2, true}}), 64, {}, {0, 1}, 1},
      {"resident between",
       reply({{1, 1, true}, {9, 9, false}, {1, 2, true}}),
       64,
       Ranges{{0, 1}},
       {},
       1},
      {"past the window",
       reply({{1, 1, true}, {1, 2, true}, {1, 3, true}}),
       2,
       Ranges{{0, 1}},
       {},
       1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const VcdMapPlan plan = PlanVcdMapLookups(c.reply, 0, c.count);
    EXPECT_EQ(plan.ranges, c.ranges);
    EXPECT_EQ(plan.singles, c.singles);
    EXPECT_EQ(plan.numOps(), c.numOps);
  }
}

// Every id of a range whose row exists is found, with its own row, whatever the batches.
TEST_F(DirectRig, ARangeScanFindsEveryRowThatExists) {
  const struct {
    const char* name;
    int n;
    // Positions whose rows are never written. The scan has to skip them without shifting the rows
    // that follow into the wrong entries.
    std::set<int> missing;
  } kCases[] = {
      {"two", 2, {}},
      {"1025", 1025, {}},
      {"2500", 2500, {}},
      {"the middle one missing", 5, {2}},
      {"the last two missing", 6, {4, 5}},
      {"the first missing", 3, {0}},
  };
  // Each case gets a cycle of its own, so rows left by an earlier case can't fill a gap in a later
  // one.
  uint64_t cycle = 100;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ++cycle;
    std::vector<Id> ids;
    for (int i = 0; i < c.n; ++i) {
      ids.push_back({cycle, 1000u + i});
      if (c.missing.count(i) == 0) Put(cycle, 1000u + i);
    }
    Put(cycle, 1000u + c.n);  // Past the range: never read.
    const ScanFileClustersResponse reply = Reply(ids);
    const VcdMapPlan plan = PlanVcdMapLookups(reply, 0, c.n);
    // The plan sees only ids, so rows that do not exist don't split the range.
    ASSERT_EQ(plan.ranges.size(), 1u);
    std::vector<VcdMapEntry> entries(c.n);
    cluster_.ClearCalls();
    // The last index is inclusive, so n - 1 covers all n clusters.
    EXPECT_EQ(VcdScanAsync(*table_, plan.offloaded, 0, c.n - 1, &entries).Wait(), 0);
    for (int i = 0; i < c.n; ++i) {
      SCOPED_TRACE(i);
      // Fatal, because the row's offset below means something only when the entry is as expected.
      ASSERT_EQ(entries[i].exists, c.missing.count(i) == 0);
      if (entries[i].exists) {
        EXPECT_EQ(entries[i].entryVal.offset(), 1000u + i);
      }
    }
    // Holds for each request of a scan, however many it takes: a full-length start key, and as end
    // the key just past the range. For two rows, 1000 and 1001, the end is 1002, whose row exists
    // and must stay out, so the end is exclusive.
    for (const ScanRequest& request : cluster_.Requests<ScanRequest>(kTableScan)) {
      EXPECT_EQ(request.startkey().size(), kVcdMapKeyLen);
      EXPECT_EQ(
          request.endkey(),
          std::string(reinterpret_cast<const char*>(EncodeVcdidKey(cycle, 1000u + c.n).data()),
                      kVcdMapKeyLen));
    }
  }
}

TEST_F(DirectRig, ARangeScanEndsWithTheTablesErrorOrALastRowThatDoesNotParse) {
  for (int seq = 0; seq < 4; ++seq) Put(5, seq);
  PutValue(6, 0, Entry("obj", 1, 0, 100).SerializeAsString());
  // Each byte has its high bit set, so the first protobuf tag never ends and parsing fails.
  PutValue(6, 1, "\xff\xff\xff");
  const struct {
    const char* name;
    uint64_t cycle;
    int n;
    // Run inside the loop and not while the table is built, so that one case's fault is in force
    // at a time.
    std::function<void()> rule;
    int err;
    // Entries filled before the error stay filled: the row that does not parse leaves the one
    // before it found.
    int found;
    // Only EAGAIN is tried again, up to kVcdScanAgainTries times after the first scan. EACCES ends
    // the lookup after one.
    size_t scans;
  } kCases[] = {
      // The scanner keeps the table's EAGAIN as its answer: a new one asks again.
      {"try again", 5, 4, [&] { cluster_.On(kTableScan).Once().Fail(EAGAIN); }, 0, 4, 2},
      {"always try again", 5, 4, [&] { cluster_.On(kTableScan).Fail(EAGAIN); }, EAGAIN, 0,
       1 + kVcdScanAgainTries},
      {"refused", 5, 4, [&] { cluster_.On(kTableScan).Fail(EACCES); }, EACCES, 0, 1},
      {"a last row that does not parse", 6, 2, [] {}, EINVAL, 1, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A rule without Once() stays in force, so the faults of the previous case have to go before
    // the next is set.
    cluster_.ClearRules();
    cluster_.ClearCalls();
    c.rule();
    std::vector<Id> ids;
    for (int i = 0; i < c.n; ++i) ids.push_back({c.cycle, static_cast<uint64_t>(i)});
    const ScanFileClustersResponse reply = Reply(ids);
    const VcdMapPlan plan = PlanVcdMapLookups(reply, 0, c.n);
    std::vector<VcdMapEntry> entries(c.n);
    EXPECT_EQ(VcdScanAsync(*table_, plan.offloaded, 0, c.n - 1, &entries).Wait(), c.err);
    int found = 0;
    for (const VcdMapEntry& entry : entries) found += entry.exists ? 1 : 0;
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(cluster_.Count(kTableScan), c.scans);
  }
}

TEST_F(DirectRig, TheBatchGetTakesThePurgedClustersOfTheWindowAndParsesEachValue) {
  PutValue(1, 1, Entry("a", 5, 10, 20).SerializeAsString());
  // An empty value is a valid message with no fields set, so this row counts as found.
  PutValue(1, 3, "");
  // A deleted entry is found like any other; the flag is passed on for the caller to judge.
  ferrygateway::ClVcdMapEntryVal deleted = Entry("d", 6, 0, 1);
  deleted.set_deleted(true);
  PutValue(1, 5, deleted.SerializeAsString());
  // Field 6 with 5, which no compression type is.
  PutValue(1, 7, Entry("c", 7, 0, 1).SerializeAsString() + std::string("\x30\x05", 2));
  PutValue(1, 9, "\xff\xff");
  // The row that a cluster whose cycle and sequence number are both 0 leads to.
  PutValue(0, 0, Entry("zero", 8, 0, 1).SerializeAsString());
  // Position p has sequence number 2p + 1, up to position 5, whose row does not exist. Position 6
  // is 0/0.
  const ScanFileClustersResponse reply =
      Reply({{1, 1}, {1, 3}, {1, 5}, {1, 7}, {1, 9}, {1, 11}, {0, 0}}, {});
  const struct {
    const char* name;
    // Positions in the reply. All are checked before anything is sent, so {0, 7} fails without a
    // get although 0 is good: the reply has seven clusters, 0 to 6.
    std::vector<int> positions;
    // With a window of 4, position 4 is passed over and its unparsable value does no harm.
    uint32_t count;
    int err;
    // Entries set on return, even after an error. In {0, 4, 1} the values are parsed in the order
    // given, so 0 is set, 4 fails and 1 is never reached.
    std::set<int> found;
    size_t gets;
  } kCases[] = {
      {"values", {0, 1, 2, 3}, 64, 0, {0, 1, 2, 3}, 1},
      {"past the window", {0, 1, 2, 3, 4}, 4, 0, {0, 1, 2, 3}, 1},
      {"a bad position first", {-1, 0}, 64, EINVAL, {}, 0},
      {"a position past the reply", {0, 7}, 64, EINVAL, {}, 0},
      {"a value that does not parse", {0, 4, 1}, 64, EINVAL, {0}, 1},
      {"an absent row", {5}, 64, EINVAL, {}, 1},
      {"no id is the all-zero key", {6}, 64, 0, {6}, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    cluster_.ClearCalls();
    // One slot for each cluster of the reply, since a result is stored under its position there.
    std::vector<VcdMapEntry> entries(reply.clusters_size());
    EXPECT_EQ(BatchGetVcdMapEntries(*table_, reply, 0, c.count, c.positions, &entries), c.err);
    for (int p = 0; p < reply.clusters_size(); ++p) {
      EXPECT_EQ(entries[p].exists, c.found.count(p) == 1) << p;
    }
    // Only whether a get was sent is compared, not how many.
    EXPECT_EQ(cluster_.Count(kTableGet) != 0, c.gets != 0);
    if (c.name == std::string("values")) {
      EXPECT_EQ(entries[0].entryVal.objectid().cloudid(), "a");
      EXPECT_EQ(entries[0].entryVal.len(), 20u);
      EXPECT_FALSE(entries[1].entryVal.has_objectid());
      EXPECT_EQ(entries[1].entryVal.len(), 0u);
      EXPECT_TRUE(entries[2].entryVal.deleted());
      // An enum number that the message does not know goes to the unknown fields, so the value
      // still parses and the field reads as unset.
      EXPECT_FALSE(entries[3].entryVal.has_ctype());
    }
  }
  // A resident cluster is not looked up.
  cluster_.ClearCalls();
  // The row 1/1 exists, so only the cluster's resident state can keep it from being found.
  std::vector<VcdMapEntry> entries(1);
  EXPECT_EQ(
      BatchGetVcdMapEntries(*table_, Reply({{1, 1}}, {0}), 0, 64, std::vector<int>{0}, &entries),
      0);
  EXPECT_EQ(cluster_.Count(kTableGet), 0u);
  EXPECT_FALSE(entries[0].exists);
}

// The same VCDs described twice: by the gateway, and by the VCD map and the SDK. Both roads give
// the same fragments.
TEST_F(DirectRig, DirectLocationsAreTheGatewaysForTheSameClusters) {
  std::string bytes;
  for (int i = 0; bytes.size() < 12 * 65536; ++i) bytes += std::to_string(i * 7919 % 100003);
  bytes.resize(12 * 65536);
  const FidMsg fid = cluster_.Put("/cold/file", bytes);
  constexpr uint64_t kStripelet = 200000;  // VCDs straddle stripelets.
  minicluster::OffloadCommand offload;
  offload.set_stripeletsize(kStripelet);
  // Clusters 3 and 7 stay resident, so twelve clusters give ten locations and the purged ones fall
  // into three groups.
  for (const uint64_t c : {0, 1, 2, 4, 5, 6, 8, 9, 10, 11}) {
    auto& range = *offload.add_purge();
    range.set_offset(c * 65536);
    range.set_length(65536);
  }
  cluster_.Offload("/cold/file", offload);
  ScanFileClustersResponse reply;
  ASSERT_EQ(client_->clusterScans().GetClusterDesc(fid, 0, 64, &reply, true, false), 0);
  ASSERT_EQ(reply.clusters_size(), 12);

  // Asked first, because Describe builds the map's rows and the SDK's object from this answer.
  const ferrygateway::GetVcdLocationsResponse gateway = GatewayLocations(fid, reply);
  ASSERT_EQ(gateway.vcdlocationinfo_size(), 10);
  Describe(reply, gateway, kStripelet);

  // The scan and the gateway's answer above are not to count as part of the direct lookup.
  cluster_.ClearCalls();
  ferrygateway::GetVcdLocationsResponse direct;
  ASSERT_EQ(
      client_->directLocations().GetVcdLocationsDirect(fid, volId_, reply, 0, 64, &direct).Wait(),
      0);
  // Three runs of consecutive VCDs: three scans and no get.
  EXPECT_GE(cluster_.Count(kTableScan), 3u);
  EXPECT_EQ(cluster_.Count(kTableGet), 0u);
  ASSERT_EQ(direct.vcdlocationinfo_size(), gateway.vcdlocationinfo_size());
  // Compares what a read needs to reach the bytes: the whole fid, the offset and the length.
  const auto same = [](const ferrygateway::VcdLocationFragment& a,
                       const ferrygateway::VcdLocationFragment& b) {
    return a.fid().cid() == b.fid().cid() && a.fid().cinum() == b.fid().cinum() &&
           a.fid().uniq() == b.fid().uniq() && a.offset() == b.offset() && a.length() == b.length();
  };
  int straddling = 0;
  for (int i = 0; i < direct.vcdlocationinfo_size(); ++i) {
    SCOPED_TRACE(i);
    const auto& d = direct.vcdlocationinfo(i);
    const auto& g = gateway.vcdlocationinfo(i);
    EXPECT_TRUE(same(d.firstfrag(), g.firstfrag()));
    // Must hold before the last fragments are compared, as an absent one would read as a default
    // message.
    ASSERT_EQ(d.has_lastfrag(), g.has_lastfrag());
    if (g.has_lastfrag()) {
      EXPECT_TRUE(same(d.lastfrag(), g.lastfrag()));
      ++straddling;
    }
    EXPECT_EQ(d.isvcdcorrupted(), g.isvcdcorrupted());
  }
  // Without this the test could pass with no VCD split in two, and the last fragment would go
  // untested.
  EXPECT_GT(straddling, 0);
}

// What the SDK reports is checked before it goes into a location.
TEST_F(DirectRig, ALayoutTheSdkCouldNotHaveMeantFailsTheWindow) {
  const auto setLayout = StandIn<void (*)(const char*, const VcdLoc*)>("standInSdkSetLayout");
  // Fills every fragment slot alike, so numFrags alone says how many of them count.
  const auto layout = [](uint8_t numFrags, int32_t len) {
    VcdLoc loc{};
    loc.numFrags = numFrags;
    for (VcdLocFrag& frag : loc.frags) {
      frag.fid = Fid(2049, 16, 1);
      frag.len = len;
    }
    return loc;
  };
  const struct {
    const char* name;
    VcdLoc loc;
    std::string cloudId;
    uint64_t objectId;
    // An impossible layout is EIO, and a key that can't name an object is ENOENT. Corruption is no
    // error: the location is added, marked and without fragments, and object id 0 gets the same
    // treatment.
    int err;
    bool corrupted;
    int frags;
  } kCases[] = {
      {"one fragment", layout(1, 50), "one", 1, 0, false, 1},
      {"two fragments", layout(2, 50), "two", 1, 0, false, 2},
      {"none", layout(0, 50), "none", 1, 0, false, 0},
      {"three fragments", layout(3, 50), "three", 1, EIO, false, 0},
      {"a negative length", layout(1, -5), "negative", 1, EIO, false, 0},
      {"an empty fragment", layout(1, 0), "empty", 1, EIO, false, 0},
      {"corrupted",
       [] {
         VcdLoc l{};
         l.isCorrupted = true;
         return l;
       }(),
       "bad", 1, 0, true, 0},
      {"object id 0", layout(1, 50), "zero", 0, 0, true, 0},
      {"a key of 255 bytes", layout(1, 50), std::string(255, 'k'), 1, 0, false, 1},
      {"a key of 256 bytes", layout(1, 50), std::string(256, 'k'), 1, ENOENT, false, 0},
      // The SDK would read only "fine", another object's key.
      {"a key with a NUL inside", layout(1, 50), std::string("fine\0x", 6), 1, ENOENT, false, 0},
      {"no such object", layout(1, 50), "", 1, ENOENT, false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (!c.cloudId.empty()) setLayout(c.cloudId.c_str(), &c.loc);
    // Five offloaded clusters; the third is the case.
    const ScanFileClustersResponse reply = Reply({{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}});
    // The clusters around the third use the good layout of the first case, so any error comes from
    // the third.
    setLayout("fine", &kCases[0].loc);
    std::vector<VcdMapEntry> entries(5);
    for (int i = 0; i < 5; ++i) {
      // Entries are made by hand here, with no table read, to test the step from entries to
      // locations alone.
      entries[i].exists = true;
      entries[i].entryVal = Entry(i == 2 ? c.cloudId : "fine", i == 2 ? c.objectId : 1, 0, 100);
    }
    ferrygateway::GetVcdLocationsResponse out;
    EXPECT_EQ(
        LocateOffloadedClusters(reply, 0, 64, entries, CloudSdk::Get().getObjectLocationInfo(),
                                pair_->ecClient(), &out),
        c.err);
    // Locations are added in order and the first failure ends the work: an error at the third
    // cluster leaves the two before it.
    ASSERT_EQ(out.vcdlocationinfo_size(), c.err != 0 ? 2 : 5);
    if (c.err != 0) continue;
    const ferrygateway::VcdLocationInfo& info = out.vcdlocationinfo(2);
    EXPECT_EQ(info.isvcdcorrupted(), c.corrupted);
    EXPECT_EQ(info.has_firstfrag(), c.frags >= 1);
    EXPECT_EQ(info.has_lastfrag(), c.frags == 2);
    if (c.frags >= 1) {
      EXPECT_EQ(info.firstfrag().fid().cid(), 2049u);
      EXPECT_EQ(info.firstfrag().length(), 50u);
    }
  }
}

// A window's lookup, from the volume cache to the locations.
TEST_F(DirectRig, TheLookupReadsOnlyTheWindowAndFallsBackToOneBatchGet) {
  // Any entry that Put writes names this object, so every row found leads to one good fragment.
  VcdLoc one{};
  one.numFrags = 1;
  one.frags[0].fid = Fid(2049, 16, 1);
  one.frags[0].len = 10;
  StandIn<void (*)(const char*, const VcdLoc*)>("standInSdkSetLayout")("obj", &one);
  // Cycle 4 has no rows for 5 and 9, the ids that the cases below use as absent.
  for (const uint64_t seq : {1, 2, 3, 7}) Put(4, seq);
  // Only the fid is used. The clusters looked up come from each case's reply and not from this
  // file.
  const FidMsg fid = cluster_.Put("/cold/f", "x");
  const struct {
    const char* name;
    ScanFileClustersResponse reply;
    uint32_t count;
    std::function<void()> rule;
    int err;
    int locations;
    // A failure in the first round is followed by one batch get for the window. So "a failed scan"
    // sends two, one for the single 4/7 and one in place of the scan, and "a missing row" sends
    // two and still fails.
    size_t gets;
  } kCases[] = {
      {"nothing purged", Reply({{4, 1}, {4, 2}}, {0, 1}), 64, [] {}, 0, 0, 0},
      {"a run and a single", Reply({{4, 1}, {4, 2}, {4, 3}, {4, 7}}), 64, [] {}, 0, 4, 1},
      // Cluster 3 lies past the window of three, and its row is missing: it is not looked at.
      {"past the window", Reply({{4, 1}, {4, 2}, {4, 3}, {4, 9}}), 3, [] {}, 0, 3, 0},
      {"a failed scan", Reply({{4, 1}, {4, 2}, {4, 7}}), 64,
       [&] { cluster_.On(kTableScan).Fail(EACCES); }, 0, 3, 2},
      {"a missing row", Reply({{4, 1}, {4, 2}, {4, 5}}), 64, [] {}, EINVAL, 0, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    cluster_.ClearRules();
    cluster_.ClearCalls();
    c.rule();
    ferrygateway::GetVcdLocationsResponse out;
    EXPECT_EQ(client_->directLocations()
                  .GetVcdLocationsDirect(fid, volId_, c.reply, 0, c.count, &out)
                  .Wait(),
              c.err);
    // A failed lookup leaves no locations at all, not the ones whose rows were found.
    EXPECT_EQ(out.vcdlocationinfo_size(), c.locations);
    EXPECT_EQ(cluster_.Count(kTableGet), c.gets);
  }
  // A volume that is not read directly is refused before anything is read.
  cluster_.ClearCalls();
  ferrygateway::GetVcdLocationsResponse out;
  EXPECT_NE(client_->directLocations()
                .GetVcdLocationsDirect(fid, volId_ + 100, Reply({{4, 1}}), 0, 64, &out)
                .Wait(),
            0);
  EXPECT_EQ(cluster_.Count(kTableGet) + cluster_.Count(kTableScan), 0u);
}

// The asynchronous read of a file of a volume read directly: its purged clusters are located in
// the VCD map, not by the gateway, and their fragments read from the backend files as the reader,
// with no token. Once those files' container is known to be down, the fragments come through the
// gateway by their VCD ranges under the location token, a token's merged followers in the same
// request; a piece of read-ahead reads ahead by the same ranges.
TEST_F(DirectRig, TheAsynchronousReadLocatesInTheMapAndReadsByVcd) {
  constexpr uint64_t kStripelet = 1 << 20;  // The tier's: whole stripelets pass its size check.
  std::string bytes;
  // The text starts over only after 100003 numbers, or 488908 bytes. That is no whole number of
  // 65536-byte clusters, so clusters read from the wrong place or in the wrong order do not match.
  for (int i = 0; bytes.size() < kStripelet; ++i) bytes += std::to_string(i * 7919 % 100003);
  bytes.resize(kStripelet);
  const FidMsg fid = cluster_.Put("/cold/file", bytes);
  minicluster::OffloadCommand offload;
  offload.set_stripeletsize(kStripelet);
  offload.set_ctype(FCT_OFF);
  auto& range = *offload.add_purge();
  range.set_offset(0);
  range.set_length(kStripelet);
  cluster_.Offload("/cold/file", offload);
  ScanFileClustersResponse reply;
  ASSERT_EQ(client_->clusterScans().GetClusterDesc(fid, 0, 64, &reply, true, false), 0);
  // The map and the SDK must describe the file before the first read, which locates its clusters
  // through them.
  const std::vector<Fid> stripelets = Describe(reply, GatewayLocations(fid, reply), kStripelet);
  // All the data lies in one backend file, so marking that file's container offline below leaves
  // no fragment to read directly.
  ASSERT_EQ(stripelets.size(), 1u);

  VekClntFileAttr fattr;
  ASSERT_EQ(client_->GetAttr(Fid(fid), &fattr), 0);
  InodeRef inode = client_->GetInodeTable().GetInodeWithRef2(Fid(fid), fattr);
  ASSERT_TRUE(inode);
  // Reads the whole file in one request. The buffer, iov and count can be locals because
  // StartAndWait returns only when the read is done.
  const auto read = [&] {
    std::string out(bytes.size(), '\0');
    iovec iov = {out.data(), out.size()};
    int nread = 0;
    EXPECT_EQ(StartAndWait(client_->asyncTieredReads().TieredReadAsync(
                  {.inode = inode.get(), .startOff = 0, .reqLength = kStripelet, .iov = {&iov, 1}},
                  &nread)),
              0);
    EXPECT_EQ(nread, static_cast<int>(kStripelet));
    return out;
  };
  // Checks the gateway requests since the last ClearCalls: each names its data by VCD id under the
  // location token, with no object token and no backend fid.
  const auto rangeReads = [&](bool readAhead) {
    const auto sent = cluster_.Requests<ferrygateway::VcdDataReadRequest>(kGatewayRead);
    int ranges = 0;
    for (const auto& request : sent) {
      EXPECT_EQ(request.isreadahead(), readAhead);
      EXPECT_FALSE(request.has_objtoken());
      EXPECT_EQ(request.fid_size(), 0);
      EXPECT_FALSE(request.vcdlocationtoken().empty());
      ranges += request.lvcdids_size();
    }
    EXPECT_FALSE(sent.empty());
    // One range per cluster: each token's own, and its followers'.
    EXPECT_EQ(ranges, reply.clusters_size());
  };
  client_->readAheads().set_enabled(false);  // The reader's requests alone.

  cluster_.ClearCalls();
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of a megabyte each.
  EXPECT_TRUE(read() == bytes);
  EXPECT_EQ(cluster_.Count(kLocations), 0u);
  EXPECT_GE(cluster_.Count(kTableScan), 1u);
  size_t backendReads = 0;
  // A backend read can go out under either procedure, so both are searched.
  for (const int proc : {FileReadProc, FileReadMCProc}) {
    for (const auto& request :
         cluster_.Requests<ReadFileRequest>(MiniCluster::Proc(FileServerProgramId, proc))) {
      // Reads of other files don't count; only those of the stripelet show that the fragments were
      // fetched directly.
      if (request.fid().cinum() != stripelets[0].cinum) continue;
      ++backendReads;
      EXPECT_FALSE(request.has_tieredaccesstoken());
    }
  }
  EXPECT_GT(backendReads, 0u);
  EXPECT_EQ(cluster_.Count(kGatewayRead), 0u);

  // The mark is kept with the inode, so it also holds for the read-ahead further down.
  TierState::Of(*inode).offlineCids().MarkContainerOffline(stripelets[0].cid);
  cluster_.ClearCalls();
  EXPECT_TRUE(read() == bytes);
  rangeReads(false);

  cluster_.ClearCalls();
  // The piece covers the whole stripelet, so it asks for the same ranges as the read above, this
  // time flagged as read-ahead.
  EXPECT_EQ(client_->readAheads()
                .RunPieceAsync({.inode = inode.get(),
                                .hold = ReadAheadHold(*inode),
                                .fid = fid,
                                .uid = client_->GetThreadLocalUserId(),
                                .length = kStripelet,
                                .ecStripeletSize = kStripelet,
                                .user = ThreadUser::Capture()})
                .Wait(),
            0);
  rangeReads(true);
  client_->readAheads().set_enabled(true);
}

// A tier whose gateway seals what it sends, for a file whose own flag asks for nothing of the
// kind: the ranges that a directly located read takes from the gateway still come back as the
// file's bytes, to the asynchronous read that located them and to a blocking one that finds its
// tokens in the file's cache.
TEST_F(DirectRig, SealedRangesOfAnUnsealedFileAreStillItsBytes) {
  minicluster::VolumeTierRecord tier = tier_;
  tier.set_wiresecurity(true);
  // The id must stay the same, because the map table and the handles made in SetUp belong to it.
  ASSERT_EQ(cluster_.SetVolumeTier("cold", tier), volId_);
  constexpr uint64_t kStripelet = 1 << 20;
  std::string bytes;
  for (int i = 0; bytes.size() < kStripelet; ++i) bytes += std::to_string(i * 7919 % 100003);
  bytes.resize(kStripelet);
  const FidMsg fid = cluster_.Put("/cold/file", bytes);
  minicluster::OffloadCommand offload;
  offload.set_stripeletsize(kStripelet);
  offload.set_ctype(FCT_OFF);
  auto& range = *offload.add_purge();
  range.set_offset(0);
  range.set_length(kStripelet);
  cluster_.Offload("/cold/file", offload);
  ScanFileClustersResponse reply;
  ASSERT_EQ(client_->clusterScans().GetClusterDesc(fid, 0, 64, &reply, true, false), 0);
  const std::vector<Fid> stripelets = Describe(reply, GatewayLocations(fid, reply), kStripelet);
  ASSERT_EQ(stripelets.size(), 1u);
  VekClntFileAttr fattr;
  ASSERT_EQ(client_->GetAttr(Fid(fid), &fattr), 0);
  InodeRef inode = client_->GetInodeTable().GetInodeWithRef2(Fid(fid), fattr);
  ASSERT_TRUE(inode);
  // The test's premise: the file itself asks for no sealing, so the need to unseal has to be
  // learned from somewhere other than its flag.
  ASSERT_FALSE(inode->IsWireSecurityEnabled());
  client_->readAheads().set_enabled(false);
  // With the only stripelet's container marked offline, both reads below have to take their bytes
  // from the gateway.
  TierState::Of(*inode).offlineCids().MarkContainerOffline(stripelets[0].cid);
  // The order matters: the asynchronous read leaves the tokens in the file's cache, and the
  // blocking one then finds them there.
  for (const bool async : {true, false}) {
    SCOPED_TRACE(async ? "async" : "blocking");
    cluster_.ClearCalls();
    std::string out(bytes.size(), '\0');
    iovec iov = {out.data(), out.size()};
    const ReadArgs args{
        .inode = inode.get(), .startOff = 0, .reqLength = kStripelet, .iov = {&iov, 1}};
    int nread = 0;
    // The two calls report differently: the asynchronous one gives an error code and stores the
    // count in nread, the blocking one returns the count itself.
    if (async) {
      EXPECT_EQ(StartAndWait(client_->asyncTieredReads().TieredReadAsync(args, &nread)), 0);
    } else {
      nread = client_->tieredReads().TieredReadRPC(args);
    }
    EXPECT_EQ(nread, static_cast<int>(kStripelet));
    EXPECT_TRUE(out == bytes);
    EXPECT_EQ(cluster_.Count(kLocations), 0u);
    EXPECT_GT(cluster_.Count(kGatewayRead), 0u);
  }
  client_->readAheads().set_enabled(true);
}

}  // namespace
}  // namespace vekt::fs
