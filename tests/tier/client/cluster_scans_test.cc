#include "tier/client/cluster_scans.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "cluster/identity/thread_user.h"
#include "cluster/identity/user_info.h"
#include "minicluster/control/control.pb.h"
#include "tests/support/test_client.h"
#include "tests/support/trace_capture.h"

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

// A scan for a user whose credentials cannot be made sends nothing, says why at ERROR and leaves
// the reply as it was; the process's own user scans.
TEST(ClusterScans, AUserWithoutCredentialsScansNothing) {
  MiniCluster cluster;
  TestClient client(cluster);
  const FidMsg fid = cluster.Put("/file", std::string(65536, 'x'));
  ClusterScans scans(*client);
  ScanFileClustersResponse reply;
  reply.set_hasmore(true);
  TraceCapture trace;
  {
    // A user whose groups cannot be found.
    const ScopedUser unknown(UserInfo{.uid = 4'000'000});
    EXPECT_EQ(scans.GetClusterDesc(fid, 0, 64, &reply, true, false), EINVAL);
  }
  EXPECT_EQ(cluster.Count(kScan), 0u);
  EXPECT_TRUE(reply.hasmore());
  const std::string lines = trace.Take();
  const size_t at = lines.find("GetClusterDesc AddCredentials failed with err: 22");
  ASSERT_NE(at, std::string::npos) << lines;
  const size_t start = lines.rfind('\n', at) + 1;  // npos + 1: the first line.
  EXPECT_NE(lines.substr(start, at - start).find("ERROR"), std::string::npos) << lines;
  EXPECT_EQ(scans.GetClusterDesc(fid, 0, 64, &reply, true, false), 0);
  EXPECT_EQ(cluster.Count(kScan), 1u);
}

}  // namespace
}  // namespace vekt::fs
