// Table paths that may name another cluster: split into cluster and path, then opened through
// that cluster's client.
#include "api/table/runtime/cluster_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client/vek_client.h"
#include "file/inode/inode.h"
#include "minicluster/fixture/mini_cluster.h"
#include "tests/support/test_client.h"

namespace vekt::db {
namespace {

class ClusterTable : public testing::Test {
 protected:
  fs::MiniCluster cluster;
  fs::TestClient vek{cluster};
};

TEST_F(ClusterTable, SplitsAPathIntoItsClusterAndThePathThere) {
  const std::string home = cluster.name();
  const std::string longName(kClusterTableBuffer, 'c');
  const std::string longPath = "/" + std::string(kClusterTableBuffer, 'p');
  const struct {
    std::string raw;
    int result;
    std::string cluster;
    std::string path;
  } kCases[] = {
      {"/vekt/east/apps/t1", 0, "east", "/apps/t1"},
      {"/apps/t1", 0, home, "/apps/t1"},
      {"t1", 0, home, "t1"},
      {"/vekt/east", 0, "east", ""},
      // The name skips leading slashes; the path is the rest from its first slash.
      {"/vekt//east/t1", 0, "east", "/east/t1"},
      {"/vekt/", -1, "", ""},
      {"/vekt///", -1, "", ""},
      {"/vekt/" + longName + "/t", -1, "", ""},
      {longPath, -1, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.raw.substr(0, 40));
    char name[kClusterTableBuffer];
    char path[kClusterTableBuffer];
    strcpy(name, "untouched");
    strcpy(path, "untouched");
    ASSERT_EQ(vdb_set_cluster_table(c.raw.c_str(), name, path), c.result);
    EXPECT_EQ(name, c.result == 0 ? c.cluster : "untouched");
    EXPECT_EQ(path, c.result == 0 ? c.path : "untouched");
  }
}

TEST_F(ClusterTable, OpensTheTableThroughItsClustersClient) {
  cluster.CreateTable("/t", {.families = {{1, "f"}}});
  fs::VekClient* client = nullptr;
  fs::InodeRef inode;
  ASSERT_EQ(vdb_set_client_inode(cluster.name().c_str(), "/t", &client, &inode), 0);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(inode);
  EXPECT_EQ(inode->name(), "/t");
  class fs::FileSync& sync = *client;  // Not the enumerator.
  (void)sync.Close(std::move(inode), true);

  client = nullptr;
  EXPECT_EQ(vdb_set_client_inode(cluster.name().c_str(), "/missing", &client, &inode), ENOENT);
  EXPECT_NE(client, nullptr);  // Set even when the open fails.
  EXPECT_FALSE(inode);
}

}  // namespace
}  // namespace vekt::db
