// Clusters that the default cluster's ZIVU knows as its group, and this host does not list.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "client/client_registry.h"
#include "client/connect.h"
#include "client/paths/file_info.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

using zivu::ClusterGroupListProc;
using zivu::ClusterGroupListResponse;

std::string LocalList() { return test::HomeDir() + "/conf/vekt-clusters.conf"; }
std::string GlobalList() { return test::HomeDir() + "/conf/global-vekt-clusters.conf"; }

// Takes the cluster's line out of the local list.
void Unlist(const std::string& name) {
  std::string kept;
  std::istringstream lines(test::GetFile(LocalList()));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(name + " ")) kept += line + "\n";
  }
  test::PutFile(LocalList(), kept);
}

// The group's clusters all say secure=true, so both clusters here are secure.
TEST(ClusterGroup, AConnectByAnUnlistedZivuFindsItsClusterThroughTheDefaultOne) {
  MiniCluster mini({.secure = true}), other({.name = "other", .secure = true});
  Unlist("other");
  const MiniCluster::Node zivu = other.NodeNamed("zivu1");
  const std::string host = "127.0.0." + std::to_string(zivu.ip & 0xff);
  mini.On(ClusterGroupListProc).EditReply<ClusterGroupListResponse>([=](auto& reply) {
    zivu::ClusterGroupConf* member = reply.add_ccconfs();
    member->set_clustername("other");
    member->set_zivuips(host + ":" + std::to_string(zivu.port));
  });

  VekClient* client = connectCluster(host.c_str(), zivu.port, /*newInstance=*/false);
  ASSERT_NE(client, nullptr) << errno;
  EXPECT_EQ(client->clusterName(), "other");
  EXPECT_EQ(lookupattr(client, "/"), 0);
  EXPECT_EQ(mini.Count(ClusterGroupListProc), 1u);
  EXPECT_EQ(other.Count(ClusterGroupListProc), 0u);
  EXPECT_TRUE(test::GetFile(GlobalList()).starts_with("other secure=true " + host));
  // The default cluster's client, made only to ask, counts no connection afterwards.
  const VekClient* asker = ccp()->LookupCluster("mini")->GetClient();
  ASSERT_NE(asker, nullptr);
  EXPECT_EQ(asker->numConnected(), 0u);
  ReleaseClient(client);
}

TEST(ClusterGroup, AnUpdateThatCannotAskOrIsRefusedChangesNothing) {
  MiniCluster mini;
  ASSERT_EQ(init(), 0);
  int connects = 0;
  const auto refuse = [&](const char* name, int* err) -> VekClient* {
    EXPECT_STREQ(name, "mini");
    ++connects;
    *err = EHOSTDOWN;
    return nullptr;
  };

  FCClusterConfParser empty({.clusterConfPath = "/nonexistent/clusters.conf"});
  EXPECT_EQ(empty.UpdateClustersFromGNS(refuse), ENOENT);
  EXPECT_EQ(connects, 0);
  EXPECT_EQ(ccp()->UpdateClustersFromGNS(refuse), EHOSTDOWN);
  EXPECT_EQ(connects, 1);

  VekClient* client = connectCluster("mini");
  ASSERT_NE(client, nullptr);
  mini.On(ClusterGroupListProc).Fail(EPERM);
  EXPECT_EQ(ccp()->UpdateClustersFromGNS(refuse), EPERM);
  EXPECT_EQ(connects, 1);
  // A client that is to go away is not used to ask.
  g_settings.honorDisconnect = true;
  client->MarkDisconnected();
  EXPECT_EQ(ccp()->UpdateClustersFromGNS(refuse), EHOSTDOWN);
  EXPECT_EQ(connects, 2);
  EXPECT_EQ(mini.Count(ClusterGroupListProc), 1u);
  EXPECT_FALSE(std::filesystem::exists(GlobalList()));
  ReleaseClient(client);
}

}  // namespace
}  // namespace vekt::fs
