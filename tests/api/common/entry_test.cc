// The C functions linked from the library's folders, so that the test can hold the clock.
#include <gmock/gmock.h>
#include <vekt/hdfs.h>

#include "minicluster/fixture/mini_cluster.h"
#include "tests/support/manual_clock.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs {
namespace {

std::string CoreSite() { return test::HomeDir() + "/hadoop/hadoop-3.3.4/etc/hadoop/core-site.xml"; }

// A soft mount gives up on a cluster that has gone, where a hard one would wait for it.
TEST(Entry, AnUnreachableClusterOnASoftMountFailsWithErrno) {
  MiniCluster cluster;
  test::PutFile(CoreSite(),
                "<configuration><property><name>fs.vekt.hardmount</name><value>false</value>"
                "</property></configuration>");
  hdfsFS fs = hdfsConnect("default", 0);
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(hdfsCreateDirectory(fs, "/d"), 0);
  for (const MiniCluster::Node& node : cluster.Nodes()) cluster.Kill(node.name);

  ManualClock clock;
  clock.SkipSleeps();
  char buffer[8];
  const struct {
    const char* name;
    std::function<bool()> failed;
  } kCalls[] = {
      {"exists", [&] { return hdfsExists(fs, "/e") == -1; }},
      {"mkdir", [&] { return hdfsCreateDirectory(fs, "/d/e") == -1; }},
      {"open", [&] { return hdfsOpenFile(fs, "/d/f", O_WRONLY, 0, 0, 0) == nullptr; }},
      {"info", [&] { return hdfsGetPathInfo(fs, "/d") == nullptr; }},
  };
  for (const auto& call : kCalls) {
    errno = 0;
    EXPECT_TRUE(call.failed()) << call.name;
    EXPECT_NE(errno, 0) << call.name;
  }
  // This one returns the error number, and leaves errno alone.
  errno = 0;
  EXPECT_GT(hdfsGetPathFromFid2(fs, 2049, 16, 2, buffer), 0);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(hdfsDisconnect(fs), 0);
}

}  // namespace
}  // namespace vekt::fs
