// A table opened for Java by a path that names a cluster: the client's own cluster's is its table,
// the same as by the path within it, and another cluster's is answered 136 with the path as the
// trail, which that cluster's own client then opens.

#include <gtest/gtest.h>

#include <string>

#include "minicluster/fixture/mini_cluster.h"
#include "tests/api/jni/java_run.h"
#include "vekt/version.h"

namespace vekt::fs {
namespace {

TEST(JavaTablePaths, APathNamingTheClientsClusterIsItsTableAndAnotherIsFollowedThere) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  MiniCluster beta({.name = "beta"});
  cluster.CreateTable("/t");
  beta.CreateTable("/b");
  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const MiniCluster::Node betaZivu = beta.NodeNamed("zivu1");
  const std::string own = "/vekt/" + cluster.name() + "/t";
  const test::ProgramResult result = RunJava(
      {"table-cluster-paths", getVektBuildVersion(), getVektBuildVersionId(), cluster.name(),
       DottedAddress(zivu.ip), std::to_string(zivu.port), beta.name(), DottedAddress(betaZivu.ip),
       std::to_string(betaZivu.port), own, "/t", "/vekt/beta/b", "/vekt/beta/t"});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos) << result.output;
  EXPECT_EQ(Marked(result.output), own +
                                       " first 0 null\n"
                                       "/t first 0 null\n"
                                       "/vekt/beta/b none 136 /vekt/beta/b then true 0\n"
                                       "/vekt/beta/t none 136 /vekt/beta/t then false 2\n");
}

}  // namespace
}  // namespace vekt::fs
