// Containers whose servers the client is told, rather than asks ZIVU for.

#include <gmock/gmock.h>

#include "tests/cluster/containers/cache_rig.h"
#include "tests/support/manual_clock.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;
using zivu::ContainerLookupProc;

constexpr bool kSeededRead = false, kSeededUpdate = true;

const MiniCluster::Proc kAnyZivuProc(ZivuProgramId, MiniCluster::Proc::kAny);

TEST(SeededEntries, ServersHandedOverNeedNoLookupUntilTheRecordAges) {
  ManualClock clock;
  CacheRig rig;
  const uint32_t cid = rig.cluster.CreateVolume("v").cid();
  const std::vector<std::string> holders = rig.cluster.ServersOf(cid);
  ASSERT_GE(holders.size(), 2u);
  std::vector<IpAddr> ips;
  std::vector<uint16_t> ports;
  for (const std::string& name : holders) {
    const MiniCluster::Node node = rig.cluster.NodeNamed(name);
    ips.push_back(IpAddr::FromIpv4(node.ip));
    ports.push_back(node.port);
  }
  rig.cluster.ClearCalls();

  // Without addresses there is nothing to seed a record with, so the call gives no binding. The
  // neighbouring id keeps this attempt away from the record tested next.
  EXPECT_EQ(rig.cache().AddEntriesForCid(cid + 1, {}, {}, kSeededRead, "test"), nullptr);
  EXPECT_EQ(rig.NodeOf(rig.cache().AddEntriesForCid(cid, ips, ports, kSeededUpdate, "test")),
            holders[0]);
  // An update goes to the first address handed over, which is taken for the master, while a read
  // may go to any holder.
  EXPECT_EQ(rig.Choose(cid, kSeededUpdate), holders[0]);
  EXPECT_THAT(rig.Choose(cid, kSeededRead), testing::AnyOfArray(holders));
  EXPECT_EQ(rig.cluster.Count(ContainerLookupProc), 0u);

  // One second past twelve hours (12 * 3600 = 43200) the seeded record no longer counts, so the
  // next choice costs exactly one lookup and finds the master from ZIVU's answer.
  clock.Advance(43201s);
  EXPECT_EQ(rig.Choose(cid, kSeededUpdate), rig.cluster.MasterOf(cid));
  EXPECT_EQ(rig.cluster.Count(ContainerLookupProc), 1u);
}

TEST(SeededEntries, AClientGivenItsRootContainerAndItsServerAsksZivuNothing) {
  MiniCluster cluster;
  ClientOptions options = OptionsFor(cluster, nullptr);
  const uint32_t root = cluster.Stat("/").fid.cid();
  const MiniCluster::Node master = cluster.NodeNamed(cluster.MasterOf(root));
  Server server;
  IPAddress* address = server.add_ips();
  address->set_host(static_cast<int32_t>(master.ip));
  address->set_port(master.port);
  options.rootCid = root;
  options.rootCidServer = &server;
  // Stat and MasterOf above may cause calls of their own, so the log is emptied before the client
  // exists. The zero at the end then covers connecting as well as choosing a server.
  cluster.ClearCalls();

  ClientCore core(options);
  ASSERT_EQ(core.ConnectToCluster(options), 0);
  EXPECT_EQ(core.rootCid(), root);
  int serverId = 0, err = 0;
  const RpcBinding* binding = core.GetCidCache().GetBinding(root, kSeededUpdate, &serverId, &err);
  ASSERT_NE(binding, nullptr) << err;
  EXPECT_EQ(binding->port_, master.port);
  EXPECT_TRUE(binding->allowImpersonation_);
  {
    ContainerTable::Locked table = core.GetCidCache().LockTable();
    const CidCacheEntry* entry = table.Peek(root);
    ASSERT_NE(entry, nullptr);
    // With no answer from ZIVU to copy from, the client has to fill in these fields of the root's
    // record by itself.
    EXPECT_EQ(entry->volId, 1u);
    EXPECT_FALSE(entry->isSnap);
    EXPECT_FALSE(entry->isMirror);
  }
  EXPECT_EQ(cluster.Count(kAnyZivuProc), 0u);
}

}  // namespace
}  // namespace vekt::fs
