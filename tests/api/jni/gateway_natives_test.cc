// The gateway lookup native, run in a real virtual machine against the mini cluster.

#include <gtest/gtest.h>

#include <string>

#include "minicluster/fixture/mini_cluster.h"
#include "proto/dbserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "tests/api/jni/java_run.h"
#include "vekt/version.h"

namespace vekt::fs {
namespace {

// Each gateway with its addresses of either family and the port of its first, a gateway without
// addresses with port 0, the answer's source whatever the outcome, and none found as ENOENT.
TEST(JavaNativesGateways, EachGatewayTakesItsAddressesAndTheFirstOnesPort) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  cluster.Put("/file", "x");
  cluster.On({ProgramId::DBServer, GatewayLookupProc})
      .Answer<GatewayLookupRequest, GatewayLookupResponse>(
          [](const GatewayLookupRequest& request, GatewayLookupResponse& reply) {
            reply.set_status(0);
            reply.set_source(GW_SOURCE_CONF);
            // The source is set before this return, so an empty answer still carries it: status 0
            // with no gateway reaches Java as null, code 2 (ENOENT) and source 3.
            if (request.clustername() == "none") return;
            IPPort& first = *reply.add_ipports();
            // An IPv4 address is a number with its first part in the highest byte: 0x0a0a0105 is
            // 0a.0a.01.05, printed as 10.10.1.5. Both hosts share the one port 1001.
            first.add_hosts(0x0a0a0105);
            first.add_hosts(0x0a0a0106);
            first.set_port(1001);
            IPPort& second = *reply.add_ipports();
            second.set_port(2001);
            // An IPv6 address travels as 16 raw bytes: fe, 80, thirteen zeros and 01. The expected
            // text gives each byte a group of its own, so it has sixteen groups instead of the
            // usual eight.
            std::string v6(16, '\0');
            v6[0] = '\xfe';
            v6[1] = '\x80';
            v6[15] = '\x01';
            second.add_hostipaddrs()->mutable_ipv6()->set_addr(v6);
            // Port 3001 must not show up in Java: with no address to go with it, this gateway is
            // expected as []:0.
            reply.add_ipports()->set_port(3001);
          });
  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result =
      RunJava({"gateways", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
               getVektBuildVersion(), getVektBuildVersionId()});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos) << "a complaint of the JNI checks";
  const std::string found =
      "[10.10.1.5,10.10.1.6]:1001 [fe:80:0:0:0:0:0:0:0:0:0:0:0:0:0:1]:2001 []:0  0";
  EXPECT_EQ(Marked(result.output), "gateways " + found +
                                       " 3\n"
                                       "gateways " +
                                       found +
                                       " -\n"
                                       "gateways null 2 3\n"
                                       "gateways null 2 0\n"
                                       "gateways null 22 0\n");
  const auto sent =
      cluster.Requests<GatewayLookupRequest>({ProgramId::DBServer, GatewayLookupProc});
  // Java prints five results, yet three lookups reach the server, so two of the failures must come
  // back without one.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].clustername(), "far");
  EXPECT_TRUE(sent[0].skipcache());
  EXPECT_EQ(sent[1].clustername(), cluster.name());
}

}  // namespace
}  // namespace vekt::fs
