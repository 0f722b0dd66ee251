// Mini clusters running side by side on one host: each at a loopback address of its own, where its
// clients reach its nodes, the fixed port of the host-statistics service among them, and nothing of
// another cluster.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "client/vek_client.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/clustermetrics.pb.h"
#include "proto/zivus3server.pb.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

constexpr const char* kAccountVolume = "vekt.s3.internal.objectstore.account.1";
constexpr const char* kAccountRoot = "/var/objstore/domains/primary/accounts/1";

// A cluster without the volume commands has no node that runs them, so its clients' commands are
// refused, whichever other cluster runs them; that one makes and removes only its own clients'
// volumes.
TEST(SideBySide, OnlyAClustersOwnClientsReachItsVolumeCommands) {
  ManualClock clock;
  clock.SkipSleeps();
  MiniCluster serving({.volumeCommands = true});
  MiniCluster other({.name = "other"});
  ASSERT_NE(serving.NodeNamed("zivu1").ip, other.NodeNamed("zivu1").ip);
  TestClient own(serving), stranger(other);
  char argBuf[5120] = {};
  char err[256] = {};

  EXPECT_EQ(stranger->createS3Account("primary", "acct", {}, argBuf, sizeof(argBuf), err), -1);
  EXPECT_STREQ(err,
               "s3 account create failed in volume/table creation, account:primary:acct, err:-1");
  EXPECT_EQ(own->getVolumeProperties(kAccountVolume, err).status(), ENOENT);
  EXPECT_FALSE(serving.Exists(kAccountRoot));

  ASSERT_EQ(own->createS3Account("primary", "acct", {}, argBuf, sizeof(argBuf), err), 0) << err;
  EXPECT_EQ(stranger->removeVolume(kAccountVolume, argBuf, sizeof(argBuf), err), -1);
  EXPECT_STREQ(err, "hoststats failed to remove volume");
  EXPECT_EQ(own->getVolumeProperties(kAccountVolume, err).status(), 0);
  EXPECT_TRUE(serving.Exists(kAccountRoot + std::string("/meta")));
}

// A test's scripted stand-ins for the service, one for each cluster, each where the cluster's
// clients look for it: both start, and each answers its own cluster's clients alone.
TEST(SideBySide, EachClustersStandInForTheServiceAnswersItsOwnClients) {
  ManualClock clock;
  clock.SkipSleeps();
  MiniCluster first;
  MiniCluster second({.name = "second"});
  const MiniCluster::Proc kExecute(HoststatsProgramId, clustermetrics::ExecuteCommandProc);
  for (auto [cluster, answer] : {std::pair{&first, "first"}, std::pair{&second, "second"}}) {
    cluster->StartPeer("hoststats", {HoststatsProgramId}, 1111, /*atClusterAddress=*/true);
    cluster->On(kExecute)
        .Answer<clustermetrics::ExecuteCommandRequest, clustermetrics::ExecuteCommandResponse>(
            [answer](auto&, auto& reply) {
              reply.set_status(0);
              reply.add_stdoutlines(answer);
            });
  }
  TestClient firstClient(first), secondClient(second);
  for (int i = 0; i < 2; ++i) {
    const auto fromFirst = firstClient->executeCommand(clustermetrics::VOLUME_CREATE, "-name v");
    const auto fromSecond = secondClient->executeCommand(clustermetrics::VOLUME_CREATE, "-name v");
    ASSERT_EQ(fromFirst.status(), 0);
    ASSERT_EQ(fromSecond.status(), 0);
    EXPECT_EQ(fromFirst.stdoutlines(0), "first");
    EXPECT_EQ(fromSecond.stdoutlines(0), "second");
  }
  EXPECT_EQ(first.Count(kExecute), 2u);
  EXPECT_EQ(second.Count(kExecute), 2u);
}

}  // namespace
}  // namespace vekt::fs
