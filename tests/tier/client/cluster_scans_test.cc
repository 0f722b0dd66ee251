#include "tier/client/cluster_scans.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

const MiniCluster::Proc kScan(FileServerProgramId, FileClusterScanProc);

TEST(ClusterScans, DescribeOffloadedClusters) {
  MiniCluster cluster;
  TestClient client(cluster);
  const std::string bytes(5 * 65536, 'x');
  const FidMsg fid = cluster.Put("/file", bytes);
  minicluster::OffloadCommand offload;
  auto& range = *offload.add_purge();
  range.set_offset(0);
  range.set_length(65536);
  cluster.Offload("/file", offload);

  ClusterScans scans(*client);
  ScanFileClustersResponse reply;
  ASSERT_EQ(scans.GetClusterDesc(fid, 0, 64, &reply, true, false), 0);
  ASSERT_EQ(reply.clusters_size(), 1);  // The first 64 KiB are the primary's.
  EXPECT_TRUE(reply.clusters(0).purged());
  EXPECT_EQ(reply.clusters(0).brep_size(), 8);
  EXPECT_FALSE(reply.vcdlocationtoken().empty());
  const auto sent = cluster.Requests<ScanFileClustersRequest>(kScan);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].includeallblocks());
  EXPECT_FALSE(sent[0].has_isfileop());
  EXPECT_TRUE(sent[0].has_creds());
}

}  // namespace
}  // namespace vekt::fs
