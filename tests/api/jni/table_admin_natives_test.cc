// The natives that open and create tables, change their column families and attributes and read
// their basic flags, run in a real virtual machine against the mini cluster.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "cluster/fid.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelcommon.pb.h"
#include "proto/runnelserver.pb.h"
#include "tests/api/jni/java_run.h"
#include "vekt/version.h"

namespace vekt::fs {
namespace {

std::string Hex(const std::string& bytes) {
  std::string hex;
  char pair[3];
  for (const unsigned char c : bytes) {
    snprintf(pair, sizeof(pair), "%02x", c);
    hex += pair;
  }
  return hex;
}

std::string Hex(const google::protobuf::MessageLite& message) {
  return Hex(message.SerializeAsString());
}

TableAttr AttrOf(const minicluster::TableRecord& table) {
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
  const test::ProgramResult result =
      RunJava({"table-admin", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
               getVektBuildVersion(), getVektBuildVersionId(), FidText(table), FidText(file),
               Hex(attr), Hex(aces), Hex(family), Hex(tagged), Hex(compactOn), Hex(compactOff)});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos) << "a complaint of the JNI checks";
  const FidMsg made = cluster.Stat("/t/new").fid;
  const MiniCluster::Node master = cluster.NodeNamed(cluster.MasterOf(made.cid()));
  const auto flags = [&](const FidMsg& fid) {
    const TableAttr stored = AttrOf(cluster.Table(fid));
    OpenBasicAttrs basic;
    basic.set_isjson(stored.json());
    basic.set_hassecondaryindex(stored.hassecondaryindex());
    basic.set_isrunnel(stored.isrunneltable());
    basic.set_isolt(stored.isolt());
    return Hex(basic);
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
  const TableAttr stored = AttrOf(cluster.Table(table));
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

}  // namespace
}  // namespace vekt::fs
