#include "tier/client/gateway_requests.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "proto/ferrygateway.pb.h"
#include "proto/zivu.pb.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;

const MiniCluster::Proc kTierGateway(ProgramId::ZIVUServer, zivu::VolumeTierGatewayProc);
const MiniCluster::Proc kRead(ProgramId::FERRYGatewayServer, ferrygateway::VcdDataReadProc);

minicluster::VolumeTierRecord TierAt(const MiniCluster::Node& node) {
  minicluster::VolumeTierRecord tier;
  GatewayInfo& gateway = *tier.mutable_gateway();
  gateway.set_gatewayid(static_cast<int64_t>(node.id));  // The binding checks the peer's id.
  IPAddress& ip = *gateway.add_serveraddresses();
  ip.set_host(static_cast<int32_t>(node.ip));
  ip.set_port(node.port);
  gateway.set_port(node.port);
  return tier;
}

// The blocking sender against a gateway that the fixture's rules play, on a volume that ZIVU says
// it serves: every refresh asks ZIVU again, which names the same gateway.
TEST(GatewayRequests, ResendsAfterDropsAndMovesAndNeverOverNoBinding) {
  ManualClock clock;
  clock.SkipSleeps();
  MiniCluster cluster;
  TestClient client(cluster);
  client.SoftMount();
  const uint32_t cid = cluster.CreateVolume("cold", "/cold").cid();
  const MiniCluster::Node gateway = cluster.StartPeer("gateway", {ProgramId::FERRYGatewayServer});
  cluster.SetVolumeTier("cold", TierAt(gateway));
  GatewayRequests& requests = client->gatewayRequests();
  RpcBinding* binding = nullptr;
  ASSERT_EQ(requests.GetFerryGWBinding(cid, &binding), 0);
  ASSERT_NE(binding, nullptr);

  ferrygateway::VcdDataReadResponse done;
  done.set_status(0);
  done.set_totaldatalen(9);
  const auto answer = [&cluster, bytes = done.SerializeAsString()] {
    cluster.On(kRead).AnswerBytes([bytes](const auto&) { return bytes; }, "vcd bytes");
  };
  // A cut connection is the transport failure.
  const struct {
    const char* name;
    void (*fault)(MiniCluster&);
    int result;  // -1: the transport's error.
    size_t sends, refreshes, pauses;
  } kCases[] = {
      {"plain", [](MiniCluster&) {}, 0, 1, 0, 0},
      {"moved once", [](MiniCluster& c) { c.On(kRead).Once().Fail(ENODEV); }, 0, 2, 1, 0},
      {"refused", [](MiniCluster& c) { c.On(kRead).Fail(EIO); }, EIO, 1, 0, 0},
      {"cut once", [](MiniCluster& c) { c.On(kRead).Once().Cut(); }, 0, 2, 1, 1},
      {"always cut", [](MiniCluster& c) { c.On(kRead).Cut(); }, -1, 26, 25, 25},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    cluster.ClearRules();
    c.fault(cluster);
    answer();
    cluster.ClearCalls();
    const size_t sleepsBefore = clock.SkippedSleeps().size();
    std::string landed(9, '\0');
    iovec buffer{landed.data(), landed.size()};
    ferrygateway::VcdDataReadRequest request;
    ferrygateway::VcdDataReadResponse reply;
    const int err = requests.SendReqToFERRYGw(Fid(cid, 16, 1), ferrygateway::VcdDataReadProc,
                                              request, &reply, {.iov = {&buffer, 1}});
    if (c.result >= 0) {
      EXPECT_EQ(err, c.result);
    } else {
      EXPECT_NE(err, 0);
      EXPECT_NE(err, ENODEV);
    }
    if (err == 0) {
      EXPECT_EQ(landed, "vcd bytes");
    }
    size_t pauses = 0;
    const auto sleeps = clock.SkippedSleeps();
    for (size_t i = sleepsBefore; i < sleeps.size(); ++i) pauses += sleeps[i] == 5s;
    EXPECT_EQ(cluster.Count(kRead), c.sends);
    EXPECT_EQ(cluster.Count(kTierGateway), c.refreshes);
    EXPECT_EQ(pauses, c.pauses);
  }

  // The gateway leaves the volume: the refresh after ENODEV finds none, and nothing more is sent.
  cluster.ClearRules();
  cluster.On(kRead).Fail(ENODEV);
  cluster.SetVolumeTier("cold", {});
  cluster.ClearCalls();
  ferrygateway::VcdDataReadRequest request;
  ferrygateway::VcdDataReadResponse reply;
  EXPECT_EQ(
      requests.SendReqToFERRYGw(Fid(cid, 16, 1), ferrygateway::VcdDataReadProc, request, &reply),
      ENODEV);
  EXPECT_EQ(cluster.Count(kRead), 1u);
  // And from then on the volume has no binding, so nothing is sent at all.
  cluster.ClearCalls();
  EXPECT_EQ(
      requests.SendReqToFERRYGw(Fid(cid, 16, 1), ferrygateway::VcdDataReadProc, request, &reply),
      ENODEV);
  EXPECT_EQ(cluster.Count(kRead), 0u);

  // A procedure without a status in its reply succeeds whenever a reply comes.
  cluster.SetVolumeTier("cold", TierAt(gateway));
  RpcBinding* none = nullptr;
  ASSERT_EQ(requests.RefreshFerryGWBinding(&none, cid), 0);
  EXPECT_NE(none, nullptr);
  cluster.ClearRules();
  ferrygateway::VcdDataReadResponse refused;
  refused.set_status(EIO);
  cluster.On(MiniCluster::Proc(ProgramId::FERRYGatewayServer, ferrygateway::FileTransferProc))
      .AnswerBytes([bytes = refused.SerializeAsString()](const auto&) { return bytes; });
  EXPECT_EQ(
      requests.SendReqToFERRYGw(Fid(cid, 16, 1), ferrygateway::FileTransferProc, request, &reply),
      0);
}

}  // namespace
}  // namespace vekt::fs
