// The table service, through bare calls: which tablet holds a key, and rows put and read back.
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "base/strings.h"
#include "tests/minicluster/table_client.h"

namespace vekt::fs {
namespace {

using minicluster::TabletRecord;
using testing::ElementsAre;
using testing::Pair;

class Tables : public testing::Test {
 protected:
  std::string MasterOf(const TabletRecord& tablet) { return cluster.MasterOf(tablet.fid().cid()); }
  std::string ReplicaOf(const TabletRecord& tablet) {
    return cluster.ServersOf(tablet.fid().cid()).back();
  }
  const FidMsg& table() const { return tablets[0].table(); }

  int Lookup(const std::string& key, uint32_t count, TabletLookupResponse& reply,
             std::string node = {}) {
    TabletLookupRequest request;
    *request.mutable_table() = table();
    request.set_key(key);
    if (count) request.set_numfids(count);
    if (node.empty()) node = cluster.MasterOf(table().cid());
    return client.plain.Call(node, TabletLookupProc, request, reply);
  }

  // One column "c" in family 1 at version 5.
  static TableClient::Row RowOf(const std::string& key, const std::string& value = "v") {
    return {key, {{1, TableClient::Cells("c", value, 5)}}};
  }

  MiniCluster cluster;
  TableClient client{cluster};
  // [, g) [g, p) [p, )
  std::vector<TabletRecord> tablets =
      cluster.CreateTable("/t", {.families = {{1, "f"}, {2, "g"}}, .splitKeys = {"g", "p"}});
};

TEST_F(Tables, LookupFindsTheHolderOfAKeyAndTheTabletsAfterIt) {
  ASSERT_EQ(tablets.size(), 3u);
  const struct {
    std::string key;
    uint32_t count;
    std::vector<int> found;
  } kCases[] = {
      {"", 0, {0}},     {"a", 0, {0}},     {"g", 0, {1}},
      {"h", 2, {1, 2}}, {"p", 9, {2}},     {std::string("\0", 1), 3, {0, 1, 2}},
      {"\xff", 0, {2}}, {"fz", 2, {0, 1}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    TabletLookupResponse reply;
    ASSERT_EQ(Lookup(c.key, c.count, reply), 0);
    ASSERT_EQ(reply.desc_size(), std::ssize(c.found));
    for (size_t i = 0; i < c.found.size(); ++i) {
      const TabletRecord& tablet = tablets[c.found[i]];
      EXPECT_EQ(reply.desc(i).fid().cinum(), tablet.fid().cinum());
      EXPECT_EQ(reply.desc(i).startkey(), tablet.startkey());
      EXPECT_EQ(reply.desc(i).endkey(), tablet.endkey());
      EXPECT_FALSE(reply.desc(i).has_rwcid());
    }
    EXPECT_EQ(reply.version(), 1u);
    EXPECT_EQ(reply.numtotaltablets(), 3u);
  }

  // The tablets lie in the volume's containers in turn, not in the table's.
  EXPECT_NE(tablets[0].fid().cid(), tablets[1].fid().cid());
  EXPECT_NE(tablets[0].fid().cid(), table().cid());

  // Only the servers of the table's own container answer for its map.
  const std::vector<std::string> servers = cluster.ServersOf(table().cid());
  cluster.Place(table().cid(), {servers[0]});
  TabletLookupResponse reply;
  EXPECT_EQ(Lookup("a", 0, reply, servers[1]), ENODEV);
  cluster.Place(table().cid(), servers);
  cluster.Remove("/t");
  EXPECT_EQ(Lookup("a", 0, reply), ESTALE);
}

TEST(LargeTables, LookupsPageThroughAThousandTabletsAtATime) {
  MiniCluster cluster;
  TableClient client(cluster);
  MiniClusterTable layout;
  for (int i = 1; i < 2500; ++i) layout.splitKeys.push_back(StringPrintf("%05d", i * 10));
  const std::vector<TabletRecord> tablets = cluster.CreateTable("/big", layout);
  ASSERT_EQ(tablets.size(), 2500u);

  TabletLookupRequest request;
  *request.mutable_table() = tablets[0].table();
  request.set_numfids(5000);
  std::vector<std::string> starts;
  for (int page = 0; page < 4; ++page) {
    TabletLookupResponse reply;
    ASSERT_EQ(client.plain.Call(cluster.MasterOf(request.table().cid()), TabletLookupProc, request,
                                reply),
              0);
    EXPECT_EQ(reply.numtotaltablets(), 2500u);
    ASSERT_LE(reply.desc_size(), 1000);
    for (const TabletDesc& desc : reply.desc()) starts.push_back(desc.startkey());
    if (reply.desc(reply.desc_size() - 1).endkey().empty()) break;
    request.set_key(reply.desc(reply.desc_size() - 1).endkey());
  }
  ASSERT_EQ(starts.size(), 2500u);
  for (size_t i = 0; i < starts.size(); ++i) EXPECT_EQ(starts[i], tablets[i].startkey());
}

// Split keys past the store's short keys, among short ones: each lookup finds the same holder and
// the tablets after it, whether its key, the holder's start or a start after it is long.
TEST(LargeTables, LookupsFindTabletsThatStartAtLongKeys) {
  MiniCluster cluster;
  TableClient client(cluster);
  const std::string longA = "m" + std::string(600, 'a'), longB = "m" + std::string(600, 'b');
  // [, g) [g, longA) [longA, longB) [longB, p) [p, )
  const std::vector<TabletRecord> tablets =
      cluster.CreateTable("/long", {.splitKeys = {"g", longA, longB, "p"}});
  ASSERT_EQ(tablets.size(), 5u);
  const struct {
    std::string key;
    uint32_t count;
    std::vector<int> found;
  } kCases[] = {
      {"a", 2, {0, 1}},         {"h", 3, {1, 2, 3}}, {longA, 1, {2}},
      {longA + "x", 2, {2, 3}}, {"ma", 1, {1}},      {"n", 2, {3, 4}},
      {longB, 9, {3, 4}},       {"q", 0, {4}},       {std::string(700, 'z'), 0, {4}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key.substr(0, 8) + "... of " + std::to_string(c.key.size()));
    TabletLookupRequest request;
    *request.mutable_table() = tablets[0].table();
    request.set_key(c.key);
    if (c.count) request.set_numfids(c.count);
    TabletLookupResponse reply;
    ASSERT_EQ(client.plain.Call(cluster.MasterOf(request.table().cid()), TabletLookupProc, request,
                                reply),
              0);
    ASSERT_EQ(reply.desc_size(), std::ssize(c.found));
    for (size_t i = 0; i < c.found.size(); ++i) {
      EXPECT_EQ(reply.desc(i).fid().cinum(), tablets[c.found[i]].fid().cinum());
      EXPECT_EQ(reply.desc(i).startkey(), tablets[c.found[i]].startkey());
    }
  }
}

// The same where the family keeps one version, so the rows are read where they lie in the
// request: those before the tablet's start and at or past its end are refused, the rest stored.
TEST_F(Tables, OneVersionRowsOutsideTheTabletAreRefusedAndTheRestStored) {
  ColumnFamilyModifyRequest limit;
  *limit.mutable_table() = table();
  limit.set_cfname("f");
  limit.mutable_cfattr()->mutable_schfamily()->set_name("f");
  limit.mutable_cfattr()->mutable_schfamily()->set_maxversions(1);
  ColumnFamilyModifyResponse limited;
  ASSERT_EQ(
      client.plain.Call(cluster.MasterOf(table().cid()), ColumnFamilyModifyProc, limit, limited),
      0);
  const TabletRecord& middle = tablets[1];
  PutResponse put;
  ASSERT_EQ(
      client.Put(MasterOf(middle), middle.fid(),
                 {RowOf("a"), RowOf("b"), RowOf("g"), RowOf("o"), RowOf("p"), RowOf("q")}, &put),
      0);
  EXPECT_THAT(put.row_status(), ElementsAre(ERANGE, ERANGE, 0, 0, ERANGE, ERANGE));
  for (const char* key : {"g", "o"}) EXPECT_TRUE(cluster.Row(table(), key).has_value()) << key;
  for (const char* key : {"a", "b", "p", "q"}) {
    EXPECT_FALSE(cluster.Row(table(), key).has_value()) << key;
  }
}

TEST_F(Tables, RowsComeBackAsTheyWerePutFromAnyServerOfTheTablet) {
  const TabletRecord& middle = tablets[1];
  const TableClient::Row h = {"h",
                              {{1, TableClient::Cells("c", "one", 5)},
                               {2, TableClient::Cells("", std::string(300, 'x'), 6)}}};
  PutResponse put;
  ASSERT_EQ(client.Put(MasterOf(middle), middle.fid(), {RowOf("a"), h, RowOf("k", "two")}, &put),
            0);
  EXPECT_THAT(put.row_status(), ElementsAre(ERANGE, 0, 0));
  EXPECT_GT(put.putts(), 0u);
  EXPECT_FALSE(cluster.Row(table(), "a").has_value());

  // A put made with an older schema is served and told so; each put comes later than the last.
  cluster.EditTable(table(), [](auto& record) { record.set_schemaversion(3); });
  for (const uint64_t version : {2, 3}) {
    std::string data;
    PutRequest request = TableClient::PutOf(middle.fid(), {RowOf("i")}, data);
    request.set_schemaversion(version);
    PutResponse later;
    ASSERT_EQ(client.Put(MasterOf(middle), request, data, later), 0);
    EXPECT_EQ(later.schemaversionold(), version == 2);
    EXPECT_GT(later.putts(), put.putts());
    put = later;
  }

  for (const std::string& node : {MasterOf(middle), ReplicaOf(middle)}) {
    SCOPED_TRACE(node);
    GetResponse reply;
    std::vector<TableClient::Families> rows;
    ASSERT_EQ(
        client.Get(node, TableClient::GetOf(middle.fid(), {"h", "a", "k", "m", ""}), reply, rows),
        0);
    ASSERT_EQ(reply.rows_size(), 5);
    EXPECT_EQ(rows[0], h.families);
    EXPECT_EQ(reply.rows(1).row_status(), ERANGE);
    EXPECT_EQ(rows[2], RowOf("k", "two").families);
    EXPECT_EQ(reply.rows(3).row_status(), 0);  // There is no such row.
    EXPECT_TRUE(rows[3].empty());
    EXPECT_EQ(reply.rows(4).row_status(), EINVAL);
  }

  // A constraint picks families and columns; versions come newest first, as many as asked for.
  ASSERT_EQ(client.Put(MasterOf(middle), middle.fid(),
                       {{"h", {{1, TableClient::Cells("c", "newer", 7)}}}}),
            0);
  GetRequest request = TableClient::GetOf(middle.fid(), {"h"});
  RowConstraint& constraint = *request.mutable_keys(0)->mutable_constraint();
  constraint.add_qualifiers()->set_family(1);
  GetResponse reply;
  std::vector<TableClient::Families> rows;
  ASSERT_EQ(client.Get(MasterOf(middle), request, reply, rows), 0);
  EXPECT_THAT(rows[0], ElementsAre(Pair(1, TableClient::Cells("c", "newer", 7))));
  constraint.set_maxversions(2);
  constraint.set_mintimestamp(6);
  ASSERT_EQ(client.Get(MasterOf(middle), request, reply, rows), 0);
  EXPECT_THAT(rows[0], ElementsAre(Pair(1, TableClient::Cells("c", "newer", 7))));
  constraint.clear_mintimestamp();
  ASSERT_EQ(client.Get(MasterOf(middle), request, reply, rows), 0);
  std::string both = TableClient::Cells("c", "newer", 7);
  both[4] = '\x10';  // No longer the last value of the column.
  both += TableClient::Cells("c", "one", 5).substr(4);
  EXPECT_THAT(rows[0], ElementsAre(Pair(1, both)));
  constraint.mutable_qualifiers(0)->add_qualifiers("other");
  ASSERT_EQ(client.Get(MasterOf(middle), request, reply, rows), 0);
  EXPECT_TRUE(rows[0].empty());
}

TEST_F(Tables, APutIsCheckedRowByRowAndRefusedWhole) {
  const TabletRecord& first = tablets[0];
  const auto damaged = [](void (*damage)(PutRequest&, std::string&)) { return damage; };
  const struct {
    const char* name;
    void (*damage)(PutRequest&, std::string&);
    int status;
  } kCases[] = {
      {"a checksum that does not match",
       damaged([](PutRequest& r, std::string&) { r.mutable_compressedrows(1)->set_crc(1); }),
       EBADMSG},
      {"a payload longer than the data", damaged([](PutRequest& r, std::string& d) {
         r.mutable_compressedrows(1)->set_payloadlength(d.size());
       }),
       EINVAL},
      {"a key without bytes", damaged([](PutRequest& r, std::string&) {
         r.mutable_compressedrows(0)->set_compressedkeylength(0);
       }),
       EINVAL},
      {"families that do not fill the payload", damaged([](PutRequest& r, std::string&) {
         auto* family = r.mutable_compressedrows(0)->mutable_families(0);
         family->set_length(family->length() - 1);
       }),
       EINVAL},
      {"a family that the table lacks", damaged([](PutRequest& r, std::string&) {
         r.mutable_compressedrows(0)->mutable_families(0)->set_id(9);
       }),
       EINVAL},
      {"data after the last row", damaged([](PutRequest&, std::string& d) { d += "x"; }), EINVAL},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string data;
    PutRequest request = TableClient::PutOf(first.fid(), {RowOf("a"), RowOf("b")}, data);
    c.damage(request, data);
    PutResponse reply;
    EXPECT_EQ(client.Put(MasterOf(first), request, data, reply), c.status);
    EXPECT_FALSE(cluster.Row(table(), "a").has_value());
  }

  // Cells that the format does not allow, with a checksum that matches them.
  std::string data;
  PutRequest request = TableClient::PutOf(first.fid(), {{"a", {{1, "\x84\x01"}}}}, data);
  PutResponse reply;
  EXPECT_EQ(client.Put(MasterOf(first), request, data, reply), EINVAL);

  // Only the master takes updates, and only the servers of the container answer at all.
  EXPECT_EQ(client.Put(ReplicaOf(first), first.fid(), {RowOf("a")}), ESRCH);
  const std::vector<std::string> servers = cluster.ServersOf(first.fid().cid());
  cluster.Place(first.fid().cid(), {servers[0]});
  EXPECT_EQ(client.Put(servers[1], first.fid(), {RowOf("a")}), ENODEV);
  EXPECT_EQ(client.Put(servers[0], first.fid(), {RowOf("a")}), 0);
  EXPECT_TRUE(cluster.Row(table(), "a").has_value());

  // Rows come in key order, bytes compared without sign; a key may come twice.
  data.clear();
  request = TableClient::PutOf(first.fid(), {RowOf("c"), RowOf("b")}, data);
  EXPECT_EQ(client.Put(servers[0], request, data, reply), EINVAL);
  EXPECT_EQ(client.Put(servers[0], first.fid(), {RowOf("\xff"), RowOf("b")}), EINVAL);
  EXPECT_FALSE(cluster.Row(table(), "b").has_value());
  EXPECT_EQ(client.Put(servers[0], first.fid(), {RowOf("b"), RowOf("b"), RowOf("b\xff")}), 0);
  EXPECT_TRUE(cluster.Row(table(), "b\xff").has_value());
}

// The cells a server keeps, against a model of columns whose versions map to values, under
// seeded random puts and deletes.
TEST_F(Tables, StoredCellsAgreeWithAModelOfVersions) {
  using Versions = std::map<int64_t, std::string, std::greater<>>;  // Newest first.
  using Model = std::map<std::string, std::map<std::string, Versions>>;
  const uint64_t seed = std::random_device()();
  SCOPED_TRACE(seed);
  std::mt19937_64 random(seed);
  const auto time = [](int64_t t) { return std::string(reinterpret_cast<const char*>(&t), 8); };
  const auto value = [&](uint8_t header, int64_t t, const std::string& bytes) {
    return std::string(1, static_cast<char>(header)) + time(t) +
           ((header & 0x7f) == 0x10 ? std::string(1, static_cast<char>(bytes.size())) + bytes : "");
  };
  const auto column = [](const std::string& name) {
    return std::string(1, static_cast<char>(name.size())) + std::string(1, '\0') + name;
  };
  const TabletRecord& first = tablets[0];
  const std::string node = MasterOf(first);
  Model model;
  for (int round = 0; round < 300; ++round) {
    const std::string key(1, static_cast<char>('a' + random() % 4));
    // A name with a 00 byte is stored escaped in its records' keys.
    const std::string names[] = {"x", "y", std::string("z\0z", 3)};
    const std::string& name = names[random() % std::size(names)];
    const int64_t t = 1 + static_cast<int64_t>(random() % 6);
    std::string cells;
    switch (random() % 6) {
      case 0:  // The whole row's family, up to t.
        cells = value(0x81, t, "");
        for (auto& [_, versions] : model[key])
          std::erase_if(versions, [&](auto& v) { return v.first <= t; });
        break;
      case 1:  // A column, up to t.
        cells = "\x84" + column(name) + value(0x81, t, "");
        std::erase_if(model[key][name], [&](auto& v) { return v.first <= t; });
        break;
      case 2:  // One version of a column.
        cells = "\x84" + column(name) + value(0x94, t, "");
        model[key][name].erase(t);
        break;
      default: {
        const std::string written = std::to_string(round);
        cells = "\x84" + column(name) + value(0x90, t, written);
        model[key][name][t] = written;
      }
    }
    ASSERT_EQ(client.Put(node, first.fid(), {{key, {{1, cells}}}}), 0);

    // Read a key back: its columns by name (all, or only `only`), each with at most three
    // versions, newest first; and one of them, with at most one version in [2, 5).
    const std::string read(1, static_cast<char>('a' + random() % 4));
    const std::string& only = names[random() % std::size(names)];
    const auto expected = [&](bool one, int64_t from, int64_t below, int most) {
      std::string cells = "\x84";
      for (const auto& [name, versions] : model[read]) {
        if (one && name != only) continue;
        std::vector<std::pair<int64_t, std::string>> kept;
        for (const auto& [t, written] : versions) {
          if (t >= from && t < below && static_cast<int>(kept.size()) < most) {
            kept.emplace_back(t, written);
          }
        }
        if (kept.empty()) continue;
        cells += column(name);
        for (size_t i = 0; i < kept.size(); ++i) {
          cells += value(i + 1 == kept.size() ? 0x90 : 0x10, kept[i].first, kept[i].second);
        }
      }
      return cells == "\x84" ? TableClient::Families() : TableClient::Families{{1, cells}};
    };
    GetRequest request = TableClient::GetOf(first.fid(), {read});
    request.mutable_keys(0)->mutable_constraint()->set_maxversions(3);
    GetResponse reply;
    std::vector<TableClient::Families> rows;
    ASSERT_EQ(client.Get(ReplicaOf(first), request, reply, rows), 0);
    EXPECT_EQ(rows[0], expected(false, INT64_MIN, INT64_MAX, 3)) << read;

    // A scan reads the row's records where they lie, and says the same.
    const struct {
      bool one;
      int64_t from, below;
      int most;
    } kScans[] = {{false, INT64_MIN, INT64_MAX, 3}, {true, 2, 5, 1}};
    for (const auto& c : kScans) {
      ScanRequest scan;
      *scan.mutable_tablet() = first.fid();
      scan.set_startkey(read);
      scan.set_endkey(read + '\0');
      RowConstraint& constraint = *scan.mutable_constraint();
      constraint.set_maxversions(c.most);
      if (c.one) {
        constraint.set_mintimestamp(c.from);
        constraint.set_maxtimestamp(c.below);
        Qualifier& columns = *constraint.add_qualifiers();
        columns.set_family(1);
        columns.add_qualifiers(only);
      }
      ScanResponse scanned;
      std::vector<std::pair<std::string, TableClient::Families>> found;
      ASSERT_EQ(client.Scan(ReplicaOf(first), scan, scanned, found), 0);
      // A row that has versions comes back, even with none that the scan asks for.
      const bool stored =
          std::ranges::any_of(model[read], [](const auto& named) { return !named.second.empty(); });
      if (stored) {
        EXPECT_THAT(found, ElementsAre(Pair(read, expected(c.one, c.from, c.below, c.most))))
            << read << " " << c.one;
      } else {
        EXPECT_TRUE(found.empty()) << read;
      }
    }
  }
}

// Whatever a client sends, the server answers it and goes on serving.
TEST_F(Tables, DamagedPutsAreRefusedAndNeverStopTheServer) {
  const uint64_t seed = std::random_device()();
  SCOPED_TRACE(seed);
  std::mt19937_64 random(seed);
  const TabletRecord& first = tablets[0];
  const std::string node = MasterOf(first);
  std::string data;
  const PutRequest valid = TableClient::PutOf(
      first.fid(), {RowOf("a"), {"b", {{1, TableClient::Cells("c", "v", 1)}, {2, "\x84"}}}}, data);
  for (int round = 0; round < 300; ++round) {
    PutRequest request = valid;
    std::string bytes = data;
    CompressedRow& row = *request.mutable_compressedrows(random() % 2);
    switch (random() % 4) {
      case 0:
        bytes[random() % bytes.size()] ^= static_cast<char>(1 + random() % 255);
        break;
      case 1:
        row.set_payloadlength(random() % 64);
        break;
      case 2:
        row.set_compressedkeylength(random() % 64);
        break;
      default:
        row.mutable_families(0)->set_length(random() % 64);
    }
    // With a checksum that matches, so that the lengths and cells are what is tried.
    if (random() % 2 && row.payloadlength() <= bytes.size()) {
      const size_t start =
          &row == &request.compressedrows(0) ? 0 : valid.compressedrows(0).payloadlength();
      row.set_crc(
          TableClient::Checksum(std::string_view(bytes).substr(start, row.payloadlength())));
    }
    PutResponse reply;
    const int status = client.Put(node, request, bytes, reply);
    EXPECT_THAT(status, testing::AnyOf(0, EINVAL, EBADMSG));
  }
  for (const MiniCluster::Node& server : cluster.Nodes()) EXPECT_NE(server.pid, 0) << server.name;
  EXPECT_EQ(client.Put(node, first.fid(), {RowOf("a", "last")}), 0);
}

TEST_F(Tables, SplitsAndMergesMoveRowsAndChangeTheMap) {
  const TabletRecord middle = tablets[1];
  ASSERT_EQ(client.Put(MasterOf(middle), middle.fid(), {RowOf("h"), RowOf("m")}), 0);
  const TabletRecord upper = cluster.Split(middle.fid(), "k");
  EXPECT_EQ(upper.startkey(), "k");
  EXPECT_EQ(upper.endkey(), "p");

  TableClient::Families families;
  EXPECT_EQ(client.GetRow(MasterOf(middle), middle.fid(), "m", families), ERANGE);
  EXPECT_EQ(client.Put(MasterOf(middle), middle.fid(), {RowOf("n")}), 0);  // Row refused alone.
  EXPECT_EQ(client.GetRow(MasterOf(upper), upper.fid(), "m", families), 0);
  EXPECT_EQ(families, RowOf("m").families);
  TabletLookupResponse reply;
  ASSERT_EQ(Lookup("m", 0, reply), 0);
  EXPECT_EQ(reply.desc(0).fid().cinum(), upper.fid().cinum());
  EXPECT_EQ(reply.version(), 2u);
  EXPECT_EQ(reply.numtotaltablets(), 4u);

  cluster.Merge(tablets[0].fid());
  EXPECT_EQ(client.GetRow(MasterOf(middle), middle.fid(), "h", families), ESTALE);
  EXPECT_EQ(client.GetRow(MasterOf(tablets[0]), tablets[0].fid(), "h", families), 0);
  EXPECT_EQ(families, RowOf("h").families);
  ASSERT_EQ(Lookup("h", 9, reply), 0);
  ASSERT_EQ(reply.desc_size(), 3);
  EXPECT_EQ(reply.desc(0).endkey(), "k");
  EXPECT_EQ(reply.version(), 3u);
}

TEST_F(Tables, ScriptedRowsAreAnsweredWithEnodevAndNotStored) {
  const TabletRecord& middle = tablets[1];
  cluster.EditTablet(middle.fid(), [](auto& tablet) { tablet.add_enodevkeys("h"); });
  PutResponse put;
  ASSERT_EQ(client.Put(MasterOf(middle), middle.fid(), {RowOf("h"), RowOf("i")}, &put), 0);
  EXPECT_THAT(put.row_status(), ElementsAre(ENODEV, 0));
  EXPECT_FALSE(cluster.Row(table(), "h").has_value());

  // A scripted put status lasts for as many puts of the row as it says, or for ever.
  cluster.EditTablet(middle.fid(), [](auto& tablet) {
    auto* busy = tablet.add_rowrefusals();
    busy->set_key("j");
    busy->set_status(EAGAIN);
    busy->set_times(2);
    auto* gone = tablet.add_rowrefusals();
    gone->set_key("k");
    gone->set_status(ENODEV);
  });
  for (const int busy : {EAGAIN, EAGAIN, 0, 0}) {
    ASSERT_EQ(client.Put(MasterOf(middle), middle.fid(), {RowOf("j"), RowOf("k")}, &put), 0);
    EXPECT_THAT(put.row_status(), ElementsAre(busy, ENODEV));
    EXPECT_EQ(cluster.Row(table(), "j").has_value(), busy == 0);
  }
  EXPECT_FALSE(cluster.Row(table(), "k").has_value());
  GetResponse reply;
  std::vector<TableClient::Families> rows;
  ASSERT_EQ(client.Get(MasterOf(middle), TableClient::GetOf(middle.fid(), {"h", "i"}), reply, rows),
            0);
  EXPECT_EQ(reply.rows(0).row_status(), ENODEV);
  EXPECT_EQ(rows[1], RowOf("i").families);
}

TEST_F(Tables, ScansPageThroughATabletAndSayWhereToGoOn) {
  const TabletRecord& first = tablets[0];
  ASSERT_EQ(
      client.Put(MasterOf(first), first.fid(), {RowOf("a"), RowOf("b"), RowOf("c"), RowOf("d")}),
      0);
  const auto keys = [](const auto& rows) {
    std::vector<std::string> keys;
    for (const auto& [key, families] : rows) keys.push_back(key);
    return keys;
  };
  const struct {
    std::string start, end;
    int64_t most;
    std::vector<std::string> keys;
    std::optional<std::string> next;
  } kCases[] = {
      {"", "", 2, {"a", "b"}, "c"},
      {"c", "", 0, {"c", "d"}, "g"},
      {"", "c", 0, {"a", "b"}, std::nullopt},
      {"b", "zz", 0, {"b", "c", "d"}, "g"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.start + "-" + c.end);
    ScanRequest request;
    *request.mutable_tablet() = first.fid();
    request.set_startkey(c.start);
    request.set_endkey(c.end);
    if (c.most) request.set_maxrows(c.most);
    ScanResponse reply;
    std::vector<std::pair<std::string, TableClient::Families>> rows;
    ASSERT_EQ(client.Scan(ReplicaOf(first), request, reply, rows), 0);
    EXPECT_EQ(keys(rows), c.keys);
    EXPECT_EQ(rows[0].second, RowOf("a").families);
    EXPECT_EQ(reply.has_nextkey(), c.next.has_value());
    EXPECT_EQ(reply.nextkey(), c.next.value_or(""));
  }

  ScanRequest request;
  *request.mutable_tablet() = first.fid();
  request.set_startkey("h");
  ScanResponse reply;
  std::vector<std::pair<std::string, TableClient::Families>> rows;
  EXPECT_EQ(client.Scan(MasterOf(first), request, reply, rows), ERANGE);
  // The last tablet ends the table: there is nowhere to go on.
  *request.mutable_tablet() = tablets[2].fid();
  request.set_startkey("p");
  ASSERT_EQ(client.Scan(MasterOf(tablets[2]), request, reply, rows), 0);
  EXPECT_TRUE(rows.empty());
  EXPECT_FALSE(reply.has_nextkey());
}

TEST_F(Tables, AGetAcrossTabletsAnswersEachTabletOnItsOwn) {
  ASSERT_EQ(client.Put(MasterOf(tablets[0]), tablets[0].fid(), {RowOf("a", "first")}), 0);
  ASSERT_EQ(client.Put(MasterOf(tablets[1]), tablets[1].fid(), {RowOf("h", "second")}), 0);
  const std::string other = "fsrv3";
  cluster.Place(tablets[2].fid().cid(), {"fsrv1"});

  MultiTabletGetRequest request;
  *request.add_requests() = TableClient::GetOf(tablets[0].fid(), {"a"});
  *request.add_requests() = TableClient::GetOf(tablets[2].fid(), {"q"});
  *request.add_requests() = TableClient::GetOf(tablets[1].fid(), {"zz", "h"});
  std::string data(1 << 16, '\0');
  iovec buffer = {data.data(), data.size()};
  MultiTabletGetResponse reply;
  ASSERT_EQ(
      client.plain.Call(other, MultiTabletGetProc, request, reply, {.replyData = {&buffer, 1}}), 0);
  ASSERT_EQ(reply.responses_size(), 3);
  EXPECT_EQ(reply.responses(0).status(), 0);
  EXPECT_EQ(reply.responses(1).status(), ENODEV);
  EXPECT_EQ(reply.responses(2).status(), 0);
  EXPECT_EQ(reply.responses(2).rows(0).row_status(), ERANGE);

  // Offsets count from each answer's own part of the data.
  const std::string first = TableClient::Cells("c", "first", 5);
  const std::string second = TableClient::Cells("c", "second", 5);
  const GetResponse_Row& h = reply.responses(2).rows(1);
  EXPECT_EQ(reply.responses(0).rows(0).offset(), 0u);
  EXPECT_EQ(h.offset(), 0u);
  EXPECT_EQ(data.substr(0, first.size()), first);
  EXPECT_EQ(data.substr(first.size(), second.size()), second);
  EXPECT_EQ(h.values(0).length(), second.size());
}

// A node reads a scan's next page as soon as it has sent this one; the page it then serves must be
// what the store holds when it is asked for, after writes by this node or another, and what the
// request asks for, with more or fewer rows or bytes than the page read.
// Without an observer, which would have every call served by a worker.
TEST(UnobservedTables, APageReadAheadGivesWayToWritesAndOtherRequests) {
  MiniCluster cluster({.observe = false});
  TableClient client{cluster};
  const TabletRecord first = cluster.CreateTable("/t", {.families = {{1, "f"}}})[0];
  const std::string master = cluster.MasterOf(first.fid().cid());
  const std::string replica = cluster.ServersOf(first.fid().cid()).back();
  const auto rowOf = [](const std::string& key, const std::string& value) {
    return TableClient::Row{key, {{1, TableClient::Cells("c", value, 5)}}};
  };
  std::map<std::string, std::string> model = {
      {"a", "v"}, {"b", "v"}, {"c", "v"}, {"d", "v"}, {"e", "v"}};
  for (const auto& [key, value] : model) {
    ASSERT_EQ(client.Put(master, first.fid(), {rowOf(key, value)}), 0);
  }
  const struct {
    std::string name;
    std::map<std::string, std::string> written;  // Between the pages, by the tablet's master.
    int64_t secondPage;                          // Rows asked of the second page.
    // Bytes asked of each page: a page stops after the row that reaches them; 0 sets no limit.
    uint32_t firstBytes = 0, secondBytes = 0;
  } kCases[] = {
      {"nothing between", {}, 2},
      {"a row of the next page rewritten", {{"c", "new"}}, 2},
      {"a row put into the next page", {{"cc", "w"}}, 2},
      {"the next page asked for with more rows", {}, 3},
      {"the next page asked for with fewer rows", {}, 1},
      {"the next page asked for with more bytes", {}, 3, 1, 1 << 20},
      {"more bytes after a row rewritten", {{"d", "newer"}}, 3, 1, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScanRequest request;
    *request.mutable_tablet() = first.fid();
    request.set_maxrows(2);
    request.set_bufsz(c.firstBytes);
    ScanResponse reply;
    std::vector<std::pair<std::string, TableClient::Families>> rows;
    ASSERT_EQ(client.Scan(replica, request, reply, rows), 0);
    // Two rows a page, or one where a row reaches the page's bytes.
    const std::string from = c.firstBytes == 0 ? "c" : "b";
    ASSERT_EQ(reply.nextkey(), from);
    for (const auto& [key, value] : c.written) {
      ASSERT_EQ(client.Put(master, first.fid(), {rowOf(key, value)}), 0);
      model[key] = value;
    }
    request.set_startkey(reply.nextkey());
    request.set_maxrows(c.secondPage);
    request.set_bufsz(c.secondBytes);
    ASSERT_EQ(client.Scan(replica, request, reply, rows), 0);
    std::vector<std::pair<std::string, TableClient::Families>> expected;
    for (auto at = model.find(from); std::ssize(expected) < c.secondPage; ++at) {
      expected.emplace_back(at->first, rowOf(at->first, at->second).families);
    }
    EXPECT_EQ(rows, expected);
    // The page ends at its limit and says where the scan goes on.
    const auto next = std::next(model.find(expected.back().first));
    ASSERT_NE(next, model.end());
    EXPECT_EQ(reply.nextkey(), next->first);
    EXPECT_EQ(reply.numrowsprocessed(), static_cast<uint64_t>(c.secondPage));
  }
}

// A page read ahead is bound by the tablet it was read for: after a split between the pages, the
// next one ends where the tablet now ends, and the rows beyond come from the new tablet alone.
TEST(UnobservedTables, APageReadAheadEndsAtATabletSplitBetweenThePages) {
  MiniCluster cluster({.observe = false});
  TableClient client{cluster};
  const TabletRecord first = cluster.CreateTable("/t", {.families = {{1, "f"}}})[0];
  const std::string master = cluster.MasterOf(first.fid().cid());
  const std::string replica = cluster.ServersOf(first.fid().cid()).back();
  for (const std::string key : {"a", "b", "c", "d", "e"}) {
    ASSERT_EQ(client.Put(master, first.fid(), {{key, {{1, TableClient::Cells("c", "v", 5)}}}}), 0);
  }
  const auto keys = [](const std::vector<std::pair<std::string, TableClient::Families>>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.first);
    return out;
  };
  ScanRequest request;
  *request.mutable_tablet() = first.fid();
  request.set_maxrows(2);
  ScanResponse reply;
  std::vector<std::pair<std::string, TableClient::Families>> rows;
  ASSERT_EQ(client.Scan(replica, request, reply, rows), 0);
  ASSERT_EQ(reply.nextkey(), "c");

  const TabletRecord upper = cluster.Split(first.fid(), "d");
  request.set_startkey(reply.nextkey());
  ASSERT_EQ(client.Scan(replica, request, reply, rows), 0);
  EXPECT_EQ(keys(rows), std::vector<std::string>{"c"});
  EXPECT_EQ(reply.nextkey(), "d");

  *request.mutable_tablet() = upper.fid();
  request.set_startkey("d");
  ASSERT_EQ(client.Scan(cluster.ServersOf(upper.fid().cid()).back(), request, reply, rows), 0);
  EXPECT_EQ(keys(rows), (std::vector<std::string>{"d", "e"}));
  EXPECT_FALSE(reply.has_nextkey());
}

// Puts that one connection sends without waiting for their answers take effect in the order they
// came, each answered for itself, and an update of another kind sent behind them lands after them,
// however a node shares the work of serving them among its threads. A put is refused whole for a
// row that does not match its checksum, after rows that do, and for its tablet before its rows.
TEST(UnobservedTables, ThePutsOfAConnectionTakeEffectInTheOrderTheyCame) {
  MiniCluster cluster({.observe = false});
  TableClient client{cluster};
  const TabletRecord first = cluster.CreateTable("/t", {.families = {{1, "f"}}})[0];
  const std::string master = cluster.MasterOf(first.fid().cid());
  const std::string replica = cluster.ServersOf(first.fid().cid()).back();
  const auto rowOf = [](const std::string& key, const std::string& value) {
    return TableClient::Row{key, {{1, TableClient::Cells("c", value, 5)}}};
  };
  constexpr int kPuts = 64;
  constexpr int kDamaged = 21;  // Its second row's checksum does not match.
  struct Sent {
    PutRequest request;
    std::string data;
    iovec buffer;
    PutResponse reply;
    int err = -1;
  };
  std::vector<Sent> sent(kPuts);
  std::latch answered(kPuts + 1);
  struct Answer {
    int* err;
    std::latch* answered;
  };
  std::vector<Answer> answers(kPuts + 1);
  CallbackFunc* const done = [](void* arg, int err) {
    auto& answer = *static_cast<Answer*>(arg);
    *answer.err = err;
    answer.answered->count_down();
  };
  for (int i = 0; i < kPuts; ++i) {
    Sent& put = sent[i];
    // Every put rewrites "k" at the same version: the last one stored holds it.
    put.request = TableClient::PutOf(
        first.fid(), {rowOf("k", std::to_string(i)), rowOf("r" + std::to_string(i), "v")},
        put.data);
    if (i == kDamaged) put.request.mutable_compressedrows(1)->set_crc(1);
    put.buffer = {put.data.data(), put.data.size()};
    answers[i] = {&put.err, &answered};
    client.plain.Send(
        master, PutProc, put.request, put.reply,
        {.requestData = {&put.buffer, 1}, .asyncCB = done, .asyncCBarg = &answers[i]});
  }
  // The same column again, by an update that is not a put, sent behind them.
  std::string updateData;
  const PutRequest rows = TableClient::PutOf(first.fid(), {rowOf("k", "u")}, updateData);
  UpdateAndGetRequest update;
  *update.mutable_tablet() = first.fid();
  *update.add_rows()->add_mutations() = rows.compressedrows(0);
  iovec updateBuffer = {updateData.data(), updateData.size()};
  UpdateAndGetResponse updated;
  int updateErr = -1;
  answers[kPuts] = {&updateErr, &answered};
  client.plain.Send(
      master, UpdateAndGetProc, update, updated,
      {.requestData = {&updateBuffer, 1}, .asyncCB = done, .asyncCBarg = &answers[kPuts]});
  answered.wait();

  ASSERT_EQ(updateErr, 0);
  EXPECT_EQ(updated.status(), 0);
  TableClient::Families families;
  ASSERT_EQ(client.GetRow(master, first.fid(), "k", families), 0);
  EXPECT_EQ(families, rowOf("k", "u").families);
  uint64_t last = 0;
  for (int i = 0; i < kPuts; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(sent[i].err, 0);
    EXPECT_EQ(sent[i].reply.status(), i == kDamaged ? EBADMSG : 0);
    EXPECT_EQ(cluster.Row(first.table(), "r" + std::to_string(i)).has_value(), i != kDamaged);
    if (i == kDamaged) continue;
    EXPECT_GT(sent[i].reply.putts(), last);
    last = sent[i].reply.putts();
  }

  std::string data;
  PutRequest request = TableClient::PutOf(first.fid(), {rowOf("a", "v")}, data);
  request.mutable_compressedrows(0)->set_crc(1);
  PutResponse reply;
  EXPECT_EQ(client.Put(replica, request, data, reply), ESRCH);
}

// Gets sent on one connection without waiting, to be served side by side.
class GetsInFlight {
 public:
  GetsInFlight(TableClient& client, std::string node, FidMsg tablet)
      : client_(client), node_(std::move(node)), tablet_(std::move(tablet)) {}

  // Sends a get of `key`; Wait answers them all.
  void Send(const std::string& key) {
    auto made = std::make_unique<Get>();
    Get& get = *made;
    {
      // Earlier gets' answers may be coming meanwhile.
      std::lock_guard lock(mutex_);
      gets_.push_back(std::move(made));
    }
    get.owner = this;
    get.request = TableClient::GetOf(tablet_, {key});
    get.data.assign(1024, '\0');
    get.buffer = {get.data.data(), get.data.size()};
    client_.plain.Send(node_, GetProc, get.request, get.reply,
                       {.replyData = {&get.buffer, 1}, .asyncCB = Answered, .asyncCBarg = &get});
  }

  // The value of column "c" of each row asked for, in the order sent; "none" for a row that is
  // not there, or what went wrong with the get. Waits until each get has been answered, and then
  // `linger` longer for an answer too many.
  std::vector<std::string> Wait(std::chrono::milliseconds linger = {}) {
    std::unique_lock lock(mutex_);
    const bool all = answeredOnce_.wait_for(lock, std::chrono::seconds(30),
                                            [this] { return answers_ == gets_.size(); });
    lock.unlock();
    std::this_thread::sleep_for(linger);
    lock.lock();
    std::vector<std::string> values;
    if (!all || answers_ != gets_.size()) values.push_back("answers: " + std::to_string(answers_));
    for (const std::unique_ptr<Get>& get : gets_) values.push_back(ValueOf(*get));
    gets_.clear();
    answers_ = 0;
    return values;
  }

 private:
  struct Get {
    GetsInFlight* owner = nullptr;
    GetRequest request;
    GetResponse reply;
    std::string data;
    iovec buffer;
    int err = -1;
    int answers = 0;
  };

  static void Answered(void* arg, int err) {
    Get& get = *static_cast<Get*>(arg);
    std::lock_guard lock(get.owner->mutex_);
    get.err = err;
    ++get.answers;
    if (++get.owner->answers_ == get.owner->gets_.size()) get.owner->answeredOnce_.notify_one();
  }

  static std::string ValueOf(const Get& get) {
    if (get.answers != 1) return "answered " + std::to_string(get.answers) + " times";
    if (get.err != 0 || get.reply.status() != 0 || get.reply.rows_size() != 1) {
      return "error " + std::to_string(get.err) + "/" + std::to_string(get.reply.status());
    }
    const GetResponse_Row& row = get.reply.rows(0);
    if (row.row_status() != 0) return "row error " + std::to_string(row.row_status());
    if (row.values_size() == 0) return "none";
    if (row.values_size() != 1 || row.values(0).id() != 1) return "not one family";
    static const std::map<std::string, std::string> kPut = [] {
      std::map<std::string, std::string> put;
      for (const std::string_view prefix : {"v", "w"}) {
        for (int i = 0; i < 1000; ++i) {
          const std::string value = std::string(prefix) + std::to_string(i);
          put.emplace(TableClient::Cells("c", value, 5), value);
        }
      }
      return put;
    }();
    const auto found = kPut.find(get.data.substr(row.offset(), row.values(0).length()));
    return found == kPut.end() ? "cells not put" : found->second;
  }

  TableClient& client_;
  const std::string node_;
  const FidMsg tablet_;
  std::mutex mutex_;
  std::condition_variable answeredOnce_;
  size_t answers_ = 0;
  std::vector<std::unique_ptr<Get>> gets_;
};

// A node serves the gets of one connection side by side and answers them in any order: each is
// answered once, with its own row, whether the row is there or not.
TEST(UnobservedTables, GetsInFlightOnOneConnectionAreEachAnsweredWithTheirOwnRow) {
  MiniCluster cluster({.observe = false});
  TableClient client{cluster};
  const TabletRecord tablet = cluster.CreateTable("/t", {.families = {{1, "f"}}})[0];
  const std::string replica = cluster.ServersOf(tablet.fid().cid()).back();
  const auto keyOf = [](int i) { return "r" + std::to_string(1000 + i); };
  constexpr int kRows = 100;
  std::vector<TableClient::Row> rows;
  for (int i = 0; i < kRows; ++i) {
    rows.push_back({keyOf(i), {{1, TableClient::Cells("c", "v" + std::to_string(i), 5)}}});
  }
  ASSERT_EQ(client.Put(cluster.MasterOf(tablet.fid().cid()), tablet.fid(), rows), 0);

  GetsInFlight gets(client, replica, tablet.fid());
  std::vector<std::string> expected;
  std::mt19937 random(7);
  for (int sent = 0; sent < 2000; ++sent) {
    const int i = static_cast<int>(random() % (kRows + kRows / 4));  // A quarter not there.
    gets.Send(keyOf(i));
    expected.push_back(i < kRows ? "v" + std::to_string(i) : "none");
  }
  EXPECT_EQ(gets.Wait(std::chrono::milliseconds(50)), expected);
}

// Gets that a node serves together, some of them refused by the tablet they name, are each
// answered for themselves: a refusal ends its own get, and the others still read their rows. Puts
// of many rows to another table keep the node's RPC thread busy meanwhile, so that the gets pile
// up and its readers take many of them at a time.
TEST(UnobservedTables, RefusedGetsAmongGetsInFlightEndOnlyThemselves) {
  MiniCluster cluster({.observe = false});
  TableClient client{cluster};
  const TabletRecord tablet = cluster.CreateTable("/t", {.families = {{1, "f"}}})[0];
  const TabletRecord other = cluster.CreateTable("/u", {.families = {{1, "f"}}})[0];
  const std::string master = cluster.MasterOf(tablet.fid().cid());
  ASSERT_EQ(master, cluster.MasterOf(other.fid().cid()));
  const auto keyOf = [](int i) { return "r" + std::to_string(100 + i); };
  constexpr int kRows = 50;
  std::vector<TableClient::Row> rows;
  for (int i = 0; i < kRows; ++i) {
    rows.push_back({keyOf(i), {{1, TableClient::Cells("c", "v" + std::to_string(i), 5)}}});
  }
  ASSERT_EQ(client.Put(master, tablet.fid(), rows), 0);

  std::atomic<bool> sending = true;
  std::thread putter([&] {
    TableClient putting{cluster};
    std::vector<TableClient::Row> many;
    for (int i = 0; i < 2000; ++i) {
      many.push_back({"p" + std::to_string(10000 + i), {{1, TableClient::Cells("c", "x", 5)}}});
    }
    while (sending) EXPECT_EQ(putting.Put(master, other.fid(), many), 0);
  });
  FidMsg missing = tablet.fid();
  missing.set_cinum(missing.cinum() + 1000);
  GetsInFlight gets(client, master, tablet.fid());
  GetsInFlight refused(client, master, missing);
  std::vector<std::string> expected;
  std::mt19937 random(11);
  int refusals = 0;
  for (int sent = 0; sent < 2000; ++sent) {
    const int i = static_cast<int>(random() % kRows);
    if (random() % 3 == 0) {
      refused.Send(keyOf(i));
      ++refusals;
    } else {
      gets.Send(keyOf(i));
      expected.push_back("v" + std::to_string(i));
    }
  }
  EXPECT_EQ(gets.Wait(std::chrono::milliseconds(50)), expected);
  sending = false;
  putter.join();
  EXPECT_EQ(refused.Wait(),
            std::vector<std::string>(refusals, "error 0/" + std::to_string(ESTALE)));
}

// A get sent after a put's reply has come sees the put, however many gets of the same connection
// are still being served; those sent before it came see the row before or after the put, whole.
TEST(UnobservedTables, AGetSentAfterAPutsReplySeesThePut) {
  MiniCluster cluster({.observe = false});
  TableClient client{cluster};
  const TabletRecord tablet = cluster.CreateTable("/t", {.families = {{1, "f"}}})[0];
  const std::string master = cluster.MasterOf(tablet.fid().cid());
  const auto rowOf = [](int i) {
    return TableClient::Row{"k", {{1, TableClient::Cells("c", "w" + std::to_string(i), 5)}}};
  };
  ASSERT_EQ(client.Put(master, tablet.fid(), {rowOf(0)}), 0);
  GetsInFlight gets(client, master, tablet.fid());
  for (int i = 1; i < 300; ++i) {
    SCOPED_TRACE(i);
    // Some before the put, on their way or being served while it is stored.
    constexpr int kBefore = 16;
    for (int j = 0; j < kBefore; ++j) gets.Send("k");
    std::string data;
    const PutRequest put = TableClient::PutOf(tablet.fid(), {rowOf(i)}, data);
    PutResponse reply;
    ASSERT_EQ(client.Put(master, put, data, reply), 0);
    gets.Send("k");
    const std::vector<std::string> values = gets.Wait();
    ASSERT_EQ(values.size(), kBefore + 1u);
    for (int j = 0; j < kBefore; ++j) {
      EXPECT_THAT(values[j], testing::AnyOf("w" + std::to_string(i - 1), "w" + std::to_string(i)));
    }
    EXPECT_EQ(values.back(), "w" + std::to_string(i));
  }
}

// Pages of a scan, which the node serves where they come and reads ahead, and gets that its
// readers serve meanwhile on the same connection: every page holds its own rows and every get its
// own value, as the replies of both kinds are made, sent and used again.
TEST(UnobservedTables, ScanPagesAmongGetsInFlightHoldTheirOwnRows) {
  MiniCluster cluster({.observe = false});
  TableClient client{cluster};
  const TabletRecord tablet = cluster.CreateTable("/t", {.families = {{1, "f"}}})[0];
  const std::string replica = cluster.ServersOf(tablet.fid().cid()).back();
  const auto keyOf = [](int i) { return "r" + std::to_string(1000 + i); };
  const auto familiesOf = [](int i) {
    return TableClient::Families{{1, TableClient::Cells("c", "v" + std::to_string(i), 5)}};
  };
  constexpr int kRows = 200;
  std::vector<TableClient::Row> rows;
  for (int i = 0; i < kRows; ++i) rows.push_back({keyOf(i), familiesOf(i)});
  ASSERT_EQ(client.Put(cluster.MasterOf(tablet.fid().cid()), tablet.fid(), rows), 0);

  GetsInFlight gets(client, replica, tablet.fid());
  std::mt19937 random(5);
  ScanRequest request;
  *request.mutable_tablet() = tablet.fid();
  constexpr int kPage = 7;
  request.set_maxrows(kPage);
  for (int first = 0; first < kRows; first += kPage) {
    SCOPED_TRACE(first);
    std::vector<std::string> expected;
    for (int j = 0; j < 40; ++j) {
      const int i = static_cast<int>(random() % kRows);
      gets.Send(keyOf(i));
      expected.push_back("v" + std::to_string(i));
    }
    ScanResponse reply;
    std::vector<std::pair<std::string, TableClient::Families>> page;
    ASSERT_EQ(client.Scan(replica, request, reply, page), 0);
    std::vector<std::pair<std::string, TableClient::Families>> want;
    for (int i = first; i < std::min(first + kPage, kRows); ++i) {
      want.emplace_back(keyOf(i), familiesOf(i));
    }
    EXPECT_EQ(page, want);
    EXPECT_EQ(gets.Wait(), expected);
    if (first + kPage < kRows) {
      ASSERT_EQ(reply.nextkey(), keyOf(first + kPage));
      request.set_startkey(reply.nextkey());
    }
  }
}

}  // namespace
}  // namespace vekt::fs
