// The natives that change, print and name security policies and name a container's master, run
// in a real virtual machine against the mini cluster.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cluster/fid.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/fileserver.pb.h"
#include "proto/policyserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "tests/api/jni/java_run.h"
#include "tests/support/test_client.h"
#include "vekt/version.h"

namespace vekt::fs {
namespace {

// Changes over a tree with a link, which the walk follows, until a refused id stops it at the
// first entry; an entry that fails in the middle fails the call but not the others; the
// refusals of the arguments; the printed tree; names in the caller's order and what the client
// has learnt of them; and a container's master.
TEST(JavaNativesPolicies, ChangePrintNameAndLookUp) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  cluster.Put("/p/a", "a");
  cluster.Put("/p/b/c", "c");
  cluster.Put("/q/f", "f");
  cluster.Symlink("/p/l", "/q");
  const uint32_t p1 = cluster.CreatePolicy("p1");
  const uint32_t p2 = cluster.CreatePolicy("p2");
  const uint32_t p3 = cluster.CreatePolicy("p3");
  const FidMsg middle = cluster.Stat("/p/b/c").fid;
  cluster.On(SetattrSUProc)
      .If<SetattrRequest>([&](const auto& r) { return Fid(r.node()) == Fid(middle); })
      .Once()
      .Fail(EACCES);
  const uint32_t cid = cluster.Stat("/p").fid.cid();

  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result =
      RunJava({"policies", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
               getVektBuildVersion(), getVektBuildVersionId(), std::to_string(p1),
               std::to_string(p2), std::to_string(p3), "4242", std::to_string(cid)});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos) << "a complaint of the JNI checks";
  const MiniCluster::Node master = cluster.NodeNamed(cluster.MasterOf(cid));
  EXPECT_EQ(Marked(result.output),
            "change | true 0 | 13 0 0 0 0 | 22 22 22 22 22 22 2 22\n"
            "names | p3,p1 -5 | p1 2 | [] -5 | null 22 | [" +
                std::to_string(p1) + "=p1, " + std::to_string(p2) + "=p2, " + std::to_string(p3) +
                "=p3] 0\n"
                "server | " +
                DottedAddress(master.ip) + ":" + std::to_string(master.port) + " -5 | null 2\n");
  // The tree as the library printed it, a link's target under the link's path.
  std::vector<std::string> printed;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("/p")) printed.push_back(line);
  }
  std::ranges::sort(printed);
  EXPECT_EQ(printed, (std::vector<std::string>{"/p p1", "/p/a", "/p/b p3", "/p/b/c p1", "/p/l p1",
                                               "/p/l/f p1"}));
  // Each entry's set: the one that failed got it from the second add, the link's target through
  // the link; and only changes were stored, none for the refused id.
  TestClient client(cluster);
  const auto ids = [&](const char* path) {
    std::vector<uint32_t> found;
    const uint32_t composite = cluster.Stat(path).attr.compositepolicyid();
    if (composite != 0) {
      EXPECT_EQ(client->FillSecurityPolicyIds(composite, &found), 0);
    }
    return found;
  };
  EXPECT_EQ(ids("/p"), std::vector<uint32_t>{p1});
  EXPECT_TRUE(ids("/p/a").empty());
  EXPECT_EQ(ids("/p/b"), std::vector<uint32_t>{p3});
  EXPECT_EQ(ids("/p/b/c"), std::vector<uint32_t>{p1});
  EXPECT_EQ(ids("/q/f"), std::vector<uint32_t>{p1});
  EXPECT_EQ(cluster.Count(SetattrSUProc), 6u + 1u + 1u + 4u + 1u);
}

// Names resolved in their order, empty ones skipped, those before an unknown one kept with its
// error, and a known one asked of the policy server once; the cluster group as the metadata service
// sent it; and data masks, whose Java class here cannot be used, by name and by id.
TEST(JavaNativesPolicies, IdsByNameClusterGroupAndMasks) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  const std::string p1 = std::to_string(cluster.CreatePolicy("p1"));
  const std::string p2 = std::to_string(cluster.CreatePolicy("p2"));
  std::string group;
  {
    TestClient client(cluster);
    group = HexOf(client->GetCGInfoAndUpdateGlobalConf());
  }
  cluster.ClearCalls();

  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result =
      RunJava({"policy-ids", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
               getVektBuildVersion(), getVektBuildVersionId()});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos) << "a complaint of the JNI checks";
  const std::string ids = "ids | [" + p1 + ", " + p2 + "] -5 | [" + p1 + ", " + p2 +
                          "] 2 | null 2 | null 22 | null -5 | null 22\n";
  EXPECT_EQ(Marked(result.output),
            ids + ids + "group " + group +
                "\nmasks | true 22 | true 22 | true 2 | vkddm_redact -5 | vkddm_date -5 | null 2 | "
                "null 2\n");
  // A name is asked of the policy server until it is known, and an empty one never.
  std::map<std::string, int> asked;
  for (const auto& request : cluster.Requests<LookupSecurityPolicyRequest>(
           MiniCluster::Proc(ProgramId::PolicyServer, LookupSecurityPolicyProc))) {
    for (const std::string& name : request.policynames()) ++asked[name];
  }
  EXPECT_EQ(asked["p1"], 1);
  EXPECT_EQ(asked["p2"], 1);
  EXPECT_GE(asked["zz"], 2);
  EXPECT_EQ(asked.count(""), 0u);
}

}  // namespace
}  // namespace vekt::fs
