// A table's replicas, indexes and change logs, added, changed and removed through the mini
// cluster's table service.
#include <gtest/gtest.h>

#include "proto/dbserver.pb.h"
#include "tests/table/admin/admin_rig.h"

namespace vekt::fs {
namespace {

TableReplicaDesc Replica(const std::string& path) {
  TableReplicaDesc desc;
  desc.set_clustername("far");
  desc.set_tablepath(path);
  return desc;
}

// The -1 presets show that the three states are written by the call, and the sent request shows
// which parts of the caller's setup go to the server.
TEST(Replicas, AreAddedAsTheirOwnTableAndWithoutAReplicationUser) {
  AdminRig rig;
  const Fid table = rig.NewTable("t");
  TableReplicaDesc desc = Replica("/r");
  desc.mutable_srctablefid()->set_cid(12345);  // Whatever the caller says, the source is the table.
  TableReplAutoSetupInfo setup;
  setup.set_multimaster(true);
  setup.mutable_repluser()->set_uid(77);
  uint64_t vn = 0;
  int dc = -1, clog = -1, si = -1;
  ASSERT_EQ(rig.admin.AddTableReplica(table, desc, &setup, &vn, &dc, &clog, &si), 0);
  EXPECT_GT(vn, 1u);
  EXPECT_EQ(dc, DC_SUPPORTED_NOT_ENABLED);
  EXPECT_EQ(clog, CLOG_NOT_SUPPORTED);  // Said nothing of it.
  EXPECT_EQ(si, SI_ENABLED);
  const auto sent =
      rig.cluster().Requests<TableReplicaAddRequest>(AdminRig::Table(TableReplicaAddProc));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Fid(sent[0].desc().srctablefid()), table);
  EXPECT_TRUE(sent[0].autosetupinfo().multimaster());
  // The user with uid 77 is dropped from the setup, while multimaster stays inside it and is not
  // repeated in the request's own field.
  EXPECT_FALSE(sent[0].autosetupinfo().has_repluser());
  EXPECT_FALSE(sent[0].has_multimaster());

  // One that is to be copied first goes by the other procedure.
  TableReplicaDesc copied = Replica("/c");
  // The state in the descriptor alone picks the procedure; the call is otherwise the same as for a
  // plain add.
  copied.set_rstate(REPLICA_STATE_COPY_SCHEDULE);
  ASSERT_EQ(rig.admin.AddTableReplica(table, copied, nullptr, nullptr, nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(rig.cluster().Count(AdminRig::Table(TableReplicaAddWithCopyProc)), 1u);
  EXPECT_EQ(rig.admin.AddTableReplica(table, copied, nullptr, nullptr, nullptr, nullptr, nullptr),
            EEXIST);

  GetTableSchemaResponse schema;
  ASSERT_EQ(rig.admin.GetTableAttr(table, false, true, &schema), 0);
  // Two and not three: the repeated add of "/c" was refused and left no second entry.
  ASSERT_EQ(schema.replicas_size(), 2);
  EXPECT_EQ(schema.replicas(1).tablepath(), "/c");
}

TEST(Replicas, BeyondTheLimitAnAddIsInvalid) {
  AdminRig rig;
  const Fid table = rig.NewTable("t");
  // Each replica gets its own path, since a repeated one would be refused with EEXIST before the
  // limit is reached.
  for (int i = 0; i < kMaxTableChildren; ++i) {
    ASSERT_EQ(rig.admin.AddTableReplica(table, Replica("/r" + std::to_string(i)), nullptr, nullptr,
                                        nullptr, nullptr, nullptr),
              0);
  }
  int dc = -1;
  EXPECT_EQ(
      rig.admin.AddTableReplica(table, Replica("/more"), nullptr, nullptr, &dc, nullptr, nullptr),
      EINVAL);
  // The state is written even though the add failed: dc no longer holds its -1.
  EXPECT_EQ(dc, DC_NOT_SUPPORTED);
}

TEST(Replicas, AreChangedAndRemoved) {
  if (system("protoc --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no protoc";
  AdminRig rig;
  const Fid table = rig.NewTable("t");
  ASSERT_EQ(
      rig.admin.AddTableReplica(table, Replica("/r"), nullptr, nullptr, nullptr, nullptr, nullptr),
      0);
  TableReplicaDesc change;
  change.set_ispaused(true);
  uint64_t vn = 0;
  ASSERT_EQ(rig.admin.EditTableReplica(table, "far", "/r", nullptr, change, false, &vn), 0);
  // The flag goes even when false; no topic when none is given.
  const std::string decoded = rig.LastRequestDecoded(TableReplicaEditProc);
  // The decoded text has one field per line, by number. The newline in front ties the match to a
  // whole top-level line, so that neither a field 16 nor an indented nested field can pass for
  // field 6.
  EXPECT_NE(decoded.find("\n6: 0\n"), std::string::npos) << decoded;
  EXPECT_EQ(decoded.find("\n7: "), std::string::npos) << decoded;
  // An unknown path is the server's ENOENT to give, while a missing cluster name makes the
  // arguments themselves invalid.
  EXPECT_EQ(rig.admin.EditTableReplica(table, "far", "/nowhere", nullptr, change, false, &vn),
            ENOENT);
  EXPECT_EQ(rig.admin.EditTableReplica(table, nullptr, "/r", nullptr, change, false, &vn), EINVAL);

  GetTableSchemaResponse schema;
  ASSERT_EQ(rig.admin.GetTableAttr(table, false, true, &schema), 0);
  ASSERT_EQ(schema.replicas_size(), 1);
  // Only ispaused was set in the change, and the failed edits after it have not undone it.
  EXPECT_TRUE(schema.replicas(0).ispaused());

  ASSERT_EQ(rig.admin.RemoveTableReplica(table, Replica("/r")), 0);
  // The first remove took the entry away, so the same descriptor now matches nothing.
  EXPECT_EQ(rig.admin.RemoveTableReplica(table, Replica("/r")), ENOENT);
}

TEST(Replicas, ReservedClassNamesAreTheStoresOwn) {
  const DBInternalDefaults defaults;
  EXPECT_EQ(defaults.replicaclassnameforsindex(), "vektdb.si");
  EXPECT_EQ(defaults.replicaclassnameforchangelog(), "ChangeLog");
  EXPECT_EQ(defaults.replicaclassnameforrunnellogcompaction(), "lcindex");
  // The names are field defaults: reading an unset field gives them, but an unset field is not
  // serialized, so the message takes no bytes.
  EXPECT_EQ(defaults.SerializeAsString(), "");
}

}  // namespace
}  // namespace vekt::fs
