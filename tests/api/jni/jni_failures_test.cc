// The natives after a JNI function failed as it fails when memory runs out: each gives up at
// once, with its refusal, and asks the machine for nothing while the failure's exception is
// pending (whose checks would complain), nor leaves it pending for Java.

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "minicluster/fixture/mini_cluster.h"
#include "proto/zivus3server.pb.h"
#include "tests/api/jni/java_run.h"
#include "vekt/version.h"

namespace vekt::fs {
namespace {

TEST(JavaNativesJniFailures, NothingIsAskedAfterAFailedConversion) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  cluster.Put("/x/f", "f");
  cluster.MakeDir("/bk");
  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const std::string log = testing::TempDir() + "jni-failures-trace";
  const test::ProgramResult result =
      RunJava({"jni-failures", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
               getVektBuildVersion(), getVektBuildVersionId()},
              {"VEKT_GTRACE_DEFAULT_PATH=" + log}, JNI_MASKS_JAR);
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos) << result.output;
  S3AddBucketResponse refused;
  refused.set_status(EINVAL);
  const std::string bucket = HexOf(refused) + " 22";
  EXPECT_EQ(Marked(result.output),
            "failures | mask null 12 | mask null 12 | containers null 12 | bucket " + bucket +
                " | bucket " + bucket +
                " | family 22 | family 22 | stats null 22 | stats null 22 | replica 22 | replica "
                "22 | add replica 0 22 | add replica 0 22 | setxattr 12 12 | getxattr null 22\n");
  EXPECT_EQ(cluster.Count(SetXAttrProc), 0u);
  // Arrays whose elements could not be had are told apart from arrays that do not parse.
  std::ifstream file(log);
  const std::string traced((std::istreambuf_iterator<char>(file)), {});
  for (const char* line : {"AddTableReplica failed, could not get TableReplicaDesc",
                           "AddTableReplica failed, could not get TableRepAutoSetupInfo"}) {
    EXPECT_NE(traced.find(line), std::string::npos) << line << "\n" << traced;
  }
  EXPECT_EQ(traced.find("could not be parsed"), std::string::npos) << traced;
}

}  // namespace
}  // namespace vekt::fs
