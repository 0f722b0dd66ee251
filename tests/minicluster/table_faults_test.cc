// Sealed rows of a wire-secure table, and the faults that a table client must ride out.
#include <gmock/gmock.h>

#include "tests/minicluster/table_client.h"

namespace vekt::fs {
namespace {

using minicluster::TabletRecord;
using testing::ElementsAre;

// Tests use this both to write a row and to state what a read must return, so the family id,
// column and time match by construction.
TableClient::Row RowOf(const std::string& key, const std::string& value) {
  return {key, {{1, TableClient::Cells("c", value, 5)}}};
}

TEST(SecureTables, RowsTravelSealedBothWaysAndPlainOnesAreRefused) {
  MiniCluster cluster{{.secure = true}};
  TableClient client(cluster, true);
  const std::vector<TabletRecord> tablets = cluster.CreateTable("/t", {.wireSecure = true});
  const FidMsg& tablet = tablets[0].fid();
  const std::string master = cluster.MasterOf(tablet.cid());

  std::string data;
  // With 8000 bytes the value takes the two-byte length form: 8015 bytes of cells, 8016 with the
  // key. The request has no key yet, so this first put is in the clear.
  PutRequest request = TableClient::PutOf(tablet, {RowOf("a", std::string(8000, 'v'))}, data);
  PutResponse reply;
  EXPECT_EQ(client.Put(master, request, data, reply), EILSEQ);

  // Kept because Seal overwrites `data`; only the size is compared, 8016 against 8048.
  const std::string plain = data;
  TableClient::Seal(request, data);
  EXPECT_EQ(data.size(), plain.size() + 32);
  std::string damaged = data;
  // One flipped bit in a copy, so that the intact bytes can still be sent below.
  damaged[40] ^= 1;
  EXPECT_EQ(client.Put(master, request, damaged, reply), EBADMSG);
  // The request now claims 8047 bytes while 8048 are sent. The right length has to be put back
  // before the put that should succeed.
  request.set_encryptedlength(data.size() - 1);
  EXPECT_EQ(client.Put(master, request, data, reply), EINVAL);
  request.set_encryptedlength(data.size());
  ASSERT_EQ(client.Put(master, request, data, reply), 0);
  // The record of calls holds the rows as they travelled, to compare a resend with its first try.
  EXPECT_EQ(cluster.Calls(PutProc).back().data, data);

  GetResponse got;
  std::vector<TableClient::Families> rows;
  // Row "b" was never written; asking for it as well shows that a missing row does not fail the
  // call.
  ASSERT_EQ(client.Get(master, TableClient::GetOf(tablet, {"a", "b"}), got, rows), 0);
  EXPECT_TRUE(got.has_getkey());
  EXPECT_EQ(rows[0], RowOf("a", std::string(8000, 'v')).families);
  // Only the cells of "a" travel, without its key and with nothing for "b": 8015 + 32 = 8047.
  EXPECT_EQ(got.encryptedlength(), rows[0][0].second.size() + 32);

  ScanRequest scan;
  *scan.mutable_tablet() = tablet;
  ScanResponse scanned;
  std::vector<std::pair<std::string, TableClient::Families>> found;
  ASSERT_EQ(client.Scan(master, scan, scanned, found), 0);
  EXPECT_TRUE(scanned.has_scankey());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].second, rows[0]);

  // A table that does not ask for it takes rows in the clear.
  const std::vector<TabletRecord> open = cluster.CreateTable("/open");
  // This overload never seals, so the put goes out in the clear even though the client was made
  // secure.
  ASSERT_EQ(client.Put(cluster.MasterOf(open[0].fid().cid()), open[0].fid(), {RowOf("a", "v")}), 0);
  ASSERT_EQ(client.Get(cluster.MasterOf(open[0].fid().cid()),
                       TableClient::GetOf(open[0].fid(), {"a"}), got, rows),
            0);
  // `got` still held the key of the sealed read, so this also needs the new reply to have replaced
  // the old one.
  EXPECT_FALSE(got.has_getkey());
}

class TableFaults : public testing::Test {
 protected:
  std::string MasterOf(const FidMsg& fid) { return cluster.MasterOf(fid.cid()); }

  int Lookup(const FidMsg& table, TabletLookupResponse& reply) {
    TabletLookupRequest request;
    *request.mutable_table() = table;
    // More than the two tablets of the tables looked up here, so one page can hold them all.
    request.set_numfids(10);
    return client.plain.Call(MasterOf(table), TabletLookupProc, request, reply);
  }

  // Declared first because the client is built on the cluster and the table is created in it;
  // members are destroyed in reverse, so the cluster also goes last.
  MiniCluster cluster;
  TableClient client{cluster};
  std::vector<TabletRecord> tablets = cluster.CreateTable("/t", {.splitKeys = {"m"}});
};

TEST_F(TableFaults, AMovedMasterTakesTheUpdatesAndTheOldOneRefusesThem) {
  const FidMsg& tablet = tablets[0].fid();
  const std::vector<std::string> servers = cluster.ServersOf(tablet.cid());
  cluster.MoveMaster(tablet.cid(), servers[1]);
  EXPECT_EQ(client.Put(servers[0], tablet, {RowOf("a", "v")}), ESRCH);
  EXPECT_EQ(client.Put(servers[1], tablet, {RowOf("a", "v")}), 0);
  TableClient::Families families;
  // The former master turns away updates but still answers reads. Only the status is checked, not
  // the families.
  EXPECT_EQ(client.GetRow(servers[0], tablet, "a", families), 0);
}

TEST_F(TableFaults, RulesReachTheTableProceduresToo) {
  const FidMsg& table = tablets[0].table();
  cluster.On(TabletBucketReplTimeRequestProc).Once().Reject();
  TabletBucketReplTimeRequest request;
  *request.mutable_tabletfid() = tablets[0].fid();
  TabletBucketReplTimeResponse reply;
  // A rejected call comes back negative, whereas refusals by a server, such as ESRCH above, are
  // positive.
  EXPECT_EQ(client.plain.Call(MasterOf(tablets[0].fid()), TabletBucketReplTimeRequestProc, request,
                              reply),
            -ENOSYS);

  // Lookup replies a client must not trust: no descriptions, a page that does not move on, and
  // counts and versions of zero.
  cluster.On(TabletLookupProc).Once().EditReply<TabletLookupResponse>([](auto& r) {
    r.clear_desc();
  });
  cluster.On(TabletLookupProc).Once().EditReply<TabletLookupResponse>([](auto& r) {
    // Keeps the first description only and makes it end where it starts, so a client that
    // continues from the end key would ask for the same page again.
    r.mutable_desc()->DeleteSubrange(1, r.desc_size() - 1);
    r.mutable_desc(0)->set_endkey(r.desc(0).startkey());
  });
  cluster.On(TabletLookupProc).Once().EditReply<TabletLookupResponse>([](auto& r) {
    r.set_version(0);
    r.set_numtotaltablets(0);
  });
  TabletLookupResponse lookup;
  // Each one-time rule is used up by one call, in the order the rules were set, so the order of
  // these lookups matters.
  ASSERT_EQ(Lookup(table, lookup), 0);
  EXPECT_EQ(lookup.desc_size(), 0);
  ASSERT_EQ(Lookup(table, lookup), 0);
  ASSERT_EQ(lookup.desc_size(), 1);
  EXPECT_EQ(lookup.desc(0).endkey(), "");
  ASSERT_EQ(Lookup(table, lookup), 0);
  // The third rule changes only the version and the count; both descriptions arrive untouched.
  EXPECT_EQ(lookup.desc_size(), 2);
  EXPECT_EQ(lookup.version(), 0u);
  EXPECT_EQ(lookup.numtotaltablets(), 0u);
  // All three rules are spent, so this reply is the real one, with version 1.
  ASSERT_EQ(Lookup(table, lookup), 0);
  EXPECT_EQ(lookup.version(), 1u);

  // A reply that comes late, and one that never comes, after the put was made.
  cluster.On(PutProc).Once().Delay(std::chrono::milliseconds(200));
  // Takes effect on the second put, since the first uses up the delay.
  cluster.On(PutProc).Once().DropReply();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Put(MasterOf(tablets[0].fid()), tablets[0].fid(), {RowOf("a", "late")}), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(200));
  // The client sees a failure although the row was stored, so a failed put says nothing about
  // whether it was made. The row is therefore looked up through the cluster.
  EXPECT_LT(client.Put(MasterOf(tablets[0].fid()), tablets[0].fid(), {RowOf("b", "lost")}), 0);
  EXPECT_TRUE(cluster.Row(table, "b").has_value());

  // Bulk data that is damaged on its way to the client.
  cluster.On(GetProc).Once().DamageData();
  GetResponse got;
  std::vector<TableClient::Families> rows;
  // The get still succeeds: the table is not sealed, so Open never runs, and Get compares no
  // checksum. Only the cells' content shows the damage, where a sealed reply would have to pass
  // Open.
  ASSERT_EQ(client.Get(MasterOf(tablets[0].fid()), TableClient::GetOf(tablets[0].fid(), {"a"}), got,
                       rows),
            0);
  EXPECT_NE(rows[0], RowOf("a", "late").families);
}

TEST_F(TableFaults, ASnapshotWithoutAMasterIsReadFromAReplicaAndTakesNoUpdates) {
  cluster.CreateVolume("v", "/v");
  const std::vector<TabletRecord> live = cluster.CreateTable("/v/t", {.splitKeys = {"m"}});
  // "q" sorts after the split key "m", so it belongs to the second tablet, as does "r" below.
  ASSERT_EQ(client.Put(MasterOf(live[1].fid()), live[1].fid(), {RowOf("q", "kept")}), 0);
  cluster.Snapshot("v", "s");
  // Overwrites the same column at the same time after the snapshot, so the two tables now differ
  // in this value.
  ASSERT_EQ(client.Put(MasterOf(live[1].fid()), live[1].fid(), {RowOf("q", "later")}), 0);

  const FidMsg table = cluster.Stat("/v/.snapshot/s/t").fid;
  const std::vector<TabletRecord> frozen = cluster.Tablets(table);
  ASSERT_EQ(frozen.size(), 2u);
  for (const TabletRecord& tablet : frozen) cluster.DropMaster(tablet.fid().cid());

  TabletLookupResponse lookup;
  ASSERT_EQ(Lookup(table, lookup), 0);
  ASSERT_EQ(lookup.desc_size(), 2);
  // The snapshot's tablet has a container of its own, and rwcid leads back to that of the live
  // tablet.
  EXPECT_EQ(lookup.desc(1).fid().cid(), frozen[1].fid().cid());
  EXPECT_EQ(lookup.desc(1).rwcid(), live[1].fid().cid());

  // ZIVU names no master for the container, and its first server no longer acts as one.
  zivu::ContainerLookupRequest where;
  where.add_containerid(static_cast<int32_t>(frozen[1].fid().cid()));
  zivu::ContainerLookupResponse found;
  ASSERT_EQ(client.plain.Call("zivu1", zivu::ContainerLookupProc, where, found), 0);
  ASSERT_EQ(found.containers_size(), 1);
  EXPECT_FALSE(found.containers(0).has_mserver());
  const std::vector<std::string> servers = cluster.ServersOf(frozen[1].fid().cid());
  // The same refusal as from a master that was moved away.
  EXPECT_EQ(client.Put(servers[0], frozen[1].fid(), {RowOf("r", "v")}), ESRCH);

  TableClient::Families families;
  // Reads from the last server in the list. It must return "kept", since "later" was written after
  // the snapshot.
  ASSERT_EQ(client.GetRow(servers.back(), frozen[1].fid(), "q", families), 0);
  EXPECT_EQ(families, RowOf("q", "kept").families);
}

}  // namespace
}  // namespace vekt::fs
