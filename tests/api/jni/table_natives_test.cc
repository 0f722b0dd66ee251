// The table natives, run in a real virtual machine against the mini cluster: seeded rows of two
// tablets read through GetRPC, one by one, batched and across tablets, each cell compared with
// the model the rows were stored from; what a read asks the table service for; the refusals; and
// a reply row that does not fit its data.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "minicluster/fixture/mini_cluster.h"
#include "minicluster/model/cells.h"
#include "proto/dbserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "tests/api/jni/java_run.h"
#include "vekt/version.h"

namespace vekt::fs {
namespace {

MiniCluster::Proc TableProc(DBProg procedure) { return {ProgramId::DBServer, procedure}; }

uint64_t TableSeed() {
  if (const char* given = std::getenv("VEKT_TEST_SEED")) return std::strtoull(given, nullptr, 10);
  return std::random_device()();
}

// Per family, per column, the versions newest first.
using StoredVersions = std::vector<std::pair<int64_t, std::string>>;
using StoredRow = std::map<int32_t, std::map<std::string, StoredVersions>>;

// What a read returns of a row: the families wanted, in the order asked, and in each the columns
// wanted (all when none are named) in the stored order, at most `versions` of them in
// [minTime, maxTime).
struct Wanted {
  std::vector<std::pair<int32_t, std::vector<std::string>>> families;
  int versions = 3;
  int64_t minTime = 0;
  int64_t maxTime = INT64_MAX;
};

std::string Line(const std::string& key, const StoredRow* row, const Wanted& wanted) {
  std::string line = key;
  if (row == nullptr) return line;
  for (const auto& [family, named] : wanted.families) {
    const auto stored = row->find(family);
    if (stored == row->end()) continue;
    for (const auto& [column, versions] : stored->second) {
      if (!named.empty() && std::find(named.begin(), named.end(), column) == named.end()) {
        continue;
      }
      std::string cells;
      int kept = 0;
      for (const auto& [time, value] : versions) {
        if (time < wanted.minTime || time >= wanted.maxTime || kept == wanted.versions) continue;
        ++kept;
        cells += " " + std::to_string(time) + "=" + value;
      }
      if (kept != 0) line += " " + std::to_string(family) + ":" + column + cells;
    }
  }
  return line;
}

TEST(JavaNativesTable, GetsMatchTheModelAndRefuseWhatDoesNotFit) {
  SKIP_IF_SANITIZED();
  const uint64_t seed = TableSeed();
  SCOPED_TRACE("VEKT_TEST_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  MiniCluster cluster;
  const FidMsg table =
      cluster.CreateTable("/t", {.families = {{1, "default"}, {2, "cf2"}}, .splitKeys = {"m"}})
          .front()
          .table();
  cluster.Put("/plain", "x");

  // Rows on both sides of the split; every other key is never stored.
  std::map<std::string, StoredRow> model;
  std::vector<std::string> keys;
  const auto value = [&] {
    std::string text;
    for (size_t n = random() % 300; n > 0; --n) text += static_cast<char>('a' + random() % 26);
    return text;
  };
  for (int i = 0; i < 12; ++i) {
    const std::string key =
        std::string(1, static_cast<char>('a' + random() % 26)) + std::to_string(i);
    keys.push_back(key);
    if (i % 2 == 1 && i > 3) continue;
    StoredRow& row = model[key];
    for (const int32_t family : {1, 2}) {
      for (const char* column : {"a", "b", "c", ""}) {
        if (random() % 3 == 0) continue;
        StoredVersions& versions = row[family][column];
        for (int64_t time = 5; time >= 1; --time) {
          if (random() % 2 == 0) versions.emplace_back(time, value());
        }
        if (versions.empty()) row[family].erase(column);
      }
      if (row[family].empty()) row.erase(family);
    }
    if (row.empty()) model.erase(key);
  }
  const std::string spoiled = "spoiled";
  model[spoiled][1]["a"] = {{4, "four"}};
  model[spoiled][2]["b"] = {{3, "three"}};
  for (const auto& [key, row] : model) {
    minicluster::RowRecord record;
    record.set_key(key);
    record.set_puttime(1000);
    for (const auto& [family, columns] : row) {
      minicluster::FamilyCells cells;
      for (const auto& [name, versions] : columns) {
        minicluster::Column& column = cells.columns.emplace_back();
        column.name = name;
        for (const auto& [time, bytes] : versions) {
          column.cells.push_back({.time = time, .payload = bytes});
        }
      }
      minicluster::StoredFamily& stored = *record.add_families();
      stored.set_id(family);
      stored.set_cells(minicluster::WriteCells(cells));
    }
    cluster.PutRow(table, record);
  }
  cluster.On(TableProc(GetProc))
      .If<GetRequest>(
          [&](const GetRequest& r) { return r.keys_size() == 1 && r.keys(0).key() == spoiled; })
      .Once()
      .EditBytes([](std::string& message, std::string&) {
        GetResponse reply;
        reply.ParsePartialFromString(message);
        if (reply.rows_size() == 1 && reply.rows(0).values_size() > 0) {
          reply.mutable_rows(0)->mutable_values(0)->set_id(0);
        }
        message = reply.SerializePartialAsString();
      });

  std::string joined;
  for (const std::string& key : keys) joined += (joined.empty() ? "" : ",") + key;
  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result = RunJava(
      {"table-gets", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
       getVektBuildVersion(), getVektBuildVersionId(), "/t", "/plain", joined, spoiled, "c", "p"});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos)
      << "a complaint of the JNI checks: "
      << result.output.substr(std::min(result.output.find("WARNING"), result.output.size()), 300);

  const auto rowOf = [&](const std::string& key) -> const StoredRow* {
    const auto found = model.find(key);
    return found == model.end() ? nullptr : &found->second;
  };
  const Wanted all = {.families = {{1, {}}, {2, {}}}};
  const Wanted some = {.families = {{2, {"b", "a"}}, {1, {}}}, .versions = 1, .minTime = 2};
  const Wanted old = {.families = {{1, {}}}, .versions = 5, .maxTime = 3};
  std::string expected;
  for (const std::string& key : keys) expected += "single 0\n" + Line(key, rowOf(key), all) + "\n";
  for (const char* label : {"batch", "multi"}) {
    expected += std::string(label) + " 0\n";
    for (const std::string& key : keys) expected += Line(key, rowOf(key), all) + "\n";
  }
  expected += "some 0\n";
  for (const std::string& key : keys) expected += Line(key, rowOf(key), some) + "\n";
  for (const char* label : {"mixed", "mixedmulti"}) {
    expected += std::string(label) + " 0\n";
    for (size_t i = 0; i < keys.size(); ++i) {
      expected += Line(keys[i], rowOf(keys[i]), i % 2 == 0 ? some : all) + "\n";
    }
  }
  for (const char* label : {"long", "longmulti"}) {
    expected += std::string(label) + " 0\n";
    for (size_t i = 0; i < 150; ++i) {
      const std::string& key = keys[i % keys.size()];
      expected += Line(key, rowOf(key), i % 3 == 0 ? all : some) + "\n";
    }
  }
  expected += "old 0\n" + Line(keys[0], rowOf(keys[0]), old) + "\n";
  expected += "cut 0 " + Line(keys[0], rowOf(keys[0]), all) + " | " + keys[3] + " unfilled -7\n";
  expected +=
      "refused empty -22 | nullarray -22 | first -22 | zero -22 | negative -22 | noclient -22 | "
      "file -22 | norc -22 | nokey -22 | noresult -22 | families -22 | columns -22 | "
      "nullname -22 | negcount -22 | ordinals -22 | filter -22 | encoded 22 -7 | emptyfilter 0 | "
      "free 0 -22\n";
  expected +=
      "meta time 0 -22 -22 | schema true true true true | "
      "names default/0 cf2/0 null/2 null/22 null/22 | "
      "ids 1/0 2/0 0/2 0/22 0/22 0/22 | free -22 -22\n";
  expected += "many 0 0 true\n";
  for (const char* label : {"scan", "wide"}) {
    expected += std::string(label) + "\n";
    for (const auto& [key, row] : model) expected += Line(key, &row, all) + "\n";
  }
  expected += "range\n";
  for (const auto& [key, row] : model) {
    if (key >= "c" && key < "p") expected += Line(key, &row, all) + "\n";
  }
  expected +=
      "scans noscan 0 | norc 0 | nostart 0 | file 0 | zero 0 -7 | past thrown | "
      "hole -22 -7 | inner -22 -7 | pastnull -22 | nulls -22 | first 0 " +
      model.begin()->first + " -7 | stranger -22 -22 | close -22 0 -22 -22 -22 -22\n";
  expected += "spoiled -22 spoiled unfilled -7\n";
  expected += "unspoiled 0 " + Line(spoiled, rowOf(spoiled), all) + "\n";
  EXPECT_EQ(Marked(result.output), expected);

  // A call of more gets than one local frame has room for reads every row, batched and across
  // tablets.
  const test::ProgramResult huge =
      RunJava({"table-huge-gets", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
               getVektBuildVersion(), getVektBuildVersionId(), "/t", "/plain", joined},
              {}, {}, /*checked=*/false);
  ASSERT_EQ(huge.status, 0) << huge.output;
  EXPECT_EQ(Marked(huge.output), "huge 0 40000 | 0 40000\n");

  // What the reads asked for: the versions always, the time range only where it is bounded, the
  // delete markers only when wanted, the columns of a binary table in the order given.
  std::vector<RowConstraint> asked;
  for (const GetRequest& r : cluster.Requests<GetRequest>(TableProc(GetProc))) {
    for (const GetRequest_Row& row : r.keys()) {
      if (row.has_constraint()) asked.push_back(row.constraint());
    }
  }
  for (const auto& r : cluster.Requests<MultiTabletGetRequest>(TableProc(MultiTabletGetProc))) {
    if (r.has_constraint()) asked.push_back(r.constraint());
    for (const GetRequest& tablet : r.requests()) {
      for (const GetRequest_Row& row : tablet.keys()) {
        if (row.has_constraint()) asked.push_back(row.constraint());
      }
    }
  }
  bool sawSome = false, sawAll = false, sawOld = false;
  for (const RowConstraint& c : asked) {
    EXPECT_TRUE(c.has_maxversions());
    EXPECT_FALSE(c.has_readallcfs()) << "a document field on a binary table";
    if (c.maxversions() == 5) {
      sawOld = true;
      EXPECT_EQ(c.mintimestamp(), INT64_MIN);
      EXPECT_EQ(c.maxtimestamp(), 3);
      EXPECT_TRUE(c.getdeletes());
      continue;
    }
    EXPECT_FALSE(c.has_maxtimestamp());
    if (c.maxversions() == 1 && c.has_mintimestamp()) {
      sawSome = true;
      EXPECT_EQ(c.mintimestamp(), 2);
      EXPECT_FALSE(c.has_getdeletes());
      ASSERT_EQ(c.qualifiers_size(), 2);
      EXPECT_EQ(c.qualifiers(0).family(), 2);
      ASSERT_EQ(c.qualifiers(0).qualifiers_size(), 2);
      EXPECT_EQ(c.qualifiers(0).qualifiers(0), "b");
      EXPECT_EQ(c.qualifiers(0).qualifiers(1), "a");
      EXPECT_EQ(c.qualifiers(1).family(), 1);
      EXPECT_EQ(c.qualifiers(1).qualifiers_size(), 0);
    }
    if (c.maxversions() == 3) {
      sawAll = true;
      EXPECT_FALSE(c.has_mintimestamp());
      EXPECT_EQ(c.qualifiers_size(), 2);
    }
  }
  EXPECT_TRUE(sawSome);
  EXPECT_TRUE(sawAll);
  EXPECT_TRUE(sawOld);
}

// A document table's columns are asked for in field-path order, each family's names covered by
// one before them left out; the document fields are written, the projected components cut to
// their count.
TEST(JavaNativesTable, ADocumentReadAsksForSortedCoveringColumns) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  cluster.CreateTable("/d", {.document = true});
  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result =
      RunJava({"table-document", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
               getVektBuildVersion(), getVektBuildVersionId(), "/d"});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos)
      << "a complaint of the JNI checks: "
      << result.output.substr(std::min(result.output.find("WARNING"), result.output.size()), 300);
  const std::vector<GetRequest> requests = cluster.Requests<GetRequest>(TableProc(GetProc));
  ASSERT_EQ(requests.size(), 2u) << Marked(result.output);
  ASSERT_EQ(requests[0].keys_size(), 1);
  const RowConstraint& c = requests[0].keys(0).constraint();
  ASSERT_EQ(c.qualifiers_size(), 1);
  EXPECT_EQ(c.qualifiers(0).family(), 1);
  std::vector<std::string> names(c.qualifiers(0).qualifiers().begin(),
                                 c.qualifiers(0).qualifiers().end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c[9]", "c[10]"}));
  EXPECT_TRUE(c.has_idonlyprojection());
  EXPECT_FALSE(c.idonlyprojection());
  EXPECT_TRUE(c.readallcfs());
  EXPECT_TRUE(c.has_readallcomponents());
  ASSERT_EQ(c.indexordinalsprojected_size(), 2);
  EXPECT_EQ(c.indexordinalsprojected(0), 4u);
  EXPECT_EQ(c.indexordinalsprojected(1), 7u);

  // Every name of a family of 70000, and the family after it.
  ASSERT_EQ(requests[1].keys_size(), 1);
  const RowConstraint& wide = requests[1].keys(0).constraint();
  ASSERT_EQ(wide.qualifiers_size(), 2);
  EXPECT_EQ(wide.qualifiers(0).family(), 1);
  EXPECT_EQ(wide.qualifiers(0).qualifiers_size(), 70000);
  EXPECT_EQ(wide.qualifiers(1).family(), 2);
  EXPECT_EQ(std::vector<std::string>(wide.qualifiers(1).qualifiers().begin(),
                                     wide.qualifiers(1).qualifiers().end()),
            std::vector<std::string>{"z"});
}

// The scanned and stored fills: the key first, each block's offset after it, and a row that does
// not fit its bytes (lengths that do not add up, a negative one, family 0, one length per id
// missing, a key or blocks past the buffer) refused with -22, the result object untouched.
TEST(JavaNativesTable, ScannedAndStoredRowsFillTheResultOrNothing) {
  SKIP_IF_SANITIZED();
  const test::ProgramResult result = RunJava({"table-results"});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos)
      << "a complaint of the JNI checks: "
      << result.output.substr(std::min(result.output.find("WARNING"), result.output.size()), 300);
  EXPECT_EQ(Marked(result.output),
            "scanned 0 13 3 13 [3, 7] [5, 6] false\n"
            "scanned -22 -7 -7 - null null false\n"
            "scanned -22 -7 -7 - null null false\n"
            "scanned -22 -7 -7 - null null false\n"
            "scanned -22 -7 -7 - null null false\n"
            "scanned 0 13 13 13 [] [] false\n"
            "stored 0 4 4 4 null null true\n"
            "stored 0 10 2 10 [2, 5] [5, 6] false\n"
            "stored -22 -7 -7 - null null false\n"
            "stored -22 -7 -7 - null null false\n"
            "stored -22 -7 -7 - null null false\n");
}

// With a slow-call threshold, a put, a get, a scan's batch and an update-and-get that take at
// least that long each write their line at ERROR, the get and the update naming the tablet of
// their first key; without a threshold, none.
TEST(JavaNativesTable, SlowCallsWriteTheirLinesFromTheThresholdOn) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  cluster.CreateTable("/t");
  for (const int proc : {PutProc, GetProc, ScanProc, UpdateAndGetProc}) {
    cluster.On({ProgramId::DBServer, proc}).Delay(std::chrono::milliseconds(5));
  }
  const FidMsg table = cluster.Stat("/t").fid;
  const std::string fid = FidText(table);
  const std::string tablet = FidText(cluster.Tablets(table).front().fid());
  const std::string kLines[] = {
      "PutOrDelete() operation for table /t took ",
      "Get() operation for table /t with fid " + fid + " tablet " + tablet + " took ",
      "Scan() operation for table /t with fid " + fid + " took ",
      "UpdateAndGet() operation for table /t with fid " + fid + ", tablet " + tablet + " took ",
  };
  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  for (const char* threshold : {"0", "1"}) {
    SCOPED_TRACE(threshold);
    const std::string log = testing::TempDir() + "slow-calls-" + threshold;
    const test::ProgramResult result = RunJava(
        {"table-slow-calls", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
         getVektBuildVersion(), getVektBuildVersionId(), "/t", threshold},
        {"VEKT_GTRACE_DEFAULT_PATH=" + log});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(Marked(result.output), "put 0 | get 0 | scan 0 0 | update 0\n");
    std::ifstream file(log);
    const std::string traced((std::istreambuf_iterator<char>(file)), {});
    for (const std::string& line : kLines) {
      EXPECT_EQ(traced.find(line) != std::string::npos, threshold[0] == '1') << line << "\n"
                                                                             << traced;
    }
  }
}

}  // namespace
}  // namespace vekt::fs
