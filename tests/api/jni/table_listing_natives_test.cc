// The natives that list a table's upstreams, replicas, indexes, attributes and families, run in
// a real virtual machine against the mini cluster.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cluster/fid.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/dbserver.pb.h"
#include "tests/api/jni/java_run.h"
#include "tests/api/jni/protoc_text.h"
#include "tests/support/test_client.h"
#include "vekt/version.h"

namespace vekt::fs {
namespace {

template <typename Reply>
Reply EmptyListing() {
  Reply reply;
  reply.set_status(0);
  return reply;
}

// Each result as the table service sent it, with what the table holds: two upstreams, three
// replicas, two indexes and four families; a zero-length array for a table without upstreams or
// replicas; the frame's refusals.
TEST(JavaNativesTableListing, UpstreamsReplicasAttributesFamilies) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  const FidMsg full =
      cluster.CreateTable("/t/full", {.families = {{1, "default"}, {2, "b"}, {3, "c"}, {4, "d"}}})
          .front()
          .table();
  cluster.CreateTable("/t/empty");
  cluster.Symlink("/out", "/vekt/other/real");
  {
    TestClient client(cluster);
    uint64_t vn = 0;
    for (const char* path : {"/u1", "/u2"}) {
      TableUpstreamDesc up;
      up.set_clustername("c");
      up.set_tablepath(path);
      ASSERT_EQ(client->tableAdmin().AddTableUpstream(Fid(full), up, &vn), 0);
    }
    for (int i = 0; i < 5; ++i) {
      TableReplicaDesc replica;
      replica.set_clustername("c");
      replica.set_tablepath("/r" + std::to_string(i));
      if (i >= 3) {
        replica.set_replicaclassname("vektdb.si");
        replica.mutable_siinfo()->set_indexname("ix" + std::to_string(i));
      }
      ASSERT_EQ(client->tableAdmin().AddTableReplica(Fid(full), replica, nullptr, &vn, nullptr,
                                                     nullptr, nullptr),
                0);
    }
    TableAttr attr;
    attr.set_autosplit(true);
    ASSERT_EQ(client->tableAdmin().ModifyTableAttr(Fid(full), &attr, nullptr, false, 0, &vn,
                                                   nullptr, nullptr),
              0);
  }

  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result =
      RunJava({"table-lists", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
               getVektBuildVersion(), getVektBuildVersionId()});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos) << "a complaint of the JNI checks";
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(Marked(result.output));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string>& fields = rows.emplace_back();
    for (size_t at = 0, end; at != std::string::npos;
         at = end == std::string::npos ? end : end + 3) {
      end = line.find(" | ", at);
      fields.push_back(line.substr(at, end == std::string::npos ? end : end - at));
    }
  }
  ASSERT_EQ(rows.size(), 4u) << result.output;
  // The full table, field by field: upstreams and both listings of replicas as the server keeps
  // them, its attributes with their fid, and the families listed with their fid or from the
  // schema.
  const std::vector<std::string>& f = rows[0];
  ASSERT_EQ(f.size(), 7u);
  const auto parsed = [&](const std::string& field, auto* message) {
    EXPECT_TRUE(field.ends_with(" 0")) << field;
    return message->ParseFromString(BytesOf(field.substr(0, field.size() - 2)));
  };
  TableUpstreamListResponse upstreams;
  ASSERT_TRUE(parsed(f[1], &upstreams));
  ASSERT_EQ(upstreams.upstreams_size(), 2);
  EXPECT_EQ(upstreams.upstreams(1).tablepath(), "/u2");
  TableReplicaListResponse replicas, indexes;
  ASSERT_TRUE(parsed(f[2], &replicas));
  ASSERT_TRUE(parsed(f[3], &indexes));
  ASSERT_EQ(replicas.replicas_size(), 3);
  EXPECT_EQ(replicas.replicas(2).tablepath(), "/r2");
  ASSERT_EQ(indexes.replicas_size(), 2);
  EXPECT_EQ(indexes.replicas(0).siinfo().indexname(), "ix3");
  GetTableSchemaResponse schema;
  ASSERT_TRUE(parsed(f[4], &schema));
  EXPECT_TRUE(schema.attr().autosplit());
  EXPECT_EQ(Fid(schema.tablefid()), Fid(full));
  for (const int i : {5, 6}) {
    ColumnFamilyScanResponse families;
    ASSERT_TRUE(parsed(f[i], &families));
    ASSERT_EQ(families.cfattrlist_size(), 4);
    EXPECT_EQ(families.cfattrlist(3).schfamily().name(), "d");
    if (i == 5) {
      EXPECT_EQ(Fid(families.tablefid()), Fid(full));
    }
  }
  // The same bytes as protoc reads them from the definitions alone.
  const auto text = [&](const char* type, const std::string& field) {
    return "\n" +
           ProtocText(type, "proto/dbserver.proto", BytesOf(field.substr(0, field.size() - 2)));
  };
  const std::string upstreamText = text("vekt.fs.TableUpstreamListResponse", f[1]);
  EXPECT_EQ(Occurrences(upstreamText, "\nupstreams {"), 2u) << upstreamText;
  EXPECT_NE(upstreamText.find("tablepath: \"/u2\""), std::string::npos) << upstreamText;
  const std::string attrText = text("vekt.fs.GetTableSchemaResponse", f[4]);
  EXPECT_NE(attrText.find("\nattr {\n  autosplit: true\n"), std::string::npos) << attrText;
  const std::string fidText = "\ntablefid {\n  cid: " + std::to_string(full.cid()) +
                              "\n  cinum: " + std::to_string(full.cinum()) +
                              "\n  uniq: " + std::to_string(full.uniq()) + "\n}\n";
  EXPECT_NE(attrText.find(fidText), std::string::npos) << attrText;
  const std::string familyText = text("vekt.fs.ColumnFamilyScanResponse", f[5]);
  EXPECT_EQ(Occurrences(familyText, "\ncfattrlist {"), 4u) << familyText;
  EXPECT_NE(familyText.find("name: \"d\""), std::string::npos) << familyText;
  EXPECT_NE(familyText.find(fidText), std::string::npos) << familyText;
  // Nothing to list is an empty reply, not null.
  EXPECT_EQ(rows[1][1], HexOf(EmptyListing<TableUpstreamListResponse>()) + " 0");
  EXPECT_EQ(rows[1][2], HexOf(EmptyListing<TableReplicaListResponse>()) + " 0");
  EXPECT_EQ(rows[2], (std::vector<std::string>{"null", "null 22", "null 22", "null 22", "null 22",
                                               "null 22", "null 22"}));
  EXPECT_EQ(rows[3][1], "null 136 /vekt/other/real/x");
}

}  // namespace
}  // namespace vekt::fs
