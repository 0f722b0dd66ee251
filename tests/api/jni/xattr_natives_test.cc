// The natives of extended attributes, access-control entries and permissions, run in a real
// virtual machine against the mini cluster.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "cluster/fid.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/common.pb.h"
#include "proto/fileserver.pb.h"
#include "tests/api/jni/java_run.h"
#include "vekt/version.h"

namespace vekt::fs {
namespace {

FileACEs Aces(std::initializer_list<std::pair<int, const char*>> entries) {
  FileACEs aces;
  for (const auto& [type, expression] : entries) {
    FileACE& ace = *aces.add_aces();
    if (type != 0) ace.set_accesstype(static_cast<FSAccessType>(type));
    ace.set_boolexp(expression);
  }
  return aces;
}

// The reply that a read of a value gives Java.
std::string Reply(const std::string& value) {
  GetXAttrResponse reply;
  reply.set_status(0);
  reply.set_value(value);
  return HexOf(reply);
}

// Attributes set, read, listed and removed, "ace" and names the client refuses, and the frame's
// refusals; entries stored in place or merged, one per type in the order of the types, those
// without a type left out; a hint passed on as a fid, a read from a copy the container lacks; and
// the permission bits granted.
TEST(JavaNativesXattrs, AttributesAcesAndPermissions) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  cluster.Put("/x/f", "f");
  cluster.Put("/x/h", "h");
  cluster.Symlink("/out", "/vekt/other/real");

  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result =
      RunJava({"xattrs", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
               getVektBuildVersion(), getVektBuildVersionId(),
               HexOf(Aces({{AceExecute, "u:3"}, {AceRead, "u:1"}})),
               HexOf(Aces({{AceWrite, "u:2"}})), HexOf(Aces({{AceRead, "u:9"}, {0, "x"}})),
               HexOf(Aces({{AceWrite, "a"}, {AceWrite, "b"}, {AceRead, "r"}})), HexOf(FileACEs())});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos) << "a complaint of the JNI checks";
  ListXAttrResponse listed;
  listed.set_status(0);
  listed.add_names("user.a");
  const std::string readExec =
      Reply(Aces({{AceRead, "u:1"}, {AceExecute, "u:3"}}).SerializeAsString());
  EXPECT_EQ(Marked(result.output),
            "xattr | 0 " + Reply("v1") + " " + HexOf(listed) +
                " | ace 22 22 | ACE 22 22 | user.ace 0 0 | nothing 22 22 | 22 22 | 22 -5 | 0 " +
                Reply("") + " | 0 null 2 | -1 -5 null -5 22 null 136 /vekt/other/real/x\n" +
                "ace | null 2 | 0 " + readExec + " | 0 " +
                Reply(Aces({{AceRead, "u:1"}, {AceWrite, "u:2"}, {AceExecute, "u:3"}})
                          .SerializeAsString()) +
                " | 0 " +
                Reply(Aces({{AceRead, "u:9"}, {AceWrite, "u:2"}, {AceExecute, "u:3"}})
                          .SerializeAsString()) +
                " | 0 " + Reply(Aces({{AceRead, "r"}, {AceWrite, "b"}}).SerializeAsString()) +
                " | 0 " + Reply("") + " | 22 22 0 -1 -5 | " + readExec +
                " 0 null 22 | 0 null 2 -1 -5 | 5 -5 0 2 -1 -5\n");
  // The hint went as the fid of its path.
  int hinted = 0;
  for (const auto& r : cluster.Requests<SetXAttrRequest>(SetXAttrProc)) {
    if (r.has_hintace()) {
      EXPECT_EQ(Fid(r.hintace()), Fid(cluster.Stat("/x/f").fid));
      EXPECT_EQ(Fid(r.node()), Fid(cluster.Stat("/x/h").fid));
      ++hinted;
    }
  }
  EXPECT_EQ(hinted, 1);
}

// Without the cluster's feature for them the file server refuses to store entries: setace gives
// its 38 to Java and stores nothing. A name outside the namespaces is refused before anything is
// sent.
TEST(JavaNativesXattrs, AcesNeedTheClusterFeature) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  cluster.Put("/x/f", "f");
  cluster.SetFeature("fsrv.feature.fileace.support", false);
  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result =
      RunJava({"aces-off", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
               getVektBuildVersion(), getVektBuildVersionId(), HexOf(Aces({{AceRead, "u:1"}}))});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos) << "a complaint of the JNI checks";
  EXPECT_EQ(Marked(result.output), "38 38 null 2 | 22 22 0 0\n");
  // The refused entries and user.a; nothing for "users.a".
  EXPECT_EQ(cluster.Count(SetXAttrProc), 2u);
}

// An entry stored through a path whose cached fid no longer names the file: the server's ENOENT
// makes the native forget the path and store once more, which then holds.
TEST(JavaNativesXattrs, AnAceStoredThroughAStalePathIsStoredOnceMore) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  cluster.Put("/x/f", "f");
  cluster.On(SetXAttrProc).Once().EditReply<SetXAttrResponse>([](auto& reply) {
    reply.set_status(ENOENT);
  });
  const FileACEs aces = Aces({{AceRead, "u:1"}});
  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result =
      RunJava({"aces-off", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
               getVektBuildVersion(), getVektBuildVersionId(), HexOf(aces)});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(Marked(result.output), "0 0 " + Reply(aces.SerializeAsString()) + " 0 | 22 22 0 0\n");
  // The refused try, the one after it, and user.a.
  EXPECT_EQ(cluster.Count(SetXAttrProc), 3u);
}

}  // namespace
}  // namespace vekt::fs
