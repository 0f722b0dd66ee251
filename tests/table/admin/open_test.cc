// Opening tables through a whole client: the inode held for the caller, its families cached, and
// what a failure leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/arena.h"
#include "file/inode/file_attr.h"
#include "file/inode/inode.h"
#include "proto/dbserver.pb.h"
#include "proto/fileserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "table/admin/table_open.h"
#include "table/admin/table_schema.h"
#include "table/data/index_sync.h"
#include "table/tablet/table_state.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

MiniCluster::Proc Table(DBProg procedure) { return {ProgramId::DBServer, procedure}; }

class Open : public testing::Test {
 protected:
  size_t Listings() { return cluster.Count(Table(ColumnFamilyScanProc)); }
  TableSchema& SchemaOf(const InodeRef& table) {
    return *TableState::Of(*table, *client.get(), *client.get()).schema();
  }

  MiniCluster cluster;
  TestClient client{cluster};
  TableOpener opener{*client.get(), *client.get(), *client.get(), *client.get(), *client.get()};
  FidMsg table = cluster.CreateTable("/t", {.families = {{1, "f"}, {4, "g"}}})[0].table();
};

TEST_F(Open, HoldsTheTableWithItsFamiliesLoaded) {
  cluster.ClearCalls();
  int err = -1;
  InodeRef held = opener.OpenTable("/t", nullptr, &err);
  ASSERT_EQ(err, 0);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->primaryFid(), Fid(table));
  EXPECT_EQ(held->name(), "/t");
  EXPECT_EQ(Listings(), 1u);

  TableSchema& schema = SchemaOf(held);
  int32_t id = 0;
  EXPECT_EQ(schema.GetFamilyId("g", &id), 0);
  EXPECT_EQ(id, 4);
  EXPECT_EQ(schema.GetFamilyName(1), "f");
  EXPECT_EQ(schema.getNumCF(), 2u);
  EXPECT_EQ(Listings(), 1u);  // All from the cache.

  // A second open shares the inode and, its schema being fresh, asks nothing.
  InodeRef again = opener.OpenTableWithFid(Fid(table), nullptr, &err, false);
  ASSERT_EQ(err, 0);
  EXPECT_EQ(again.get(), held.get());
  EXPECT_EQ(held->refCount(), 2u);
  EXPECT_EQ(Listings(), 1u);
  // Forced, it lists again; the version being the same, it fetches no attributes.
  const size_t attrs = cluster.Count(Table(GetTableSchemaProc));
  again = opener.OpenTableWithFid(Fid(table), nullptr, &err, true);
  ASSERT_EQ(err, 0);
  EXPECT_EQ(Listings(), 2u);
  EXPECT_EQ(cluster.Count(Table(GetTableSchemaProc)), attrs);
}

TEST_F(Open, WhatIsNoTableOrCannotBeReadTakesNoHold) {
  const FidMsg file = cluster.Put("/file", "x");
  const FidMsg dir = cluster.MakeDir("/dir");
  const struct {
    const char* path;
    int err;
  } kCases[] = {{"/file", EINVAL}, {"/dir", EINVAL}, {"/missing", ENOENT}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    int err = 0;
    EXPECT_FALSE(opener.OpenTable(c.path, nullptr, &err));
    EXPECT_EQ(err, c.err);
  }
  int err = 0;
  EXPECT_FALSE(opener.OpenTableWithFid(Fid(file), nullptr, &err, false));
  EXPECT_EQ(err, EINVAL);
  EXPECT_FALSE(client->GetInodeTable().Find(Fid(file)));

  // An attribute read that fails is that failure, not "no table".
  cluster.On({ProgramId::FileServer, GetattrProc}).Fail(EACCES);
  EXPECT_FALSE(opener.OpenTableWithFid(Fid(table), nullptr, &err, false));
  EXPECT_EQ(err, EACCES);
  (void)dir;
}

TEST_F(Open, ASchemaThatCannotBeLoadedGivesTheHoldBack) {
  cluster.On(Table(ColumnFamilyScanProc)).Once().Fail(EACCES);
  int err = 0;
  EXPECT_FALSE(opener.OpenTable("/t", nullptr, &err));
  EXPECT_EQ(err, EACCES);
  InodeRef found = client->GetInodeTable().Find(Fid(table));
  if (found) {
    EXPECT_EQ(found->refCount(), 1u);  // Only this look's own.
  }
  found = {};

  InodeRef held = opener.OpenTable("/t", nullptr, &err);
  ASSERT_EQ(err, 0);
  EXPECT_EQ(held->refCount(), 1u);
}

TEST_F(Open, AStaleTableIsLookedUpOnceMore) {
  int err = 0;
  Fid cached;
  ASSERT_EQ(client->LookupFid("/t", &cached, {.isTable = true}), 0);
  // The table is made anew under the same path; the client's cached fid is stale.
  cluster.Remove("/t");
  const FidMsg renewed = cluster.CreateTable("/t", {.families = {{2, "h"}}})[0].table();
  InodeRef held = opener.OpenTable("/t", nullptr, &err);
  ASSERT_EQ(err, 0);
  EXPECT_EQ(held->primaryFid(), Fid(renewed));

  // One that stays stale is tried twice, then given up.
  TableState::Of(*held, *client.get(), *client.get()).ResetTable();
  held = {};
  cluster.On(Table(ColumnFamilyScanProc)).Fail(ESTALE);
  cluster.ClearCalls();
  EXPECT_FALSE(opener.OpenTableWithFid(Fid(renewed), nullptr, &err, true));
  EXPECT_EQ(err, ESTALE);
  const size_t onePass = Listings();
  cluster.ClearCalls();
  EXPECT_FALSE(opener.OpenTable("/t", nullptr, &err));
  EXPECT_EQ(err, ESTALE);
  EXPECT_EQ(Listings(), 2 * onePass);
}

TEST_F(Open, AFamilyChangeIsSeenByTheSameProcessAtOnce) {
  int err = 0;
  InodeRef held = opener.OpenTable("/t", nullptr, &err);
  ASSERT_EQ(err, 0);
  TableAdmin admin(*client.get(),
                   [this](const Fid& fid) { return opener.RefreshTableSchema(fid); });
  ColumnFamilyAttr family;
  ASSERT_EQ(admin.CreateColumnFamily(Fid(table), "new", family, nullptr), 0);
  const size_t listings = Listings();
  int32_t id = 0;
  EXPECT_EQ(SchemaOf(held).GetFamilyId("new", &id), 0);
  EXPECT_EQ(id, 5);
  EXPECT_EQ(Listings(), listings);
  // The listing as it came, newer than what a caller of version 0 has.
  ColumnFamilyScanResponse listing;
  ASSERT_TRUE(listing.ParseFromString(SchemaOf(held).GetSerializedSchemaNewerThan(0)));
  EXPECT_EQ(listing.cfattrlist_size(), 3);
  EXPECT_EQ(SchemaOf(held).GetSerializedSchemaNewerThan(listing.version()), "");

  // A name that is nowhere is looked for once more at the server.
  EXPECT_EQ(SchemaOf(held).GetFamilyId("nowhere", &id), ENOENT);
  EXPECT_EQ(Listings(), listings + 1);
  // So is an empty name: the server, not the client, says whether a family is named so.
  EXPECT_EQ(SchemaOf(held).GetFamilyId("", &id), ENOENT);
  EXPECT_EQ(Listings(), listings + 2);
  // Neither no name at all nor one whose bytes hold a zero (a terminated copy would end at it and
  // name "new") names a family, and neither is looked for at the server.
  EXPECT_EQ(SchemaOf(held).GetFamilyId({}, &id), ENOENT);
  EXPECT_EQ(SchemaOf(held).GetFamilyId(std::string_view("new\0x", 5), &id), ENOENT);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(Listings(), listings + 2);
  SchemaFamily out;
  out.set_name("untouched");
  EXPECT_EQ(SchemaOf(held).GetSchemaFamily(77, &out), ENOENT);
  EXPECT_EQ(out.name(), "untouched");
}

// Tables with few families and with many: each name gives its own id, and a name that only
// begins like one, or is one cut short, gives none.
TEST_F(Open, EveryFamilyIsFoundByItsWholeNameOnly) {
  for (const int count : {1, 8, 9, 20}) {
    SCOPED_TRACE(count);
    std::vector<std::pair<int32_t, std::string>> families;
    for (int i = 0; i < count; ++i) families.emplace_back(3 * i + 2, "fam" + std::to_string(i));
    const std::string path = "/many" + std::to_string(count);
    cluster.CreateTable(path, {.families = families});
    int err = 0;
    InodeRef held = opener.OpenTable(path.c_str(), nullptr, &err);
    ASSERT_EQ(err, 0);
    TableSchema& schema = SchemaOf(held);
    const size_t listings = Listings();
    for (const auto& [id, name] : families) {
      int32_t found = 0;
      EXPECT_EQ(schema.GetFamilyId(name.c_str(), &found), 0) << name;
      EXPECT_EQ(found, id) << name;
    }
    EXPECT_EQ(Listings(), listings);
    for (const char* wrong : {"fam", "fam0x", "am0", ""}) {
      int32_t found = 7;
      EXPECT_EQ(schema.GetFamilyId(wrong, &found), ENOENT) << wrong;
      EXPECT_EQ(found, 0) << wrong;
    }
  }
}

// Lookups on several threads while families come and go: each sees a whole listing, the families
// that stay are always found from the cache, and the caches replaced under the lookups are freed.
TEST_F(Open, LookupsRacingFamilyChangesSeeWholeCachesAndOldOnesAreFreed) {
  int err = 0;
  InodeRef held = opener.OpenTable("/t", nullptr, &err);
  ASSERT_EQ(err, 0);
  TableSchema& schema = SchemaOf(held);
  TableAdmin admin(*client.get(),
                   [this](const Fid& fid) { return opener.RefreshTableSchema(fid); });
  std::atomic<bool> stop = false;
  std::atomic<int> faults = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      std::vector<uint32_t> ids;
      SchemaFamily family;
      Arena room;
      while (!stop.load()) {
        int32_t id = 0;
        if (schema.GetFamilyId("g", &id) != 0 || id != 4) faults.fetch_add(1);
        const auto name = schema.SharedFamilyName(1);
        if (name == nullptr || *name != "f") faults.fetch_add(1);
        room.FreeMem();
        const auto copy = schema.CopyFamilyName(4, room);
        if (!copy || *copy != "g") faults.fetch_add(1);
        if (schema.GetSchemaFamily(4, &family) != 0 || family.name() != "g") faults.fetch_add(1);
        schema.GetSchemaFamilyIds(&ids);
        std::ranges::sort(ids);
        const bool whole = (ids.size() == 2 || ids.size() == 3) && ids[0] == 1 && ids[1] == 4 &&
                           std::ranges::adjacent_find(ids) == ids.end();
        if (!whole) faults.fetch_add(1);
      }
    });
  }
  ColumnFamilyAttr attr;
  for (int round = 0; round < 30; ++round) {
    ASSERT_EQ(admin.CreateColumnFamily(Fid(table), "passing", attr, nullptr), 0);
    // Found in the cache that the create's refresh published, without asking again.
    const size_t listings = Listings();
    int32_t id = 0;
    EXPECT_EQ(schema.GetFamilyId("passing", &id), 0);
    EXPECT_EQ(Listings(), listings);
    ASSERT_EQ(admin.DeleteColumnFamily(Fid(table), "passing"), 0);
  }
  stop.store(true);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(faults.load(), 0);
  Arena room;
  EXPECT_FALSE(schema.CopyFamilyName(99, room).has_value());
  // With no lookup under way, the next replacement frees every cache but the new one.
  schema.Reset();
  EXPECT_EQ(schema.CachesAlive(), 1u);
}

// A family added elsewhere is in the listing only once the caller asks past its fresh cache.
TEST_F(Open, TheSchemaListingComesFromAFreshCacheUnlessAskedAnew) {
  int err = 0;
  InodeRef held = opener.OpenTable("/t", nullptr, &err);
  ASSERT_EQ(err, 0);
  TableAdmin elsewhere(*client.get());  // Without the hooks that refresh this process's cache.
  ASSERT_EQ(elsewhere.CreateColumnFamily(Fid(table), "new", ColumnFamilyAttr(), nullptr), 0);
  const size_t listings = Listings();
  ColumnFamilyScanResponse listing;
  ASSERT_TRUE(listing.ParseFromString(SchemaOf(held).GetSerializedSchemaBytes(true)));
  EXPECT_EQ(listing.cfattrlist_size(), 2);
  EXPECT_EQ(Listings(), listings);
  ASSERT_TRUE(listing.ParseFromString(SchemaOf(held).GetSerializedSchemaBytes(false)));
  EXPECT_EQ(listing.cfattrlist_size(), 3);
  EXPECT_EQ(Listings(), listings + 1);
}

TEST_F(Open, AnUpstreamMovesEveryTabletToTheNewSchema) {
  cluster.Split(cluster.Tablets(table)[0].fid(), "m");
  TableAdmin admin(*client.get(), {},
                   [this](const Fid& fid, uint64_t vn) { opener.RefreshTabletsSchema(fid, vn); });
  TableUpstreamDesc upstream;
  upstream.set_clustername("far");
  upstream.set_tablepath("/source");
  uint64_t vn = 0;
  cluster.ClearCalls();
  ASSERT_EQ(admin.AddTableUpstream(Fid(table), upstream, &vn), 0);
  EXPECT_EQ(vn, cluster.Table(table).schemaversion());
  const auto refreshes = cluster.Requests<SchemaRefreshRequest>(Table(SchemaRefreshProc));
  ASSERT_EQ(refreshes.size(), 2u);
  for (const SchemaRefreshRequest& refresh : refreshes) EXPECT_EQ(refresh.vn(), vn);
  EXPECT_EQ(admin.AddTableUpstream(Fid(table), upstream, &vn), EEXIST);

  // A refresh that fails leaves the change a success.
  cluster.On(Table(SchemaRefreshProc)).Fail(EACCES);
  upstream.set_tablepath("/other");
  EXPECT_EQ(admin.AddTableUpstream(Fid(table), upstream, &vn), 0);

  TableUpstreamListResponse list;
  ASSERT_EQ(admin.ListTableUpstreams(Fid(table), &list), 0);
  ASSERT_EQ(list.upstreams_size(), 2);
  EXPECT_EQ(list.upstreams(1).tablepath(), "/other");
  ASSERT_EQ(admin.RemoveTableUpstream(Fid(table), upstream), 0);
  EXPECT_EQ(admin.RemoveTableUpstream(Fid(table), upstream), ENOENT);

  // Beyond the service's limit an add is invalid.
  cluster.On(Table(TableUpstreamAddProc)).Once().Fail(E2BIG);
  EXPECT_EQ(admin.AddTableUpstream(Fid(table), upstream, &vn), EINVAL);
}

TEST_F(Open, IndexListingsComeFromTheCacheOnceFetched) {
  TableAdmin admin(*client.get());
  TableReplicaDesc index;
  index.set_tablepath("/t.idx");
  index.set_replicaclassname("vektdb.si");
  index.mutable_siinfo()->set_indexname("by_name");
  ASSERT_EQ(admin.AddTableReplica(Fid(table), index, nullptr, nullptr, nullptr, nullptr, nullptr),
            0);
  TableReplicaDesc replica;
  replica.set_tablepath("/copy");
  ASSERT_EQ(admin.AddTableReplica(Fid(table), replica, nullptr, nullptr, nullptr, nullptr, nullptr),
            0);
  const size_t before = cluster.Count(Table(TableReplicaListProc));

  TableReplicaListResponse list;
  ASSERT_EQ(opener.ListTableReplicas(Fid(table), false, false, false, true, false, 0, &list), 0);
  ASSERT_EQ(list.replicas_size(), 1);
  EXPECT_EQ(list.replicas(0).siinfo().indexname(), "by_name");
  const auto sent = cluster.Requests<TableReplicaListRequest>(Table(TableReplicaListProc));
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_FALSE(sent.back().has_wantstats());
  EXPECT_TRUE(sent.back().has_getcompactinfo());
  EXPECT_EQ(sent.back().siversion(), SIndexInfo::v6dot1);

  // Again: answered by the cache.
  list.Clear();
  ASSERT_EQ(opener.ListTableReplicas(Fid(table), false, false, false, true, false, 0, &list), 0);
  EXPECT_EQ(list.replicas_size(), 1);
  EXPECT_EQ(cluster.Count(Table(TableReplicaListProc)), before + 1);

  // Replicas with the whole volume's statistics: the table's own container adds its progress and
  // its errors to what the others report.
  list.Clear();
  ASSERT_EQ(opener.ListTableReplicas(Fid(table), true, false, true, false, false, 0, &list), 0);
  ASSERT_EQ(list.replicas_size(), 1);
  EXPECT_EQ(list.replicas(0).tablepath(), "/copy");
  // The other containers report every replica and index; the listed replica's entry has the
  // table's own progress and errors added.
  ASSERT_EQ(list.replicastatus_size(), 2);
  const TableReplicaStatus& copy = list.replicastatus(1);
  EXPECT_EQ(copy.replicaidx(), list.replicas(0).idx());
  EXPECT_EQ(copy.copytablecompletionpct(), 50u);
  EXPECT_EQ(copy.eerrors_size(), 1);
  EXPECT_GT(copy.bucketspending(), 0u);
}

TEST_F(Open, IndexesHaveSyncedOnlyWhenEveryReplicaStandsAtTheLastPut) {
  int err = 0;
  InodeRef held = opener.OpenTable("/t", nullptr, &err);
  ASSERT_TRUE(held);
  const size_t before = cluster.Count(Table(TableReplicaListProc));
  IndexSyncState state{.caughtUp = false, .waitMillis = -1};
  cluster.On(Table(TableReplicaListProc)).Once().Fail(EACCES);
  EXPECT_EQ(opener.HaveIndexesSynced(*held, 100, &state), EACCES);
  EXPECT_EQ(state.waitMillis, -1);  // Untouched by a failed listing.

  std::vector<int64_t> replicated;
  cluster.On(Table(TableReplicaListProc))
      .EditReply<TableReplicaListResponse>([&](TableReplicaListResponse& reply) {
        reply.clear_replicastatus();
        for (const int64_t at : replicated) reply.add_replicastatus()->set_lastreplicatedputts(at);
      });
  ASSERT_EQ(opener.HaveIndexesSynced(*held, 100, &state), 0);
  EXPECT_TRUE(state.caughtUp);
  EXPECT_EQ(state.waitMillis, 0);

  replicated = {100, 70};
  ASSERT_EQ(opener.HaveIndexesSynced(*held, 100, &state), 0);
  EXPECT_FALSE(state.caughtUp);
  EXPECT_EQ(state.waitMillis, 30);
  // The statistics come from the server every time, never from the cache of index listings.
  const auto sent = cluster.Requests<TableReplicaListRequest>(Table(TableReplicaListProc));
  ASSERT_EQ(sent.size(), before + 3);
  EXPECT_TRUE(sent.back().wantstats());
  EXPECT_TRUE(sent.back().getsindexes());
  EXPECT_EQ(sent.back().schemavn(),
            TableState::Of(*held, *client.get(), *client.get()).schemaVersion());
}

TEST_F(Open, GatewaysComeInTheServersOrderWithTheirPorts) {
  cluster.On(Table(GatewayLookupProc))
      .Answer<GatewayLookupRequest, GatewayLookupResponse>(
          [](const GatewayLookupRequest& request, GatewayLookupResponse& reply) {
            reply.set_status(0);
            reply.set_source(GW_SOURCE_CONF);
            if (request.clustername() == "none") return;
            IPPort& first = *reply.add_ipports();
            first.add_hosts(0x0a000001);
            first.add_hosts(0x0a000002);
            first.set_port(70000);  // Wider than a port.
            IPPort& second = *reply.add_ipports();
            second.set_port(7222);
            second.add_hostipaddrs()->mutable_ipv4()->set_addr(0x0a000003);
          });
  cluster.Put("/file", "x");
  GatewayIps gateways;
  uint32_t source = 0;
  ASSERT_EQ(opener.GetGatewayIps("far", "/file", true, &gateways, &source), 0);
  EXPECT_EQ(gateways.hosts, (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(gateways.ports, (std::vector<uint16_t>{4464, 4464, 7222}));
  ASSERT_EQ(gateways.ips.size(), 3u);
  EXPECT_EQ(gateways.ips[0], IpAddr::FromIpv4(0x0a000001));
  EXPECT_EQ(gateways.ips[2], IpAddr::FromIpv4(0x0a000003));
  EXPECT_EQ(source, uint32_t{GW_SOURCE_CONF});
  const auto sent = cluster.Requests<GatewayLookupRequest>(Table(GatewayLookupProc));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].skipcache());
  EXPECT_EQ(sent[0].clustername(), "far");

  ASSERT_EQ(opener.GetGatewayIps("none", "/file", false, &gateways, nullptr), 0);
  EXPECT_TRUE(gateways.ips.empty());
  EXPECT_EQ(opener.GetGatewayIps(nullptr, "/missing", false, &gateways, nullptr), ENOENT);

  // A file deeper than any fixed buffer, under a parent that the cache knows.
  std::string parent;
  while (parent.size() <= 4200) parent += "/" + std::string(200, 'd');
  cluster.Put(parent + "/deep", "x");
  Fid fid;
  ASSERT_EQ(client->LookupFid(parent, &fid), 0);
  ASSERT_EQ(opener.GetGatewayIps(nullptr, parent + "/deep", false, &gateways, nullptr), 0);
  EXPECT_EQ(gateways.hosts.size(), 2u);
  EXPECT_EQ(cluster.Requests<GatewayLookupRequest>(Table(GatewayLookupProc)).back().clustername(),
            client->clusterName());
}

// The file's lookup is answered before the table at its path is found replaced and the path
// forgotten: the gateways are asked of the table that was there, but the path is not kept for it,
// so that later opens reach the new table.
TEST_F(Open, AGatewayLookupOlderThanAForgetLeavesNoPath) {
  const Fid dir = cluster.MakeDir("/dir");
  const Fid old(cluster.CreateTable("/dir/t")[0].table());
  client->CreateFidCacheEntry("/dir", dir);  // So that only the table's name is walked.
  cluster.On(PathWalkPlusProc).Once().EditBytes([&](std::string&, std::string&) {
    cluster.Remove("/dir/t");
    cluster.CreateTable("/dir/t");
    client->DeletePathFromCache("/dir/t");
  });
  GatewayIps gateways;
  EXPECT_EQ(opener.GetGatewayIps("far", "/dir/t", false, &gateways, nullptr), ENOENT);
  const auto sent = cluster.Requests<GatewayLookupRequest>(Table(GatewayLookupProc));
  ASSERT_EQ(sent.size(), 1u);
  Fid fid;
  EXPECT_FALSE(client->GetFidFromCache("/dir/t", &fid));
  ASSERT_EQ(client->LookupFid("/dir/t", &fid), 0);
  EXPECT_NE(fid, old);
}

// The stand-in's own answer: the list the cluster was given, for that cluster alone.
TEST_F(Open, GatewaysAreTheListTheClusterWasGiven) {
  cluster.Put("/file", "x");
  IPPort gateway;
  gateway.add_hosts(0x0a000009);
  gateway.set_port(7222);
  cluster.SetGateways("far", {gateway});
  GatewayIps gateways;
  uint32_t source = 0;
  ASSERT_EQ(opener.GetGatewayIps("far", "/file", false, &gateways, &source), 0);
  EXPECT_EQ(gateways.hosts, (std::vector<uint32_t>{1}));
  ASSERT_EQ(gateways.ips.size(), 1u);
  EXPECT_EQ(gateways.ips[0], IpAddr::FromIpv4(0x0a000009));
  EXPECT_EQ(gateways.ports, (std::vector<uint16_t>{7222}));
  EXPECT_EQ(source, uint32_t{GW_SOURCE_CONF});
  EXPECT_EQ(opener.GetGatewayIps(nullptr, "/file", false, &gateways, nullptr), ENOENT);
  EXPECT_TRUE(gateways.ips.empty());

  gateway.set_port(7333);
  cluster.SetGateways("far", {gateway, gateway});
  ASSERT_EQ(opener.GetGatewayIps("far", "/file", true, &gateways, nullptr), 0);
  EXPECT_EQ(gateways.ports, (std::vector<uint16_t>{7333, 7333}));
  cluster.SetGateways("far", {});
  EXPECT_EQ(opener.GetGatewayIps("far", "/file", false, &gateways, nullptr), ENOENT);
}

}  // namespace
}  // namespace vekt::fs
