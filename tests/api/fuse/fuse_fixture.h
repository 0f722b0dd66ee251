// A mini cluster and a handle on it, as a daemon would hold them.
#pragma once

#include <gmock/gmock.h>
#include <vekt/fuse.h>
#include <vekt/hdfs.h>

#include "minicluster/fixture/mini_cluster.h"

namespace vekt::fs {

inline FuseFid ToFuse(const FidMsg& fid) { return {fid.cid(), fid.cinum(), fid.uniq()}; }

inline bool Same(const FuseFid& a, const FidMsg& b) {
  return a.cid == b.cid() && a.cinum == b.cinum() && a.uniq == b.uniq();
}

class FuseLl : public testing::Test {
 protected:
  FuseLl() { EXPECT_NE(fs, nullptr); }
  ~FuseLl() override { EXPECT_EQ(hdfsDisconnect(fs), 0); }

  FuseFid Root() { return ToFuse(cluster.Stat("/").fid); }

  MiniCluster cluster;
  hdfsFS fs = hdfsConnect("default", 0);
};

}  // namespace vekt::fs
