// The tablet, tier and bucket natives act for the Java caller's user, run in a real virtual
// machine against the mini cluster.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "minicluster/fixture/mini_cluster.h"
#include "proto/dbserver.pb.h"
#include "proto/ferrygateway.pb.h"
#include "proto/fileserver.pb.h"
#include "proto/zivu.pb.h"
#include "proto/zivus3server.pb.h"
#include "rpc/frame/program_ids.h"
#include "tests/api/jni/java_run.h"
#include "vekt/version.h"

namespace vekt::fs {
namespace {

using ferrygateway::FileTransferRequest;
using ferrygateway::FileTransferResponse;

// The uids that the requests of one procedure carried, each once.
template <typename Request>
std::set<uint32_t> UidsOf(MiniCluster& cluster, MiniCluster::Proc proc) {
  std::set<uint32_t> uids;
  for (const Request& request : cluster.Requests<Request>(proc)) uids.insert(request.creds().uid());
  return uids;
}

// The tablet listings by lookup and from the map, a tier operation and a bucket removal each
// send their requests as the user that Java named: given to the first three, and for the bucket
// native, which takes none, the one the thread took with the call before it. The bucket's own
// requests to ZIVU carry no credentials, so its directory's removal is what shows the user.
TEST(JavaNativesAdminUsers, RequestsGoAsTheJavaCallersUser) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster({.secure = true});
  cluster.CreateTable("/t/looked", {.splitKeys = {"m"}});
  cluster.CreateTable("/t/mapped", {.splitKeys = {"m"}});

  cluster.CreateVolume("cold", "/cold");
  cluster.Put("/cold/f", std::string(1 << 12, 'x'));
  const MiniCluster::Node gateway = cluster.StartGateway("gateway");
  minicluster::VolumeTierRecord tier;
  tier.mutable_gateway()->set_gatewayid(static_cast<int64_t>(gateway.id));
  IPAddress& address = *tier.mutable_gateway()->add_serveraddresses();
  address.set_host(static_cast<int32_t>(gateway.ip));
  address.set_port(gateway.port);
  tier.mutable_gateway()->set_port(gateway.port);
  cluster.SetVolumeTier("cold", tier);
  const MiniCluster::Proc transfer(ProgramId::FERRYGatewayServer, ferrygateway::FileTransferProc);
  cluster.On(transfer).Answer<FileTransferRequest, FileTransferResponse>(
      [](const FileTransferRequest& request, FileTransferResponse& reply) {
        reply.set_status(0);
        reply.set_opcode(request.opcode());
      });

  MkdirRequest make;
  *make.mutable_parent() = cluster.MakeDir("/bk");
  make.set_name("b1");
  make.mutable_sattr()->set_mode(0755);
  const FidMsg dir = cluster.Execute<MkdirResponse>(S3CreateBucketDirProc, make).child();
  const MiniCluster::Proc lookup(ProgramId::ZivuS3Server, S3LookupBucketProc);
  const MiniCluster::Proc removal(ProgramId::ZivuS3Server, S3RemoveBucketProc);
  cluster.On(lookup).Answer<S3LookupBucketRequest, S3LookupBucketResponse>(
      [dir](const S3LookupBucketRequest&, S3LookupBucketResponse& reply) {
        reply.set_status(0);
        *reply.mutable_bucketprops()->mutable_bucketdirfid() = dir;
        reply.mutable_bucketprops()->set_accountname("acct");
      });
  cluster.On(removal).Answer<S3RemoveBucketRequest, S3RemoveBucketResponse>(
      [](const S3RemoveBucketRequest&, S3RemoveBucketResponse& reply) { reply.set_status(0); });
  cluster.ClearCalls();

  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result =
      RunJava({"admin-users", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
               getVektBuildVersion(), getVektBuildVersionId(), "primary"});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos) << "a complaint of the JNI checks";
  std::vector<std::string> lines;
  std::istringstream marked(Marked(result.output));
  for (std::string line; std::getline(marked, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u) << result.output;
  EXPECT_EQ(lines[0], "lookup true -5");
  EXPECT_EQ(lines[1], "map true -5");
  EXPECT_TRUE(lines[2].starts_with("tier 0 ")) << lines[2];
  EXPECT_EQ(lines[3], "bucket 0800 -5");

  const std::set<uint32_t> lookups = UidsOf<TabletLookupRequest>(cluster, TabletLookupProc);
  EXPECT_EQ(lookups, (std::set<uint32_t>{4101, 4102}));
  EXPECT_EQ(UidsOf<TabletStatRequest>(cluster, TabletStatProc), std::set<uint32_t>{4101});
  EXPECT_EQ(UidsOf<FileTransferRequest>(cluster, transfer), std::set<uint32_t>{4103});
  // The bucket requests to ZIVU carry no credentials; the directory's removal does.
  for (const auto& request : cluster.Requests<S3RemoveBucketRequest>(removal)) {
    EXPECT_FALSE(request.has_creds());
  }
  EXPECT_EQ(cluster.Count(removal), 1u);
  EXPECT_EQ(UidsOf<RmdirRequest>(cluster, RmdirProc), std::set<uint32_t>{4104});
}

}  // namespace
}  // namespace vekt::fs
