#include <gmock/gmock.h>
#include <vekt/hdfs.h>

#include <string>
#include <thread>
#include <vector>

#include "minicluster/fixture/mini_cluster.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs {
namespace {

// Each call replaces the identity that the thread's previous call left, impersonated or not.
TEST(Identity, ThreadsThatAlternateHandlesActAsEachHandlesUser) {
  MiniCluster cluster({.secure = true});
  hdfsFS self = hdfsConnect("default", 0);
  hdfsFS daemon = hdfsConnectAsUser("default", 0, "daemon");
  ASSERT_NE(self, nullptr);
  ASSERT_NE(daemon, nullptr);

  constexpr int kThreads = 4, kSteps = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSteps; ++i) {
        const bool asDaemon = (i + t) % 2 == 0;
        const std::string path = "/" + std::to_string(t) + "-" + std::to_string(i);
        ASSERT_EQ(hdfsCreateDirectory(asDaemon ? daemon : self, path.c_str()), 0) << path;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kSteps; ++i) {
      const std::string path = "/" + std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(cluster.Stat(path).attr.uid(), (i + t) % 2 == 0 ? 1 : 0) << path;
    }
  }
  EXPECT_EQ(hdfsDisconnect(daemon), 0);
  EXPECT_EQ(hdfsDisconnect(self), 0);
}

// A handle whose user cannot be made fails alone: what was connected before stays usable, and
// so does the cluster for the next connect.
TEST(Identity, AUserThatCannotBeMadeFailsOnlyItsOwnConnect) {
  MiniCluster cluster({.secure = true});
  hdfsFS before = hdfsConnect("default", 0);
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(hdfsConnectAsUid("default", 0, 4321), nullptr);
  EXPECT_EQ(hdfsConnectAsUserNewInstance("default", 0, "no-such-user-here"), nullptr);
  EXPECT_EQ(hdfsCreateDirectory(before, "/before"), 0);
  hdfsFS after = hdfsConnectAsUserNewInstance("default", 0, "daemon");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(hdfsCreateDirectory(after, "/after"), 0);
  EXPECT_EQ(cluster.Stat("/before").attr.uid(), 0u);
  EXPECT_EQ(cluster.Stat("/after").attr.uid(), 1u);
  EXPECT_EQ(hdfsDisconnect(after), 0);
  EXPECT_EQ(hdfsDisconnect(before), 0);
}

}  // namespace
}  // namespace vekt::fs
