// Handles that a careless Java caller passes back to the natives: after their close, closed a
// second time, of another kind, made up, and used while 8 threads close them. Each use gets the
// native's refusal; none ends the virtual machine or reaches an object that is gone.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "minicluster/fixture/mini_cluster.h"
#include "proto/streamdesc.pb.h"
#include "tests/api/jni/java_run.h"
#include "vekt/version.h"

namespace vekt::fs {
namespace {

std::string HandlesUserName() {
  const passwd* me = getpwuid(getuid());
  return me != nullptr ? me->pw_name : "";
}

TEST(JavaHandleNatives, StreamHandlesAfterCloseOfAnotherKindAndRacedByClosesAreRefused) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  RunnelStreamDescriptor desc;
  desc.mutable_runnelattr()->set_defaultnumfeedspertopic(1);
  desc.mutable_runnelattr()->set_autocreatetopics(false);
  const test::ProgramResult result = RunJava({"stream-handles", HexOf(desc), HandlesUserName()});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos) << result.output;
  // The admin's metadata (0 read, else the holder's code), the producer's partition count, and
  // the consumer's poll, commit and seek.
  EXPECT_EQ(Marked(result.output),
            "open 0 1 0 0 0\n"
            "other kind 22 22 -22 -22 22 22 22\n"
            "made up 22 -22 22 22\n"
            "closed 22 22 -22 0 22 1 null 22 22 22\n"
            "closed in completion 0 1 true -22 0\n"
            "race admin ok\n"
            "race producer ok\n"
            "race send ok\n"
            "race poll ok\n"
            "race commit ok\n"
            "race seek ok\n");
}

TEST(JavaHandleNatives, FileTableAndArenaHandlesAfterCloseOfAnotherKindAndRacedByClosesAreRefused) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  cluster.CreateTable("/t", {.families = {{1, "default"}, {2, "cf2"}}});
  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result =
      RunJava({"file-handles", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
               getVektBuildVersion(), getVektBuildVersionId(), "/t"});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos) << result.output;
  // Writes, flushes, advice, reads (the largest int refused), attributes (-1 refused), puts (22
  // refused), flushes of puts, gets and frees of arenas (-22 refused), closes (-22 refused).
  EXPECT_EQ(Marked(result.output),
            "open 0 0 8192 0 0 true\n"
            "again true true 0 0 0 0\n"
            "other kind -22 -22 -22 -22 22 -22 -1\n"
            "made up -22 2147483647 22 -22 -22\n"
            "freed 0 -22\n"
            "close 0 -22 0 -22\n"
            "closed -22 -22 -22 2147483647 -1 22 22 22 -22 -22\n"
            "closers 1 7\n"
            "race write ok\n"
            "race read ok\n"
            "race put ok\n"
            "race get ok\n");
}

}  // namespace
}  // namespace vekt::fs
