// What a handle does to the identity of the thread that calls through it.
#include "api/common/handles.h"

#include <gtest/gtest.h>
#include <vekt/hdfs.h>

#include "minicluster/fixture/mini_cluster.h"

namespace vekt::fs {
namespace {

// A handle whose user has no groups still replaces the user that the thread's last call left.
TEST(Handles, AUserWithoutGroupsIsStillTheCallsUser) {
  MiniCluster cluster;
  hdfsFS self = hdfsConnect("default", 0);
  ASSERT_NE(self, nullptr);
  ASSERT_EQ(hdfsCreateDirectory(self, "/open"), 0);
  ASSERT_EQ(hdfsChmod(self, "/open", 0777), 0);
  hdfs_internal noGroups = {.clnt = self->clnt, .uid = 1};
  ASSERT_TRUE(noGroups.gids.empty());

  for (const char* path : {"/open/a", "/open/b"}) {
    ASSERT_EQ(hdfsCreateDirectory(self, "/open/mine"), 0);
    ASSERT_EQ(hdfsCreateDirectory(&noGroups, path), 0) << path << ": errno " << errno;
    EXPECT_EQ(cluster.Stat(path).attr.uid(), 1) << path;
  }
  EXPECT_EQ(cluster.Stat("/open/mine").attr.uid(), geteuid());
  EXPECT_EQ(hdfsDisconnect(self), 0);
}

}  // namespace
}  // namespace vekt::fs
