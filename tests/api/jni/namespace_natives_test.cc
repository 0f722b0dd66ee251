// The natives that make, remove and rename entries and tie fids to paths, run in a real virtual
// machine against the mini cluster.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "cluster/fid.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/fileserver.pb.h"
#include "tests/api/jni/java_run.h"
#include "vekt/version.h"

namespace vekt::fs {
namespace {

template <typename Request>
int CountNamed(MiniCluster& cluster, MiniCluster::Proc proc, const std::string& name) {
  int count = 0;
  for (const Request& r : cluster.Requests<Request>(proc)) count += r.name() == name;
  return count;
}

// Creates by path that reuse, empty or refuse what is there and retry once after a stale answer;
// creates below a fid; removals whose lost reply is checked against the fid; renames into a
// directory or onto a name, checked at the destination after a lost reply; paths into another
// cluster reported with the trail to the object there; and the fid-to-path natives.
TEST(JavaNativesNamespace, CreateRemoveRenameAndFidPaths) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  cluster.MakeDir("/n");
  cluster.MakeDir("/m");
  cluster.Put("/old", "old contents");
  cluster.Put("/old2", "kept");
  cluster.Put("/old3", "kept");
  cluster.MakeDir("/dir");
  const FidMsg refused = cluster.Put("/refused", "not emptied");
  cluster.Symlink("/out", "/vekt/other/real");
  const FidMsg p = cluster.MakeDir("/p");
  cluster.Put("/r/file", "f");
  cluster.Put("/r/target", "t");
  cluster.Symlink("/r/link", "target");
  cluster.MakeDir("/r/empty");
  cluster.Put("/r/full/x", "x");
  cluster.Put("/r/full2/sub/y", "y");
  cluster.Put("/r/ghost", "g");
  cluster.Put("/r/kept", "k");
  cluster.Put("/s/a", "a");
  cluster.MakeDir("/s/d");
  cluster.Put("/s/b", "b");
  cluster.Put("/s/g", "g");
  cluster.Symlink("/s/ld", "d");
  cluster.Put("/s/h", "h");
  cluster.Put("/s/j", "j");
  cluster.Put("/s/l", "l");
  const FidMsg file = cluster.Put("/q/file", "q");
  const FidMsg link = cluster.Symlink("/q/link", "file");
  const FidMsg other = cluster.Put("/q/other", "o");
  const auto tablets = cluster.CreateTable("/q/table");

  for (const MiniCluster::Proc proc : {SetattrProc, SetattrSUProc}) {
    cluster.On(proc)
        .If<SetattrRequest>([&](const auto& r) { return Fid(r.node()) == Fid(refused); })
        .Fail(EACCES);
  }
  cluster.On(CreateProc)
      .If<CreateRequest>([](const auto& r) { return r.name() == "stalec"; })
      .Once()
      .Fail(ESTALE);
  // Served, and then answered as if the entry had been missing.
  cluster.On(UnlinkProc)
      .If<UnlinkRequest>([](const auto& r) { return r.name() == "ghost"; })
      .EditReply<UnlinkResponse>([](auto& reply) { reply.set_status(ENOENT); });
  cluster.On(UnlinkProc)
      .If<UnlinkRequest>([](const auto& r) { return r.name() == "kept"; })
      .Fail(ENOENT);
  cluster.On(RenameProc)
      .If<RenameRequest>([](const auto& r) { return r.srcname() == "h"; })
      .EditReply<RenameResponse>([](auto& reply) { reply.set_status(ENOENT); });
  cluster.On(RenameProc)
      .If<RenameRequest>([](const auto& r) { return r.srcname() == "j"; })
      .Fail(ENOENT);

  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result =
      RunJava({"namespace", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
               getVektBuildVersion(), getVektBuildVersionId(), FidText(p), FidText(file),
               FidText(link), FidText(tablets.front().fid()), FidText(other)});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos) << "a complaint of the JNI checks";
  const std::string y = FidText(cluster.Stat("/p/x/y").fid);
  EXPECT_EQ(Marked(result.output),
            "create | h 0 | 0 2 | h 0 | h 0 | h 17 | h 17 | 0 17 | 0 17 | 0 22 | 0 22 | "
            "0 136 /vekt/other/real/x | 0 13 | h 0 | 0 22 | 0 22\n"
            "createFid | h 0 | h 0 | 0 17 | 0 17 | 0 17 | 0 20 | 0 22 | 0 22 | h 0 | 0 22 | 0 22\n"
            "mkdirsFid | " +
                y + " 0 | " + y + " 0 | " + y +
                " 0 | null 22 | null 22 | null 20\n"
                "remove | 0 0 | 0 0 | 0 0 | 39 39 | 0 0 | 22 22 | 2 2 | "
                "136 136 /vekt/other/real/x | 0 0 | 2 2 | 22 22 | -1 22\n"
                "rename | 0 0 | 0 0 | 0 0 | 0 0 | 2 2 | 22 22 | 22 22 | -1 1 | "
                "136 136 /vekt/other/real/x | 2 2 | 136 136 /vekt/other/real\n"
                "fidpath null 0 /recorded 0 /recorded 0 /third 22 | /q/other null null null\n");

  // Creates: the walk made the missing parents with the caller's mode and chunk size.
  EXPECT_TRUE(cluster.Exists("/n/new"));
  EXPECT_TRUE(cluster.Exists("/m/a/b/f"));
  EXPECT_EQ(cluster.Stat("/m/a").attr.mode() & 0777, 0740u);
  EXPECT_EQ(cluster.Stat("/m/a/b/f").attr.chunksize(), 1u << 20);
  EXPECT_EQ(cluster.Get("/old"), "");
  EXPECT_EQ(cluster.Get("/old2"), "kept");
  EXPECT_EQ(cluster.Get("/old3"), "kept");
  EXPECT_EQ(cluster.Get("/refused"), "not emptied");
  EXPECT_TRUE(cluster.Exists("/stalec"));
  EXPECT_EQ(CountNamed<CreateRequest>(cluster, CreateProc, "stalec"), 2);
  EXPECT_FALSE(cluster.Exists("/rel"));
  // By fid.
  EXPECT_EQ(cluster.Get("/p/a/b/f"), "");
  EXPECT_TRUE(cluster.Exists("/p/c"));
  EXPECT_FALSE(cluster.Exists("/p/z"));
  // Removals: a link goes, never its target; a directory with entries stays without `recursive`.
  EXPECT_FALSE(cluster.Exists("/r/file"));
  EXPECT_FALSE(cluster.Exists("/r/link"));
  EXPECT_EQ(cluster.Get("/r/target"), "t");
  EXPECT_FALSE(cluster.Exists("/r/empty"));
  EXPECT_TRUE(cluster.Exists("/r/full/x"));
  EXPECT_FALSE(cluster.Exists("/r/full2"));
  EXPECT_FALSE(cluster.Exists("/r/ghost"));
  EXPECT_TRUE(cluster.Exists("/r/kept"));
  // A removal is never sent twice, whatever it answers.
  EXPECT_EQ(CountNamed<UnlinkRequest>(cluster, UnlinkProc, "ghost"), 1);
  EXPECT_EQ(CountNamed<UnlinkRequest>(cluster, UnlinkProc, "kept"), 1);
  // Renames: into a directory, also through a link to one, and onto a new name.
  EXPECT_EQ(cluster.Get("/s/d/a"), "a");
  EXPECT_EQ(cluster.Get("/s/c"), "b");
  EXPECT_EQ(cluster.Get("/s/d/g"), "g");
  EXPECT_EQ(cluster.Get("/s/i"), "h");
  EXPECT_EQ(cluster.Get("/s/j"), "j");
  EXPECT_EQ(cluster.Get("/s/l"), "l");
  // The rename that failed twice went out twice, after one purge.
  int renamesOfJ = 0;
  for (const auto& r : cluster.Requests<RenameRequest>(RenameProc))
    renamesOfJ += r.srcname() == "j";
  EXPECT_EQ(renamesOfJ, 2);
}

// A recursive removal that fails part-way leaves no trace of what it did remove in the client's
// caches: a second link's fid lives on, so only the caches could still answer for the name.
TEST(JavaNativesNamespace, APartRemovedTreeIsNotAnsweredFromTheCaches) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  cluster.Put("/keep", "shared bytes");
  cluster.MakeDir("/t/s");
  cluster.Put("/t/k", "k");
  cluster.On(UnlinkProc)
      .If<UnlinkRequest>([](const auto& r) { return r.name() == "k"; })
      .Fail(ENOENT);

  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result =
      RunJava({"partial-removal", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
               getVektBuildVersion(), getVektBuildVersionId()});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos) << "a complaint of the JNI checks";
  EXPECT_EQ(Marked(result.output), "remove 39 | 2 | 2 | 0 | 0 | 0\n");
  EXPECT_FALSE(cluster.Exists("/t/s"));
  EXPECT_EQ(cluster.Get("/t/k"), "k");
  EXPECT_EQ(cluster.Get("/keep"), "shared bytes");
}

// Each entry's Java objects are let go as the listing is built: the JNI checks complain when a
// native holds more local references than it asked for.
TEST(JavaNativesNamespace, AListingOfManyEntriesHoldsFewJavaReferences) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  constexpr int kEntries = 5000;
  for (int i = 0; i < kEntries; ++i) cluster.Symlink("/many/" + std::to_string(i), "t");
  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result =
      RunJava({"listing", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
               getVektBuildVersion(), getVektBuildVersionId(), "/many"});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos) << result.output.substr(0, 2000);
  EXPECT_NE(result.output.find("/many/4999->t,"), std::string::npos);
}

}  // namespace
}  // namespace vekt::fs
