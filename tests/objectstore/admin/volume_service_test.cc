// The node that runs the object store's volume commands itself (the program's --volume-commands),
// in place of the tests' scripted host-statistics service: an account and its buckets of every
// kind made and removed through it, each volume where its command puts it.
#include <gtest/gtest.h>

#include <string>

#include "admin_rig.h"

namespace vekt::fs {
namespace {

const std::string kAccountRoot = "/var/objstore/domains/primary/accounts/1";

TEST(VolumeService, MakesMountsAndRemovesTheVolumesOfAnAccountAndItsBuckets) {
  ManualClock clock;
  clock.SkipSleeps();
  MiniCluster cluster({.volumeCommands = true});
  TestClient client{cluster};
  char argBuf[5120] = {};
  ErrorBuffer err;
  ASSERT_EQ(client->createS3Account("primary", "acct", {}, argBuf, sizeof(argBuf), err.get()), 0)
      << err.text();
  EXPECT_TRUE(cluster.Exists(kAccountRoot + "/meta/BucketListTable"));

  const struct {
    const char* bucket;
    bool worm;
    bool inlineEc;
    const char* volume;  // Where ZIVU places such buckets, in the account's bucketVols.
  } kBuckets[] = {
      {"plain", false, false, "vekt.s3bucketVol.1"},
      {"kept", true, false, "vekt.s3bucketVol.1.worm"},
      {"coded", false, true, "vekt.s3bucketVol.1.iec"},
  };
  const std::string bucketVols = kAccountRoot + "/bucketVols/";
  const auto volumePath = [&](const char* volume) { return bucketVols + volume; };
  for (const auto& b : kBuckets) {
    SCOPED_TRACE(b.bucket);
    bool ec = b.inlineEc;
    ASSERT_EQ(client->createS3Bucket(nullptr, b.bucket, "primary", "acct", 1, b.worm, 4242, &ec,
                                     argBuf, sizeof(argBuf), err.get()),
              0)
        << err.text();
    EXPECT_EQ(ec, b.inlineEc);
    EXPECT_TRUE(cluster.Exists(volumePath(b.volume) + "/" + b.bucket));
  }
  // The inline erasure-coded volume has the tier that such volumes are given, whose event table
  // the bucket's creation made.
  const auto id =
      client->getVolumeProperties("vekt.s3bucketVol.1.iec", nullptr).volinfo().volumeid();
  EXPECT_TRUE(cluster.Exists(std::string(VolumeHost::kTierMetaPath) + "/" + std::to_string(id) +
                             "/fidevent.db"));

  for (const auto& b : kBuckets) {
    EXPECT_EQ(client->removeS3Bucket(b.bucket, "primary", err.get()), 0) << err.text();
  }
  EXPECT_EQ(client->deleteS3Account("primary", "acct", argBuf, sizeof(argBuf), err.get()), 0)
      << err.text();
  EXPECT_FALSE(cluster.Exists(kAccountRoot));
  for (const auto& b : kBuckets) EXPECT_FALSE(cluster.Exists(volumePath(b.volume))) << b.volume;
}

}  // namespace
}  // namespace vekt::fs
