// The put natives, run in a real virtual machine against the mini cluster: seeded puts and
// deletes of every type and completion mode, each round read back and compared with the
// harness's model; the chain of completions of one buffer, a flush that fails, a completion
// that throws; and the rows refused for what they promise and do not hold.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>

#include "minicluster/fixture/mini_cluster.h"
#include "proto/dbserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "tests/api/jni/java_run.h"
#include "vekt/version.h"

namespace vekt::fs {
namespace {

uint64_t WriteSeed() {
  if (const char* given = std::getenv("VEKT_TEST_SEED")) return std::strtoull(given, nullptr, 10);
  return std::random_device()();
}

TEST(JavaNativesTableWrites, PutsAndDeletesMatchTheModelAndCompleteOncePerBuffer) {
  SKIP_IF_SANITIZED();
  const uint64_t seed = WriteSeed() % 1000000007;
  SCOPED_TRACE("VEKT_TEST_SEED=" + std::to_string(seed));
  MiniCluster cluster;
  cluster.CreateTable("/t", {.families = {{1, "default"}, {2, "cf2"}}, .splitKeys = {"m"}});
  const FidMsg failing = cluster.CreateTable("/f", {.families = {{1, "default"}}}).front().fid();
  cluster.Put("/plain", "x");
  cluster.On({ProgramId::DBServer, PutProc})
      .If<PutRequest>([&](const PutRequest& r) {
        return r.tablet().cid() == failing.cid() && r.tablet().cinum() == failing.cinum() &&
               r.tablet().uniq() == failing.uniq();
      })
      .Fail(ENOSPC);

  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result = RunJava(
      {"table-writes", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
       getVektBuildVersion(), getVektBuildVersionId(), "/t", "/f", "/plain", std::to_string(seed)});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos)
      << "a complaint of the JNI checks: "
      << result.output.substr(std::min(result.output.find("WARNING"), result.output.size()), 300);
  EXPECT_EQ(Marked(result.output),
            "model true true true\n"
            "chain 0 1 true true true true 0 -7\n"
            "failed 28 28 true 0 28\n"
            "throwing 2 0\n"
            "refused nullarray 22 | empty 0 | hole 22 | handles 22 22 22 22 | "
            "cells 22 22 22 22 22 22 22 22 22 22 | nothing 0 | flush 22 22 0\n"
            "absent 11\n");
}

}  // namespace
}  // namespace vekt::fs
