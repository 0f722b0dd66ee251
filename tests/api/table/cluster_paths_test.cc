// Tables named "/vekt/CLUSTER/path" with two clusters in the list, the second one secure, and the
// same table at the same path on each: every table call, through either cluster's connection,
// reaches the table of the cluster that the path names, and a path that names the connection's own
// cluster is its table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vekt/table.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "proto/dbserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "tests/api/table/request_rig.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs {
namespace {

// One connection with its client and admin, made and destroyed through the C API.
struct Side {
  vdb_connection_t conn = nullptr;
  vdb_client_t client = nullptr;
  vdb_admin_t admin = nullptr;
};

// Puts cf:q = `value` in row `key` of `table`, buffered until the client's flush if so asked, and
// returns the error its callback got.
int32_t PutCell(vdb_client_t client, const std::string& table, const std::string& key,
                const std::string& value, bool buffered) {
  vdb_put_t put = nullptr;
  EXPECT_EQ(vdb_put_create(B(key), key.size(), &put), 0);
  EXPECT_EQ(vdb_mutation_set_table(put, table.c_str(), table.size()), 0);
  EXPECT_EQ(vdb_put_add_column(put, "cf", 2, B("q"), 1, B(value), value.size()), 0);
  EXPECT_EQ(vdb_mutation_set_bufferable(put, buffered), 0);
  Awaited awaited;
  EXPECT_EQ(vdb_mutation_send(client, put, Awaited::Mutation, &awaited), 0);
  if (buffered) {
    std::promise<Called> flushed;
    EXPECT_EQ(vdb_client_flush(client, Fulfil, &flushed), 0);
    EXPECT_EQ(flushed.get_future().get().err, 0);
  }
  const int32_t err = awaited.Wait().err;
  EXPECT_EQ(vdb_mutation_destroy(put), 0);
  return err;
}

// The row's cells through a get, as "family:qualifier=value", or the get's error.
std::vector<std::string> GetRow(vdb_client_t client, const std::string& table,
                                const std::string& key) {
  vdb_get_t get = nullptr;
  EXPECT_EQ(vdb_get_create(B(key), key.size(), &get), 0);
  EXPECT_EQ(vdb_get_set_table(get, table.c_str(), table.size()), 0);
  Awaited awaited;
  EXPECT_EQ(vdb_get_send(client, get, Awaited::Get, &awaited), 0);
  const Outcome o = awaited.Wait();
  EXPECT_EQ(vdb_get_destroy(get), 0);
  if (o.err != 0) return {"error " + std::to_string(o.err)};
  std::vector<std::string> cells;
  for (const CellTuple& cell : o.rows.front()) {
    cells.push_back(std::get<0>(cell) + ":" + std::get<1>(cell) + "=" + std::get<2>(cell));
  }
  return cells;
}

// The keys of every row of a scan of the table, or the error of its first batch.
std::set<std::string> ScanKeys(vdb_client_t client, const std::string& table, int32_t* err) {
  vdb_scanner_t scanner = nullptr;
  EXPECT_EQ(vdb_scanner_create(client, &scanner), 0);
  EXPECT_EQ(vdb_scanner_set_table(scanner, table.c_str(), table.size()), 0);
  std::set<std::string> keys;
  for (;;) {
    Awaited awaited;
    EXPECT_EQ(vdb_scanner_next(scanner, Awaited::Batch, &awaited), 0);
    const Outcome o = awaited.Wait();
    *err = o.err;
    if (o.err != 0 || o.keys.empty()) break;
    keys.insert(o.keys.begin(), o.keys.end());
  }
  Awaited gone;
  EXPECT_EQ(vdb_scanner_destroy(scanner, Awaited::Gone, &gone), 0);
  EXPECT_EQ(gone.Wait().err, 0);
  return keys;
}

class ClusterPaths : public Requests {
 protected:
  void SetUp() override {
    Requests::SetUp();
    betaTable = beta.CreateTable(kTable, {.families = {{1, "cf"}, {2, "cf2"}}}).front().table();
    const MiniCluster::Node zivu = beta.NodeNamed("zivu1");
    const std::string host = std::to_string(zivu.ip >> 24) + "." +
                             std::to_string((zivu.ip >> 16) & 255) + "." +
                             std::to_string((zivu.ip >> 8) & 255) + "." +
                             std::to_string(zivu.ip & 255) + ":" + std::to_string(zivu.port);
    ASSERT_EQ(vdb_connection_create(host.c_str(), nullptr, &onBeta.conn, nullptr), 0);
    ASSERT_EQ(vdb_client_create(onBeta.conn, &onBeta.client), 0);
    ASSERT_EQ(vdb_admin_create(onBeta.conn, &onBeta.admin), 0);
    onMini = {conn, client, admin};
  }
  void TearDown() override {
    if (onBeta.client != nullptr) {
      std::promise<Called> done;
      EXPECT_EQ(vdb_client_destroy(onBeta.client, Fulfil, &done), 0);
      EXPECT_EQ(done.get_future().get().err, 0);
    }
    if (onBeta.admin != nullptr) {
      EXPECT_EQ(DestroyAdmin(onBeta.admin).err, 0);
    }
    if (onBeta.conn != nullptr) {
      EXPECT_EQ(vdb_connection_destroy(onBeta.conn), 0);
    }
    Requests::TearDown();
  }

  std::vector<std::string> FamiliesOn(MiniCluster& on, std::string_view path) {
    std::vector<std::string> names;
    const minicluster::TableRecord record = on.Table(on.Stat(path).fid);
    for (const auto& family : record.families()) {
      names.push_back(family.name());
    }
    return names;
  }

  MiniCluster beta{{.name = "beta", .secure = true}};
  FidMsg betaTable;
  Side onMini;
  Side onBeta;
};

TEST_F(ClusterPaths, EveryCallReachesTheTableOfTheClusterThePathNames) {
  ASSERT_EQ(cluster.name(), "mini");
  const struct {
    const char* through;  // The connection's cluster.
    const char* prefix;   // Of the paths, which name the table's cluster or none.
    bool toBeta;          // Whose table it is.
  } kCases[] = {
      {"mini", "/vekt/beta", true},
      {"mini", "/vekt/mini", false},
      {"mini", "", false},
      {"beta", "/vekt/mini", false},
      {"beta", "/vekt/beta", true},
      {"beta", "", true},
      // A run of slashes is one separator, around the cluster's name too.
      {"mini", "/vekt//beta/", true},
      {"beta", "/vekt//mini/", false},
      {"mini", "/vekt//mini", false},
  };
  std::set<std::string> stored[2];  // Row keys of each cluster's table: mini's, beta's.
  int i = 0;
  for (const auto& c : kCases) {
    const std::string table = std::string(c.prefix) + kTable;
    SCOPED_TRACE(std::string("through ") + c.through + ": " + table);
    const Side& side = std::string_view(c.through) == "beta" ? onBeta : onMini;
    MiniCluster& owner = c.toBeta ? beta : cluster;
    MiniCluster& other = c.toBeta ? cluster : beta;
    const FidMsg& ownTable = c.toBeta ? betaTable : this->table;
    const FidMsg& otherTable = c.toBeta ? this->table : betaTable;
    const std::string key = "row" + std::to_string(i);
    const std::string buffered = "buffered" + std::to_string(i);

    ASSERT_EQ(PutCell(side.client, table, key, table, /*buffered=*/false), 0);
    ASSERT_EQ(PutCell(side.client, table, buffered, table, /*buffered=*/true), 0);
    for (const std::string& row : {key, buffered}) {
      EXPECT_TRUE(owner.Row(ownTable, row).has_value()) << row;
      EXPECT_FALSE(other.Row(otherTable, row).has_value()) << row;
      stored[c.toBeta].insert(row);
    }
    EXPECT_EQ(GetRow(side.client, table, key), std::vector<std::string>{"cf:q=" + table});
    int32_t scanErr = -1;
    EXPECT_EQ(ScanKeys(side.client, table, &scanErr), stored[c.toBeta]);
    EXPECT_EQ(scanErr, 0);

    // Administration: the table is there, a family added through the path is the owner's, and
    // a table made through it is made there.
    EXPECT_EQ(vdb_admin_table_exists(side.admin, nullptr, table.c_str()), 0);
    EXPECT_EQ(vdb_admin_table_enabled(side.admin, nullptr, table.c_str()), 0);
    const std::string family = "f" + std::to_string(i);
    vdb_columndesc desc = descriptors.Make(family);
    ASSERT_EQ(vdb_admin_table_add_column_family(side.admin, nullptr, table.c_str(), desc), 0);
    EXPECT_THAT(FamiliesOn(owner, kTable), testing::Contains(family));
    EXPECT_THAT(FamiliesOn(other, kTable), testing::Not(testing::Contains(family)));
    const std::string made = "/made" + std::to_string(i);
    ASSERT_EQ(vdb_admin_table_create(side.admin, nullptr, (c.prefix + made).c_str(), &desc, 1), 0);
    EXPECT_TRUE(owner.Exists(made));
    EXPECT_FALSE(other.Exists(made));
    EXPECT_EQ(vdb_admin_table_delete(side.admin, nullptr, (c.prefix + made).c_str()), 0);
    EXPECT_FALSE(owner.Exists(made));
    ++i;
  }
}

TEST_F(ClusterPaths, APathOfAClusterNotListedOrOfNoTableThereIsRefused) {
  const struct {
    const char* table;
    int32_t err;
  } kCases[] = {
      {"/vekt/nowhere/t", ENOENT},
      {"/vekt/beta/missing", ENOENT},
      {"/vekt/beta", EINVAL},  // The cluster's root, which is no table.
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(GetRow(onMini.client, c.table, "k"),
              std::vector<std::string>{"error " + std::to_string(c.err)});
    EXPECT_EQ(PutCell(onMini.client, c.table, "k", "v", /*buffered=*/false), c.err);
    int32_t scanErr = 0;
    EXPECT_TRUE(ScanKeys(onMini.client, c.table, &scanErr).empty());
    EXPECT_EQ(scanErr, c.err);
    EXPECT_EQ(vdb_admin_table_enabled(onMini.admin, nullptr, c.table), c.err);
  }
  EXPECT_FALSE(beta.Row(betaTable, "k").has_value());
  EXPECT_FALSE(cluster.Row(table, "k").has_value());
}

// The second cluster's ticket is of a user other than the process's, one that may act for others.
class ClusterPathsOfAnotherUser : public ClusterPaths {
 protected:
  void SetUp() override {
    test::PutFile(
        MiniCluster::TicketFile(),
        beta.IssueTicket({.user = "service", .uid = 5000, .gids = {5000}, .canImpersonate = true}));
    ClusterPaths::SetUp();
  }

  // The credentials of the one table made on beta since the last look.
  CredentialsMsg CreatedAs() {
    const auto creates = beta.Calls({ProgramId::DBServer, TableCreateProc});
    beta.ClearCalls();
    EXPECT_EQ(creates.size(), 1u);
    return creates.empty() ? CredentialsMsg() : creates[0].As<TableCreateRequest>().creds();
  }
};

// A connection that names no user acts on another cluster as that cluster's own connection does:
// as the user of its ticket there, never as the process's user of this cluster.
TEST_F(ClusterPathsOfAnotherUser, ACallToAnotherClusterCarriesThatClustersIdentity) {
  beta.ClearCalls();
  ASSERT_EQ(vdb_admin_table_create(onBeta.admin, nullptr, "/direct", nullptr, 0), 0);
  const CredentialsMsg direct = CreatedAs();
  ASSERT_EQ(direct.uid(), 5000u);
  ASSERT_EQ(vdb_admin_table_create(onMini.admin, nullptr, "/vekt/beta/through", nullptr, 0), 0);
  const CredentialsMsg through = CreatedAs();
  EXPECT_EQ(through.uid(), direct.uid());
  EXPECT_EQ(through.has_encryptedimpersonationmsg(), direct.has_encryptedimpersonationmsg());
  EXPECT_EQ(beta.Stat("/through").attr.uid(), beta.Stat("/direct").attr.uid());

  // A put is sent from a pool thread, or with the client's buffers, acting for the connection.
  for (const Side* side : {&onBeta, &onMini}) {
    for (const bool buffered : {false, true}) {
      const std::string table = side == &onMini ? "/vekt/beta" + std::string(kTable) : kTable;
      SCOPED_TRACE(table + (buffered ? ", buffered" : ""));
      beta.ClearCalls();
      ASSERT_EQ(PutCell(side->client, table, "row", "v", buffered), 0);
      const auto puts = beta.Calls({ProgramId::DBServer, PutProc});
      ASSERT_FALSE(puts.empty());
      EXPECT_EQ(puts[0].As<PutRequest>().creds().uid(), direct.uid());
    }
  }
}

}  // namespace
}  // namespace vekt::fs
