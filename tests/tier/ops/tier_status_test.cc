/*
 * Runs the tier status code against a mini cluster whose file servers and gateway give scripted
 * answers. A plain test covers the joining of owned ranges; the fixture's tests cover the verdict
 * that a file is fully offloaded, the errors that replace it, and the printed report. The
 * fixture's scan rule reads the page lists and flags when a request arrives, so a test can change
 * them between calls. Serve has to come first, since it gives the volume its gateway and the VCDs
 * held there.
 */
#include "tier/ops/tier_status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "proto/ferrygateway.pb.h"
#include "proto/zivu.pb.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_client.h"
#include "tier/ops/tier_op_request.h"

namespace vekt::fs {
namespace {

using ferrygateway::IsVcdPresentRequest;

const MiniCluster::Proc kScan(FileClusterScanProc);
const MiniCluster::Proc kPresent(ProgramId::FERRYGatewayServer, ferrygateway::IsVcdPresentProc);

// The cycle id is fixed, so two VCDs differ only by their seqnum.
LocalVcdidMsg Vcd(uint64_t seqnum) {
  LocalVcdidMsg vcd;
  vcd.set_cycleid(1);
  vcd.set_seqnum(seqnum);
  return vcd;
}

// Each range starts with one VCD, one ctype and one packed flag, so after a join the sizes of
// these lists tell how many ranges went in.
OwnedBlocks Range(uint64_t offset, uint32_t len, uint64_t vcd) {
  OwnedBlocks range;
  range.set_offset(offset);
  range.set_len(len);
  *range.add_vcdlist() = Vcd(vcd);
  range.add_ctype(FCT_LZ4);
  range.add_packed(false);
  return range;
}

TEST(GatherOwnedBlocks, JoinsNeighboursUpToSixteenMegabytes) {
  ScanFileClustersResponse reply;
  *reply.add_ownedblocks() = Range(0, 8192, 1);
  *reply.add_ownedblocks() = Range(8192, 8192, 2);
  *reply.add_ownedblocks() = Range(65536, 4096, 3);
  // Joined to exactly 16 MiB, then a neighbour that would pass it starts anew.
  *reply.add_ownedblocks() = Range(1 << 24, 1 << 23, 4);
  *reply.add_ownedblocks() = Range(3 << 23, 1 << 23, 5);
  *reply.add_ownedblocks() = Range(1 << 25, 1, 6);
  google::protobuf::RepeatedPtrField<OwnedBlocks> ranges;
  *ranges.Add() = Range(7, 1, 7);  // Kept: the list is appended to.
  // The first two ranges meet at 8192 and become one of 16384 bytes, while the gap before 65536
  // keeps the third apart. The range at 16 MiB and its neighbour at 24 MiB, 8 MiB each, join to
  // exactly 16 MiB. The last byte, at 32 MiB, adjoins them but would pass the limit.
  GatherOwnedBlocks(reply, &ranges);
  // One range was there before and the six of the reply shrink to four.
  ASSERT_EQ(ranges.size(), 5);
  EXPECT_EQ(ranges[1].offset(), 0u);
  EXPECT_EQ(ranges[1].len(), 16384u);
  ASSERT_EQ(ranges[1].vcdlist_size(), 2);
  EXPECT_EQ(ranges[1].vcdlist(1).seqnum(), 2u);
  EXPECT_EQ(ranges[1].ctype_size(), 2);
  EXPECT_EQ(ranges[1].packed_size(), 2);
  EXPECT_EQ(ranges[2].offset(), 65536u);
  EXPECT_EQ(ranges[3].len(), 1u << 24);
  EXPECT_EQ(ranges[4].offset(), 1u << 25);
  EXPECT_EQ(ranges[4].len(), 1u);
}

// A tiered volume whose file servers answer the scans as `owned` says, by fid and view, and
// whose gateway holds the VCDs of `held`.
class TierStatusTest : public ::testing::Test {
 protected:
  TierStatusTest() {
    clock.SkipSleeps();
    client.SoftMount();
    cluster.CreateVolume("cold", "/cold");
    SetattrMsg chunks;
    // Chunks of 128 KiB split the 192 KiB file into two, the second half full. The directory gets
    // this size before the file is put into it.
    chunks.set_chunksize(1 << 17);
    cluster.MakeDir("/cold/d", chunks);
    file = cluster.Put("/cold/d/f", std::string(3 << 16, 'x'));
    cluster.On(kScan).Answer<ScanFileClustersRequest, ScanFileClustersResponse>(
        [this](const ScanFileClustersRequest& request, ScanFileClustersResponse& reply) {
          reply.set_status(0);
          reply.set_hasvcds(hasVcds);
          const auto& pages = request.forrecall() ? recallPages : offloadPages;
          // Scans of the file's other fids find nothing owned while pagesOnlyOfPrimary is set.
          const bool primary = request.fid().cinum() == file.cinum();
          // Offset 0 is the first page and every other offset the second, so a list should hold
          // two pages at the most: with three, the second would report more on each further scan
          // and the walk would not end.
          const size_t page = request.offset() == 0 ? 0 : 1;
          if (page < pages.size() && (primary || !pagesOnlyOfPrimary)) {
            for (const OwnedBlocks& range : pages[page]) *reply.add_ownedblocks() = range;
            reply.set_hasmore(page + 1 < pages.size());
          }
        });
  }

  // Makes the started node the volume's gateway under the node's own id. An empty `held` gives a
  // gateway that finds none of the VCDs it is asked about.
  void Serve(std::vector<LocalVcdidMsg> held) {
    minicluster::VolumeTierRecord tier;
    GatewayInfo& gateway = *tier.mutable_gateway();
    gateway.set_gatewayid(static_cast<int64_t>(node.id));
    IPAddress& address = *gateway.add_serveraddresses();
    address.set_host(static_cast<int32_t>(node.ip));
    address.set_port(node.port);
    gateway.set_port(node.port);
    for (const LocalVcdidMsg& vcd : held) *tier.add_gatewayvcds() = vcd;
    cluster.SetVolumeTier("cold", tier);
  }

  // Returns the errno of the call and leaves the verdict in `offloaded`; what the call says
  // through hasVcd is dropped.
  int Check(bool isMirror, bool* offloaded) {
    bool hasVcd = false;
    return client->tierStatus().completelyOffloaded(Fid(file), offloaded, &hasVcd, isMirror,
                                                    nullptr, false);
  }

  // The order matters: client and node are both initialised from cluster, so it must be declared
  // before them, and it is destroyed after them.
  ManualClock clock;
  MiniCluster cluster;
  TestClient client{cluster};
  MiniCluster::Node node = cluster.StartGateway("gateway");
  FidMsg file;
  bool hasVcds = true;
  bool pagesOnlyOfPrimary = true;
  // The outer list holds pages, the inner one the ranges of a page. No page at all and one empty
  // page both answer that nothing is owned.
  std::vector<std::vector<OwnedBlocks>> offloadPages;
  std::vector<std::vector<OwnedBlocks>> recallPages;
};

TEST_F(TierStatusTest, OffloadedWhenNothingIsOwnedAndAMirrorsGatewayHoldsNoVcd) {
  Serve({Vcd(2)});
  // The gateway holds only VCD 2. Owned data settles the answer after one scan, even for a mirror;
  // otherwise a mirror is scanned again in the recall view, with a presence check for each page
  // that has VCDs. The last row thus needs one offload scan and two recall scans, three in all,
  // and two checks.
  const struct {
    const char* name;
    std::vector<std::vector<OwnedBlocks>> offload, recall;
    bool isMirror;
    bool offloaded;
    size_t scans, presenceChecks;
  } kCases[] = {
      {"owned", {{Range(0, 8192, 1)}}, {}, true, false, 1, 0},
      {"nothing owned", {{}}, {}, false, true, 1, 0},
      {"mirror, nothing to recall", {{}}, {{}}, true, true, 2, 0},
      {"mirror, one page held nowhere", {{}}, {{Range(0, 8192, 9)}}, true, true, 2, 1},
      // Two recall pages: the second check carries the VCDs of both, and finds one held.
      {"mirror, held on the second page",
       {{}},
       {{Range(0, 8192, 1)}, {Range(65536, 8192, 2)}},
       true,
       false,
       3,
       2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    cluster.ClearCalls();
    offloadPages = c.offload;
    recallPages = c.recall;
    // Starts as the opposite of the expected verdict, so a call that leaves it unwritten fails the
    // test.
    bool offloaded = !c.offloaded;
    ASSERT_EQ(Check(c.isMirror, &offloaded), 0);
    EXPECT_EQ(offloaded, c.offloaded);
    EXPECT_EQ(cluster.Count(kScan), c.scans);
    const auto checks = cluster.Requests<IsVcdPresentRequest>(kPresent);
    ASSERT_EQ(checks.size(), c.presenceChecks);
    if (!checks.empty()) {
      // The checks accumulate VCDs and each recall page above brings one, so the last check
      // carries as many VCDs as there were checks. A row with two ranges on a page would need its
      // own number here.
      EXPECT_EQ(checks.back().lvcdids_size(), static_cast<int>(c.presenceChecks));
      EXPECT_EQ(checks.back().creds().uid(), getuid());
    }
  }
}

TEST_F(TierStatusTest, GatewayFailuresOfThePresenceCheckAreTheResult) {
  Serve({});
  offloadPages = {{}};
  recallPages = {{Range(0, 8192, 1), Range(8192, 8192, 2)}};
  bool offloaded = false;
  // The gateway answers for both VCDs and the edit drops the second answer, so the reply is well
  // formed but too short.
  cluster.On(kPresent).Once().EditReply<ferrygateway::IsVcdPresentResponse>(
      [](ferrygateway::IsVcdPresentResponse& reply) { reply.mutable_ispresent()->RemoveLast(); });
  EXPECT_EQ(Check(true, &offloaded), EIO) << "an answer for one VCD of two";
  cluster.On(kPresent).Once().Fail(ENOENT);
  EXPECT_EQ(Check(true, &offloaded), ENOENT);
  // This drops the fixture's scan rule too, leaving the failing one alone. As no mirror is asked
  // about, the error comes from the offload scan.
  cluster.ClearRules();
  cluster.On(kScan).Fail(EROFS);
  EXPECT_EQ(Check(false, &offloaded), EROFS);
  EXPECT_FALSE(offloaded);
}

// The report walks the file's pieces: the first 64 KiB, then the rest of the first chunk, then
// the second chunk. Only the first piece's server owns anything.
TEST_F(TierStatusTest, ReportsLocalDataPieceByPiece) {
  Serve({});
  const auto report = [this](bool verbose, const char* path = "/cold/d/f") {
    TierOpResult result;
    testing::internal::CaptureStdout();
    client->tierOps().TierOp({.name = path, .iop = zivu::FILE_TIERSTATUS, .verbose = verbose},
                             &result);
    return std::pair(result, testing::internal::GetCapturedStdout());
  };
  offloadPages = {{Range(0, 8192, 1)}};
  auto [local, out] = report(false);
  EXPECT_EQ(local.status, zivu::HAS_LOCAL_DATA);
  EXPECT_EQ(local.retMsg, "File has local data.");
  EXPECT_EQ(out, "File has local data.\n");
  EXPECT_EQ(cluster.Count(kScan), 1u) << "the walk stops at the first piece with local data";

  // Without this the first report's scan would be added to the three of the verbose walk, which
  // does not stop at local data.
  cluster.ClearCalls();
  std::tie(local, out) = report(true);
  EXPECT_EQ(local.status, zivu::HAS_LOCAL_DATA);
  EXPECT_EQ(cluster.Count(kScan), 3u);
  const std::string first = std::to_string(file.cid()) + "." + std::to_string(file.cinum()) + "." +
                            std::to_string(file.uniq()) + "\t\tYes\n";
  // Searching backwards from position 0 can match only at the start, so the heading and the first
  // piece's row must open the output.
  EXPECT_EQ(out.rfind("\tFID\tHas Local Data\n" + first, 0), 0u) << out;
  EXPECT_NE(out.find("\t\tNo\n"), std::string::npos);
  // The closing line is 21 characters long with its newline, and has to come after the table.
  EXPECT_EQ(out.substr(out.size() - 21), "File has local data.\n");

  offloadPages = {{}};
  std::tie(local, out) = report(true);
  EXPECT_EQ(local.status, zivu::NO_LOCAL_DATA);
  EXPECT_EQ(local.retMsg, "File does not have local data.");

  // The scans still find nothing owned, as just before; hasvcds alone turns the answer from no
  // local data into not tiered.
  hasVcds = false;
  std::tie(local, out) = report(false);
  EXPECT_EQ(local.status, zivu::FILE_NOT_TIERED);
  EXPECT_EQ(local.retMsg, "File is not on a tiered volume.");

  cluster.Put("/cold/empty", "");
  cluster.MakeDir("/cold/dir");
  // An empty file and a directory get a verdict of their own; only the failed lookup counts as a
  // failure of the operation.
  const struct {
    const char* path;
    int status;
    const char* message;
  } kCases[] = {
      {"/cold/empty", zivu::FILE_EMPTY, "File empty."},
      {"/cold/dir", zivu::INVALID_FILE, "Tiered status can be determined only for regular files."},
      {"/cold/missing", zivu::OP_FAIL, "TierStatus failed, No such file or directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    testing::internal::CaptureStderr();
    std::tie(local, out) = report(false, c.path);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(local.status, c.status);
    EXPECT_EQ(local.retMsg, c.message);
    EXPECT_EQ(out, std::string(c.message) + "\n");
    // A failure adds its own line on standard error, verbose or not.
    EXPECT_EQ(err.rfind("Unable to determine status. ", 0) == 0, c.status == zivu::OP_FAIL) << err;
  }
}

}  // namespace
}  // namespace vekt::fs
