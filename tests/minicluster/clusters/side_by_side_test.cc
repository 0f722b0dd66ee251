// Mini clusters running side by side on one host: each at a loopback address of its own, where its
// clients reach its nodes, the fixed port of the host-statistics service among them, and nothing of
// another cluster.
#include <gtest/gtest.h>

#include <string>

#include "client/vek_client.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/zivus3server.pb.h"
#include "tests/support/manual_clock.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

constexpr const char* kAccountVolume = "vekt.s3.internal.objectstore.account.1";
constexpr const char* kAccountRoot = "/var/objstore/domains/primary/accounts/1";

// A cluster without the volume commands has no node that runs them, so its clients' commands are
// refused, whichever other cluster runs them; that one makes and removes only its own clients'
// volumes.
TEST(SideBySide, OnlyAClustersOwnClientsReachItsVolumeCommands) {
  SKIP_UNLESS_ISOLATED();  // Another program of the host may listen on the service's port.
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

}  // namespace
}  // namespace vekt::fs
