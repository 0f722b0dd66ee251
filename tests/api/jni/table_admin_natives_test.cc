// The natives that open and create tables, change their column families and attributes and read
// their basic flags, run in a real virtual machine against the mini cluster.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "cluster/fid.h"
#include "minicluster/fixture/mini_cluster.h"
#include "minicluster/model/cells.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelcommon.pb.h"
#include "proto/runnelserver.pb.h"
#include "tests/api/jni/java_run.h"
#include "vekt/version.h"

namespace vekt::fs {
namespace {

TableAttr StoredAttr(const minicluster::TableRecord& table) {
  TableAttr attr;
  attr.ParseFromString(table.attr());
  return attr;
}

// Opens by path and fid, to the same inode, and the refusals of each; creations plain, divided at
// keys, and refused; the families' create, change and delete with the service's own refusals;
// attribute changes that tag an untaggable policy, or switch a stream's compaction on and off
// through its index replica; and the basic flags of streams and documents.
TEST(JavaNativesTableAdmin, OpenCreateFamiliesAttributes) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  const FidMsg table = cluster.CreateTable("/t/table").front().table();
  const FidMsg stream = cluster.CreateTable("/t/stream", {.stream = true}).front().table();
  cluster.CreateTable("/t/doc", {.document = true});
  const FidMsg file = cluster.Put("/t/file", "f");
  cluster.Symlink("/out", "/vekt/other/real");
  const uint32_t policy = cluster.CreatePolicy("pii");
  cluster.EditTable(table, [&](auto& record) { record.add_untaggablepolicies(policy); });

  TableAttr attr;
  attr.set_autosplit(true);
  attr.set_regionsizemb(512);
  TableAces aces;
  {
    AccessControlExpression& ace = *aces.add_aces();
    ace.set_accesstype(BulkLoad);
    ace.set_booleanexpression("p");
  }
  ColumnFamilyAttr family;
  family.mutable_schfamily()->set_maxversions(3);
  TableAttr tagged;
  tagged.mutable_securitypolicyidtags()->add_ids(policy);
  TableAttr compactOn, compactOff;
  compactOn.mutable_runnelattr()->set_compactionconfig(CompactionEnable);
  compactOff.mutable_runnelattr()->set_compactionconfig(CompactionDisable);

  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result = RunJava(
      {"table-admin", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
       getVektBuildVersion(), getVektBuildVersionId(), FidText(table), FidText(file), HexOf(attr),
       HexOf(aces), HexOf(family), HexOf(tagged), HexOf(compactOn), HexOf(compactOff)});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos) << "a complaint of the JNI checks";
  const FidMsg made = cluster.Stat("/t/new").fid;
  const MiniCluster::Node master = cluster.NodeNamed(cluster.MasterOf(made.cid()));
  const auto flags = [&](const FidMsg& fid) {
    const TableAttr stored = StoredAttr(cluster.Table(fid));
    OpenBasicAttrs basic;
    basic.set_isjson(stored.json());
    basic.set_hassecondaryindex(stored.hassecondaryindex());
    basic.set_isrunnel(stored.isrunneltable());
    basic.set_isolt(stored.isolt());
    return HexOf(basic);
  };
  EXPECT_EQ(Marked(result.output),
            "open | h 0 same | 0 2 | 0 22 | 0 136 /vekt/other/real/x | 0 22 | 0 22\n"
            "openfid | h -5 same | 0 -5 | 0 -5 | 0 22\n"
            "create | " +
                DottedAddress(master.ip) + ":" + std::to_string(master.port) +
                " 0 | null 0 | null 22 | null 22 | null 17 | null 22\n"
                "family | 0 | 17 | 0 | 22 | 22 | 22 | 22 | 136 /vekt/other/real/x | 0 | 2\n"
                "attr | 0 | 1054 p" +
                std::to_string(policy) +
                " | 0 | 0 | 22 | 22 | 2\n"
                "basic | " +
                flags(stream) + " 0 | " + flags(cluster.Stat("/t/doc").fid) +
                " 0 | null 2 | null 22\n");

  // Creations: the mode asked for, the keys in their order, and nothing for a refused one.
  EXPECT_EQ(cluster.Stat("/t/new").attr.mode() & 0777, 0750u);
  std::string starts;
  for (const auto& tablet : cluster.Tablets(cluster.Stat("/t/split").fid)) {
    starts += "[" + tablet.startkey() + "]";
  }
  EXPECT_EQ(starts, "[][g][p]");
  EXPECT_FALSE(cluster.Exists("/t/nullkey"));
  EXPECT_FALSE(cluster.Exists("/t/bad"));
  // Families: the change with a policy operation outside the four was never sent.
  EXPECT_EQ(cluster.Requests<ColumnFamilyModifyRequest>(ColumnFamilyModifyProc).size(), 1u);
  // Attributes: the first change and its new uuid stayed, the tag was refused.
  const TableAttr stored = StoredAttr(cluster.Table(table));
  EXPECT_TRUE(stored.autosplit());
  EXPECT_EQ(stored.regionsizemb(), 512u);
  EXPECT_EQ(stored.securitypolicyidtags().ids_size(), 0);
  const auto changes = cluster.Requests<AttrModifyRequest>(AttrModifyProc);
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_TRUE(changes[0].genuuid());
  EXPECT_FALSE(changes[1].genuuid());
  // The stream's compaction went to the stream service and the index replica, not with the
  // attributes; the replica names the default cluster and the messages' family.
  for (const int i : {2, 3}) {
    EXPECT_TRUE(changes[i].attr().has_runnelattr());
    EXPECT_FALSE(changes[i].attr().runnelattr().has_compactionconfig());
  }
  const auto events = cluster.Requests<LogCompactionEventRequest>(
      MiniCluster::Proc(RunnelServerProgramId, LogCompactionEventProc));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].eventmsgval().compactionconfig(), CompactionEnable);
  EXPECT_EQ(events[1].eventmsgval().compactionconfig(), CompactionDisable);
  const auto added = cluster.Requests<TableReplicaAddRequest>(TableReplicaAddWithCopyProc);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].desc().replicaclassname(), "lcindex");
  EXPECT_EQ(added[0].desc().clustername(), cluster.name());
  EXPECT_EQ(added[0].desc().rstate(), REPLICA_STATE_WAIT_TILL_BULKLOAD);
  ASSERT_EQ(added[0].desc().qualifiers_size(), 1);
  EXPECT_EQ(added[0].desc().qualifiers(0).family(), 1);
  EXPECT_TRUE(added[0].desc().throttle());
  EXPECT_EQ(cluster.Requests<TableReplicaRemoveRequest>(TableReplicaRemoveProc).size(), 1u);
  EXPECT_EQ(cluster.Table(stream).replicas_size(), 0);
  // Each change that took has the tablets reload the schema; the refused one none.
  EXPECT_EQ(cluster.Requests<SchemaRefreshRequest>(SchemaRefreshProc).size(), 3u);
}

// Tablets split, packed and merged by the text of their fids, with the server's refusals and
// the statistics as it sent them; replicas whose class chooses the link information returned,
// edited with and without a topic, and removed; upstreams; and the refusals of each.
TEST(JavaNativesTableAdmin, RegionsReplicasUpstreams) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  const FidMsg table = cluster.CreateTable("/t/table").front().table();
  cluster.CreateTable("/t/other");
  const auto tablets = cluster.CreateTable("/r/table", {.splitKeys = {"m"}});
  const FidMsg regions = tablets.front().table();
  for (const char* key : {"a", "b", "c", "d"}) {
    minicluster::RowRecord row;
    row.set_key(key);
    row.set_puttime(1000);
    minicluster::FamilyCells cells;
    minicluster::Column& column = cells.columns.emplace_back();
    column.name = "c";
    column.cells.push_back({.time = 1000, .payload = "v"});
    minicluster::StoredFamily& stored = *row.add_families();
    stored.set_id(1);
    stored.set_cells(minicluster::WriteCells(cells));
    cluster.PutRow(regions, row);
  }
  cluster.Symlink("/out", "/vekt/other/real");
  // What the server says of each new replica's possibilities, told apart.
  for (const DBProg proc : {TableReplicaAddProc, TableReplicaAddWithCopyProc}) {
    cluster.On(proc).EditReply<TableReplicaAddResponse>([](auto& reply) {
      reply.set_dcinfo(DC_ENABLED);
      reply.set_cloginfo(CLOG_GATEWAYS_NOT_CONFIGURED);
      reply.set_siinfo(SI_ARRAY_FIELD_TYPE_CONFLICTING);
    });
  }

  TableReplicaDesc plain, changeLog, index, lookalike, edit;
  plain.set_clustername("c2");
  plain.set_tablepath("/dst");
  changeLog.set_replicaclassname("ChangeLog");
  changeLog.set_topicname("/s:t");
  index.set_replicaclassname("vektdb.si");
  index.set_tablepath("/ix");
  index.mutable_siinfo()->set_indexname("ix");
  lookalike.set_replicaclassname("ChangeLogs");
  lookalike.set_clustername("c4");
  lookalike.set_tablepath("/other");
  edit.set_throttle(true);
  TableReplAutoSetupInfo setup;
  setup.set_multimaster(true);
  TableUpstreamDesc upstream;
  upstream.set_clustername("c3");
  upstream.set_tablepath("/up");

  // The statistics as the server sent them.
  std::string statSent;
  cluster.On(TabletStatProc).Once().EditReply<TabletStatResponse>([&](auto& reply) {
    statSent = reply.SerializeAsString();
  });

  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result =
      RunJava({"table-links", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
               getVektBuildVersion(), getVektBuildVersionId(), FidText(tablets[0].fid()),
               FidText(tablets[1].fid()), HexOf(plain), HexOf(changeLog), HexOf(index),
               HexOf(lookalike), HexOf(setup), HexOf(edit), HexOf(upstream)});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos) << "a complaint of the JNI checks";
  EXPECT_EQ(Marked(result.output), "regions | 0 | 0 | 22 | 0 | 22 | " + HexOf(statSent) +
                                       " 0 | 0 | 22 | 22 null 22 | 22 null 22 | 22 null 22\n"
                                       "replicas | 3 0 | 4 0 | 6 0 | 3 0 | 0 17 | 3 0 | 0 22 | "
                                       "0 136 /vekt/other/real/x | 0 | 0 | 22 | 0 | 2 | 22\n"
                                       "upstreams | 0 | 17 | 0 | 2 | 22 | 22\n");
  // Split at the middle row, the too small one twice, and merged back; a compaction type outside
  // the eight and a fid text that does not parse send nothing.
  ASSERT_EQ(cluster.Tablets(regions).size(), 2u);
  EXPECT_EQ(cluster.Tablets(regions)[1].startkey(), "m");
  EXPECT_EQ(cluster.Requests<TabletSplitRequest>(TabletSplitProc).size(), 3u);
  EXPECT_EQ(cluster.Requests<TabletCompactRequest>(TabletCompactProc).size(), 1u);
  // Replicas: the auto-setup as Java gave it, an edit by name without a topic and one by topic,
  // and the look-alike removed.
  const auto adds = cluster.Requests<TableReplicaAddRequest>(TableReplicaAddProc);
  ASSERT_EQ(adds.size(), 6u);
  EXPECT_TRUE(adds[5].autosetupinfo().multimaster());
  const auto edits = cluster.Requests<TableReplicaEditRequest>(TableReplicaEditProc);
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_FALSE(edits[0].has_replicatopicname());
  EXPECT_EQ(edits[0].replicaclustername(), "c2");
  EXPECT_TRUE(edits[0].allowallcfs());
  EXPECT_EQ(edits[1].replicatopicname(), "/s:t");
  EXPECT_FALSE(edits[1].allowallcfs());
  const minicluster::TableRecord stored = cluster.Table(table);
  ASSERT_EQ(stored.replicas_size(), 3);
  TableReplicaDesc edited;
  edited.ParseFromString(stored.replicas(0));
  EXPECT_EQ(edited.clustername(), "c2");
  EXPECT_TRUE(edited.throttle());
  EXPECT_EQ(stored.upstreams_size(), 0);
  // The tablets take up the schema after each replica added or edited, and once after the upstream
  // was added, which the table client asks for itself.
  EXPECT_EQ(cluster.Requests<SchemaRefreshRequest>(SchemaRefreshProc).size(), 5u + 2u + 1u);
}

}  // namespace
}  // namespace vekt::fs
