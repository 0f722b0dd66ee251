// The natives that list a table's tablets and give its statistics, run in a real virtual machine
// against the mini cluster, and the range estimate they scale the statistics by.

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "api/jni/admin/scan_range_stats.h"
#include "cluster/fid.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/dbserver.pb.h"
#include "tests/api/jni/java_run.h"
#include "tests/api/jni/protoc_text.h"
#include "vekt/version.h"

namespace vekt::fs {
namespace {

constexpr uint64_t kRows = 10000;
constexpr uint64_t kBytes = 2500ull * 8192 * 3;  // Three blocks of 8 KiB for each of 2500 tablets.

// One result of a scenario line: the message's bytes (none for null) and what follows them.
struct TabletCell {
  bool present = false;
  std::string bytes;
  std::string rest;  // The error, the trail path, the count of descriptors.
};

std::vector<std::vector<TabletCell>> Rows(const std::string& output) {
  std::vector<std::vector<TabletCell>> rows;
  std::istringstream lines(Marked(output));
  for (std::string line; std::getline(lines, line);) {
    std::vector<TabletCell>& fields = rows.emplace_back();
    for (size_t at = line.find(" | "); at != std::string::npos;) {
      const size_t from = at + 3;
      at = line.find(" | ", from);
      const std::string text = line.substr(from, at == std::string::npos ? at : at - from);
      const size_t space = text.find(' ');
      TabletCell& field = fields.emplace_back();
      field.present = text.substr(0, space) != "null";
      if (field.present) field.bytes = BytesOf(text.substr(0, space));
      field.rest = text.substr(space + 1);
    }
  }
  return rows;
}

TabletLookupResponse Listing(const TabletCell& field) {
  TabletLookupResponse reply;
  EXPECT_TRUE(field.present);
  EXPECT_TRUE(reply.ParseFromString(field.bytes));
  return reply;
}

TableBasicStats Stats(const TabletCell& field) {
  TableBasicStats stats;
  EXPECT_TRUE(field.present);
  EXPECT_TRUE(stats.ParseFromString(field.bytes));
  return stats;
}

std::string Figures(const TableBasicStats& stats) {
  return std::to_string(stats.numtablets()) + " " + std::to_string(stats.numrows()) + " " +
         std::to_string(stats.size());
}

// Which descriptors carry a space usage, in order.
std::string Usage(const TabletLookupResponse& reply) {
  std::string marks;
  for (const TabletDesc& desc : reply.desc()) marks += desc.has_spaceusage() ? 'u' : '-';
  return marks;
}

// Listings by lookup and from the full map with their counts and space usage (the end key
// compared whole, as unsigned bytes, an empty one bounding nothing), a failed map falling back
// to the lookup, one tablet's failed usage failing the call, the refusals of each argument, and
// the statistics of a table, an index and a key range, from the map or counted.
TEST(JavaNativesTablets, ListingsAndStatistics) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  std::vector<std::string> keys;
  for (int i = 1; i < 2500; ++i) {
    const std::string digits = std::to_string(i);
    keys.push_back("k" + std::string(4 - digits.size(), '0') + digits);
  }
  cluster.CreateTable("/t/big", {.splitKeys = keys});
  const FidMsg small =
      cluster.CreateTable("/t/small", {.splitKeys = {"b", std::string("b\0a", 3), "c", "d"}})
          .front()
          .table();
  const FidMsg nomap =
      cluster.CreateTable("/t/nomap", {.splitKeys = {"b", "c", "d", "e"}}).front().table();
  const FidMsg sick = cluster.CreateTable("/t/sick").front().fid();
  cluster.Symlink("/out", "/vekt/other/real");
  // The stand-in counts only the tablets of a table's statistics.
  cluster.On(ColumnFamilyScanProc).EditReply<ColumnFamilyScanResponse>([](auto& reply) {
    if (!reply.has_tablebasicstats()) return;
    reply.mutable_tablebasicstats()->set_numrows(kRows);
    reply.mutable_tablebasicstats()->set_size(kBytes);
  });
  // The full map of /t/nomap, which starts at the empty key, cannot be read.
  cluster.On(TabletLookupProc)
      .If<TabletLookupRequest>([nomap](const TabletLookupRequest& request) {
        return Fid(request.table()) == Fid(nomap) && request.key().empty();
      })
      .Fail(EACCES);
  cluster.On(TabletStatProc)
      .If<TabletStatRequest>(
          [sick](const TabletStatRequest& request) { return Fid(request.tablet()) == Fid(sick); })
      .Fail(EACCES);

  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result =
      RunJava({"tablets", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
               getVektBuildVersion(), getVektBuildVersionId(), FidText(small)});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos) << "a complaint of the JNI checks";
  const std::vector<std::vector<TabletCell>> rows = Rows(result.output);
  ASSERT_EQ(rows.size(), 5u) << result.output;

  // One lookup gives 1000 tablets of the 2500; the map gives the range's, each estimated.
  ASSERT_EQ(rows[0].size(), 2u);
  const TabletLookupResponse lookup = Listing(rows[0][0]);
  EXPECT_EQ(rows[0][0].rest, "0 +1000");
  ASSERT_EQ(lookup.desc_size(), 1000);
  EXPECT_EQ(lookup.desc(999).startkey(), "k0999");
  EXPECT_EQ(Usage(lookup), std::string(1000, '-'));
  const TabletLookupResponse map = Listing(rows[0][1]);
  EXPECT_EQ(rows[0][1].rest, "0 +100");
  ASSERT_EQ(map.desc_size(), 100);
  EXPECT_EQ(map.desc(0).startkey(), "k0100");
  EXPECT_EQ(map.desc(99).startkey(), "k0199");
  EXPECT_EQ(map.desc(42).spaceusage().numrows(), 4);
  EXPECT_EQ(map.desc(42).spaceusage().numlogicalblocks(), 3);
  // Both listings as protoc reads them from the definitions alone.
  const std::string lookupText =
      "\n" + ProtocText("vekt.fs.TabletLookupResponse", "proto/dbserver.proto", rows[0][0].bytes);
  EXPECT_EQ(Occurrences(lookupText, "\ndesc {"), 1000u);
  EXPECT_NE(lookupText.find("startkey: \"k0999\""), std::string::npos);
  EXPECT_EQ(Occurrences(lookupText, "spaceusage {"), 0u);
  EXPECT_NE(lookupText.find("\nnumtotaltablets: 2500\n"), std::string::npos);
  const std::string mapText =
      "\n" + ProtocText("vekt.fs.TabletLookupResponse", "proto/dbserver.proto", rows[0][1].bytes);
  EXPECT_EQ(Occurrences(mapText, "\ndesc {"), 100u);
  EXPECT_EQ(Occurrences(mapText, "spaceusage {"), 100u);
  EXPECT_NE(mapText.find("startkey: \"k0100\""), std::string::npos);

  ASSERT_EQ(rows[1].size(), 7u);
  const struct {
    const char* usage;
    const char* rest;
  } kListings[] = {
      {"uuuuu", "0 +5"},                     // An empty end key bounds nothing.
      {"uuu--", "0 +5"},                     // "b\0a" lies before "b\0b".
      {"uuuu-", "0 +5"},                     // A tablet that starts at the end key is in.
      {"-----", "0 +5"}, {"uuuuu", "0 +5"},  // The map's estimates.
      {"----", "0 +4"},                      // The failed map's lookup from "b".
  };
  for (size_t i = 0; i < std::size(kListings); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Usage(Listing(rows[1][i])), kListings[i].usage);
    EXPECT_EQ(rows[1][i].rest, kListings[i].rest);
  }
  EXPECT_EQ(Listing(rows[1][4]).desc(1).spaceusage().numrows(), static_cast<int64_t>(kRows / 5));
  EXPECT_FALSE(rows[1][6].present);
  EXPECT_EQ(rows[1][6].rest, "13 +1");

  std::vector<std::string> refused;
  for (const TabletCell& field : rows[2])
    refused.push_back((field.present ? "bytes " : "") + field.rest);
  EXPECT_EQ(refused, (std::vector<std::string>{"22 +0", "22 +0", "22 +0", "22 +0", "22 +0", "22 +0",
                                               "136 /vekt/other/real/x +0"}));

  ASSERT_EQ(rows[3].size(), 5u);
  EXPECT_EQ(Figures(Stats(rows[3][0])), "2500 10000 " + std::to_string(kBytes));
  EXPECT_EQ(Figures(Stats(rows[3][1])), "5 10000 " + std::to_string(kBytes));
  for (int i = 2; i < 4; ++i) EXPECT_FALSE(rows[3][i].present);
  EXPECT_EQ(rows[3][2].rest, "22");
  EXPECT_EQ(rows[3][3].rest, "22");
  EXPECT_EQ(rows[3][4].rest, "136 /vekt/other/real/x");

  ASSERT_EQ(rows[4].size(), 8u);
  const std::vector<std::string> ranges = {
      "2500 10000 " + std::to_string(kBytes),            // Two empty keys: the cached figures.
      "100 400 " + std::to_string(100 * kBytes / 2500),  // From the map.
      "100 400 " + std::to_string(100 * kBytes / 2500),  // An empty end key: to the end.
      "2 4000 " + std::to_string(2 * kBytes / 5),        // Counted, over the cached total.
      "5 10000 " + std::to_string(kBytes),               // The index's own.
  };
  for (size_t i = 0; i < ranges.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Figures(Stats(rows[4][i])), ranges[i]);
    EXPECT_EQ(rows[4][i].rest, "0");
  }
  for (size_t i = ranges.size(); i < rows[4].size(); ++i) {
    EXPECT_FALSE(rows[4][i].present);
    EXPECT_EQ(rows[4][i].rest, "22");
  }
}

// A range's figures are the table's scaled by its share of the tablets, product first and
// truncating; a total of 0 gives the count and no figures rather than a division by zero.
TEST(ScanRangeStats, ScalesByTheShareOfTablets) {
  const struct {
    uint64_t rows, size, tablets, total;
    const char* figures;
  } kCases[] = {
      {10, 100, 1, 3, "1 3 33"},
      {7, 7, 3, 3, "3 7 7"},
      {1ull << 40, 3, 2, 4, "2 549755813888 1"},
      {10, 100, 0, 3, "0 0 0"},
      {10, 100, 4, 0, "4 0 0"},
      {0, 0, 0, 0, "0 0 0"},
  };
  for (const auto& c : kCases) {
    TableBasicStats full;
    full.set_numrows(c.rows);
    full.set_size(c.size);
    full.set_numtablets(c.total);
    EXPECT_EQ(Figures(ScanRangeStats(full, c.tablets, c.total)), c.figures) << c.figures;
  }
}

}  // namespace
}  // namespace vekt::fs
