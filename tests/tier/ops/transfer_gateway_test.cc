/*
 * Checks how the client learns a volume's gateway from ZIVU: which answers it accepts, how long it
 * waits, and when it asks again after a lost connection. The fixture records an address but starts
 * no gateway, because the tests look only at the lookup and the address kept from it. Sleeps are
 * skipped but recorded, and their counts run on through a test, so later expectations include
 * earlier pauses.
 */
#include "tier/ops/transfer_gateway.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "proto/zivu.pb.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;

const MiniCluster::Proc kZivuGateway(ProgramId::ZIVUServer, zivu::VolumeTierGatewayProc);

IPAddress Typed(IpFamily family, uint8_t last) {
  IPAddress address;
  IpAddrMsg& typed = *address.mutable_hostipaddr();
  IpAddr ip;
  if (family == IPV4) {
    ip.set_ipv4(0x7f000000u | last);
  } else {
    uint8_t bytes[16] = {};
    bytes[15] = last;
    ip.set_ipv6(bytes, sizeof(bytes));
  }
  ip.toIpAddrMsg(&typed);
  return address;
}

TEST(SameGatewayToRefresh, TypedAddressesWhenBothHaveThemElseHosts) {
  IPAddress host;
  host.set_host(0x7f000002);
  IPAddress otherHost;
  otherHost.set_host(0x7f000003);
  EXPECT_TRUE(SameGatewayToRefresh(host, host));
  EXPECT_FALSE(SameGatewayToRefresh(host, otherHost));
  EXPECT_TRUE(SameGatewayToRefresh(Typed(IPV4, 2), Typed(IPV4, 2)));
  EXPECT_TRUE(SameGatewayToRefresh(Typed(IPV6, 2), Typed(IPV6, 2)));
  // Host is unset in all of these, so comparing hosts would call them equal; only the typed
  // addresses can tell them apart. This pair shares its last byte and differs by family.
  EXPECT_FALSE(SameGatewayToRefresh(Typed(IPV4, 2), Typed(IPV6, 2)));
  EXPECT_FALSE(SameGatewayToRefresh(Typed(IPV4, 2), Typed(IPV4, 3)));
}

class TransferGatewayTest : public ::testing::Test {
 protected:
  TransferGatewayTest() {
    clock.SkipSleeps();
    client.SoftMount();
    cluster.CreateVolume("cold");
    minicluster::VolumeTierRecord tier;
    GatewayInfo& gateway = *tier.mutable_gateway();
    gateway.set_gatewayid(7);
    IPAddress& address = *gateway.add_serveraddresses();
    address.set_host(0x7f000002);
    address.set_port(4000);
    volId = static_cast<int>(cluster.SetVolumeTier("cold", tier));
  }

  // Matches the exact length, which keeps the 10 s waits for EAGAIN apart from the 30 s pause of a
  // retry.
  size_t Sleeps(std::chrono::microseconds length) const {
    size_t count = 0;
    for (const auto sleep : clock.SkippedSleeps()) count += sleep == length;
    return count;
  }

  ManualClock clock;
  MiniCluster cluster;
  TestClient client{cluster};
  int volId = 0;
};

TEST_F(TransferGatewayTest, EagainIsWaitedOutEightTimesAndBadAnswersKeepTheRecord) {
  TransferGateway& gateway = client->transferGateway();
  cluster.On(kZivuGateway).Times(7).Fail(EAGAIN);
  ASSERT_EQ(gateway.GetFerryGatewayInfo(volId, {}, false), 0);
  EXPECT_EQ(Sleeps(10s), 7u) << "answered at the eighth attempt";
  EXPECT_EQ(gateway.GetFerryGatewayIpAddr().port(), 4000);
  EXPECT_EQ(cluster.Requests<zivu::VolumeTierGatewayRequest>(kZivuGateway).back().volumeid(),
            volId);

  // Eight failures use up the attempts. The last one is followed by a pause as well, so the total
  // is 7 + 8 = 15.
  cluster.On(kZivuGateway).Times(8).Fail(EAGAIN);
  EXPECT_EQ(gateway.GetFerryGatewayInfo(volId, {}, false), EAGAIN);
  EXPECT_EQ(Sleeps(10s), 15u);

  // Each row spoils one thing in an otherwise good answer. All are refused with EINVAL, and the
  // address from the first successful call must remain.
  const struct {
    const char* name;
    void (*edit)(zivu::VolumeTierGatewayResponse&);
  } kRefused[] = {
      {"another volume", [](auto& r) { r.set_volumeid(r.volumeid() + 1); }},
      {"no gateway", [](auto& r) { r.clear_gatewayinfo(); }},
      {"no address", [](auto& r) { r.mutable_gatewayinfo()->clear_serveraddresses(); }},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    cluster.On(kZivuGateway).Once().EditReply<zivu::VolumeTierGatewayResponse>(c.edit);
    EXPECT_EQ(gateway.GetFerryGatewayInfo(volId, {}, false), EINVAL);
    EXPECT_EQ(gateway.GetFerryGatewayIpAddr().port(), 4000);
  }
}

// After a lost connection ZIVU is asked again, after a pause, only while the record still names
// the gateway that was lost.
TEST_F(TransferGatewayTest, RetryAsksAgainOnlyForTheLostGateway) {
  TransferGateway& gateway = client->transferGateway();
  ASSERT_EQ(gateway.GetFerryGatewayInfo(volId, {}, false), 0);
  cluster.ClearCalls();
  IPAddress elsewhere;
  elsewhere.set_host(0x7f000009);
  ASSERT_EQ(gateway.GetFerryGatewayInfo(volId, elsewhere, true), 0);
  EXPECT_EQ(cluster.Count(kZivuGateway), 0u);
  EXPECT_EQ(Sleeps(30s), 0u);
  // Now the lost gateway is the recorded one, which costs one pause and one question, even though
  // ZIVU names the same gateway again.
  ASSERT_EQ(gateway.GetFerryGatewayInfo(volId, gateway.GetFerryGatewayIpAddr(), true), 0);
  EXPECT_EQ(cluster.Count(kZivuGateway), 1u);
  EXPECT_EQ(Sleeps(30s), 1u);
}

}  // namespace
}  // namespace vekt::fs
