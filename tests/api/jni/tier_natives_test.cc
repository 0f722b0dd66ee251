// The tier operation native, run in a real virtual machine against the mini cluster and its
// tiering gateway.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "minicluster/fixture/mini_cluster.h"
#include "proto/ferrygateway.pb.h"
#include "proto/zivu.pb.h"
#include "rpc/frame/program_ids.h"
#include "tests/api/jni/java_run.h"
#include "vekt/version.h"

namespace vekt::fs {
namespace {

using ferrygateway::FileTransferRequest;
using ferrygateway::FileTransferResponse;

const MiniCluster::Proc kTransfer(ProgramId::FERRYGatewayServer, ferrygateway::FileTransferProc);

// What the gateway reports lands in the result object, field by field (the second hash word is
// 0 when the reply has one only); a transfer id given goes to the gateway; a failed operation
// and an unknown one are results too, and only the native's own refusals touch the error.
TEST(JavaNativesTiering, TheOutcomeTravelsInTheResult) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  cluster.CreateVolume("cold", "/cold");
  cluster.Put("/cold/f", std::string(1 << 16, 'x'));
  cluster.Put("/plain", "x");
  const MiniCluster::Node gateway = cluster.StartGateway("gateway");
  minicluster::VolumeTierRecord tier;
  tier.mutable_gateway()->set_gatewayid(static_cast<int64_t>(gateway.id));
  IPAddress& address = *tier.mutable_gateway()->add_serveraddresses();
  address.set_host(static_cast<int32_t>(gateway.ip));
  address.set_port(gateway.port);
  tier.mutable_gateway()->set_port(gateway.port);
  cluster.SetVolumeTier("cold", tier);
  cluster.On(kTransfer).Answer<FileTransferRequest, FileTransferResponse>(
      [](const FileTransferRequest& request, FileTransferResponse& reply) {
        reply.set_status(0);
        reply.set_opcode(request.opcode());
        switch (request.opcode()) {
          case ferrygateway::OFFLOAD:
            reply.mutable_ftid()->add_shahash(0xaa);
            reply.mutable_ftid()->add_shahash(0xbb);
            reply.mutable_ftid()->set_uniq(7);
            reply.mutable_stats()->set_completedfids(3);
            reply.mutable_stats()->set_failedfids(1);
            reply.mutable_stats()->set_totalfids(4);
            break;
          case ferrygateway::RECALL:
            reply.mutable_ftid()->add_shahash(0xcc);
            reply.mutable_ftid()->set_uniq(8);
            break;
          default:
            *reply.mutable_ftid() = request.ftid();
            reply.set_opcode(ferrygateway::RECALL);
            reply.set_transferstatus(ferrygateway::FILE_TRANSFER_IN_PROGRESS);
        }
      });

  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result =
      RunJava({"tiering", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
               getVektBuildVersion(), getVektBuildVersionId()});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos) << "a complaint of the JNI checks";
  const std::string gw = "[" + DottedAddress(gateway.ip) + "]:" + std::to_string(gateway.port);
  const std::vector<std::string> expected = {
      "0 " + gw + " aa bb 7 File offload completed. 3 1 4 0 | -5",
      "0 " + gw + " cc 0 8 File recall completed. 0 0 0 1 | -5",
      std::to_string(zivu::FTOS_TRANSFER_IN_PROGRESS) + " " + gw +
          " 1234 5678 9 File transfer in progress. 0 0 0 1 | -5",
      // The local report reads the file's own tier flag, which the stand-in leaves off.
      std::to_string(zivu::FILE_NOT_TIERED) +
          " null 0 0 0 File is not on a tiered volume. 0 0 0 0 | -5",
      "0 null 0 0 0 null 0 0 0 0 | -5",
      std::to_string(zivu::NO_GATEWAY) + " null 0 0 0 Volume is not a tiered volume. 0 0 0 0 | -5",
      "null | 22",
      "null | -5",
  };
  std::vector<std::string> lines;
  std::istringstream marked(Marked(result.output));
  for (std::string line; std::getline(marked, line);) lines.push_back(line);
  EXPECT_EQ(lines, expected) << result.output;

  const auto asked = cluster.Requests<FileTransferRequest>(kTransfer);
  ASSERT_EQ(asked.size(), 3u) << "the local report, the plain file and the refusals ask no gateway";
  EXPECT_EQ(asked[0].opcode(), ferrygateway::OFFLOAD);
  EXPECT_FALSE(asked[0].has_ftid());
  EXPECT_EQ(asked[2].opcode(), ferrygateway::STATUS);
  ASSERT_EQ(asked[2].ftid().shahash_size(), 2);
  EXPECT_EQ(asked[2].ftid().shahash(0), 0x1234u);
  EXPECT_EQ(asked[2].ftid().shahash(1), 0x5678u);
  EXPECT_EQ(asked[2].ftid().uniq(), 9u);
}

}  // namespace
}  // namespace vekt::fs
