/*
 * Drives the container cache against a mini cluster and checks which server it picks, how often it
 * asks the cluster and how long it holds a failure against a server. Tests shape the cluster's
 * replies, ask for a binding, then compare the node chosen and the number of lookups, which tells
 * a cached answer from a fetched one. Counts start at zero once the rig has connected, with the
 * root container's record already cached. A manual clock is made before the rig, so that
 * connecting already runs on it. The last tests cover the step from a volume's name to its root
 * container.
 */
#include <gmock/gmock.h>

#include <algorithm>
#include <future>
#include <random>
#include <thread>

#include "base/clock.h"
#include "cluster/settings/settings.h"
#include "tests/cluster/containers/cache_rig.h"
#include "tests/support/manual_clock.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;
using zivu::ContainerLookupProc;
using zivu::ContainerLookupResponse;
using zivu::ContainerRootLookupProc;
using zivu::ContainerRootLookupResponse;

constexpr bool kRead = false, kUpdate = true;
constexpr uint32_t kSnapshotCid = 256000049;

// Runs `body` on many threads while the first call of `proc` is held back; returns their results.
std::vector<int> Race(CacheRig& rig, MiniCluster::Proc proc, const std::function<int()>& body) {
  // Holding the first reply keeps that lookup open while the other threads arrive, and WaitFor
  // makes sure it has reached the cluster before the gate opens. A thread may still arrive after
  // the opening, so what a test expects has to hold for such a latecomer too.
  const MiniCluster::Gate gate = rig.cluster.On(proc).Once().HoldReply();
  std::vector<std::future<int>> threads;
  for (int i = 0; i < 32; ++i) threads.push_back(std::async(std::launch::async, body));
  gate.WaitFor(1);
  gate.Open();
  std::vector<int> results;
  for (auto& thread : threads) results.push_back(thread.get());
  return results;
}

TEST(ContainerCache, ConcurrentMissesShareOneLookupAndAllSurviveItsFailure) {
  CacheRig rig;
  const uint32_t cid = rig.cluster.CreateVolume("v").cid();
  const auto lookUp = [&](uint32_t wanted) {
    return Race(rig, ContainerLookupProc, [&] {
      int serverId, err = 0;
      return rig.cache().GetBinding(wanted, kRead, &serverId, &err) != nullptr ? 0 : err;
    });
  };
  EXPECT_THAT(lookUp(cid), testing::Each(0));
  EXPECT_EQ(rig.cluster.Count(ContainerLookupProc), 1u);
  // The threads that waited on the failed lookup must each get its error rather than stay blocked.
  EXPECT_THAT(lookUp(4711), testing::Each(ENOENT));
}

TEST(ContainerCache, ReadsLeaveFailedReplicas) {
  ManualClock clock;
  CacheRig rig;
  const uint32_t cid = rig.core->rootCid();
  // The snapshot id leads to the root container's record, so what is marked through one id shows
  // under the other.
  rig.cache().AddSnapMapEntry(kSnapshotCid, cid);

  const std::string first = rig.Choose(kSnapshotCid, kRead);
  EXPECT_EQ(rig.cache().RemoveServer(kSnapshotCid, kRead, rig.serverId), 2);
  EXPECT_FALSE(rig.cache().IsServerAlive(rig.serverId));
  const std::string second = rig.Choose(kSnapshotCid, kRead);
  EXPECT_NE(second, first);

  // The rig's binding and serverId belong to the latest Choose, here the second server, so they
  // are used before the next one overwrites them. From now on two servers are out for different
  // reasons: the first is marked down, the second has denied the container and comes back after 60
  // seconds, as the steps of 59 and 1 show.
  rig.cache().HandleEnodevForCid(cid, rig.binding, kRead, rig.serverId);
  clock.Advance(59s);
  EXPECT_THAT(rig.Choose(cid, kRead), testing::Not(testing::AnyOf(first, second)));
  EXPECT_EQ(rig.cache().ValidNumFileServers(cid), 1);
  clock.Advance(1s);
  EXPECT_EQ(rig.Choose(cid, kRead), second);
  EXPECT_EQ(rig.cluster.Count(ContainerLookupProc), 0u);

  // A later record revives the first server, but only after five minutes.
  for (const int alive : {2, 3}) {
    // With the minute above, the steps reach 299 and then 300 seconds after the first server
    // failed. The record is dropped in each round so that the next Choose has to fetch a new one.
    clock.Advance(alive == 2 ? 239s : 1s);
    rig.cache().RemoveEntryForCid(cid);
    rig.Choose(cid, kRead);
    EXPECT_EQ(rig.cache().ValidNumFileServers(cid), alive);
  }
}

// A record's lifetime and a server's minute out after it denied the container are counted on the
// monotonic clock: setting the wall clock neither ends them nor stretches them.
TEST(ContainerCache, AgesKeepToTheMonotonicClockWhateverTheWallClockDoes) {
  ManualClock clock;
  CacheRig rig;
  const uint32_t cid = rig.core->rootCid();
  const std::chrono::microseconds start(CurrentTimeMicros());
  const std::string denier = rig.Choose(cid, kRead);
  const size_t lookups = rig.cluster.Count(ContainerLookupProc);
  rig.cache().HandleEnodevForCid(cid, rig.binding, kRead, rig.serverId);
  // Both steps count from the same start: three days ahead of it, then one hour behind. The
  // monotonic clock is not advanced meanwhile, so the server must stay out.
  for (const std::chrono::seconds step : {72 * 3600s, -3600s}) {
    SCOPED_TRACE(step.count());
    clock.SetWallTime(start + step);
    EXPECT_NE(rig.Choose(cid, kRead), denier);
  }
  clock.Advance(60s);
  EXPECT_EQ(rig.Choose(cid, kRead), denier);
  EXPECT_EQ(rig.cluster.Count(ContainerLookupProc), lookups);

  // Together with the 60 seconds already gone this is the record's lifetime plus one second,
  // enough for exactly one new lookup.
  clock.Advance(std::chrono::seconds(g_settings.expireCidCacheInSecs) - 60s + 1s);
  rig.Choose(cid, kRead);
  EXPECT_EQ(rig.cluster.Count(ContainerLookupProc), lookups + 1);
}

TEST(ContainerCache, AFailedMasterIsReportedAndReadsFollowTheNewOneForHalfAnHour) {
  ManualClock clock;
  CacheRig rig;
  const uint32_t cid = rig.core->rootCid();
  // Taken before the kill: Choose also sets the binding and serverId that the report needs, and
  // the copy of the node keeps its id, port and address for the checks.
  const MiniCluster::Node old = rig.cluster.NodeNamed(rig.Choose(cid, kUpdate));
  rig.cluster.Kill(old.name);
  // Reads would prefer another server than the new master.
  rig.cluster.On(zivu::ContainerOnFileServerFailProc)
      .EditReply<zivu::ContainerOnFileServerFailResponse>([](auto& reply) {
        for (Server& server : *reply.mutable_container()->mutable_aservers()) {
          const bool master = server.serverid() == reply.container().mserver().serverid();
          server.set_topology(master ? "/far/away/node" : "/rack/node");
        }
      });
  rig.cache().SetTopology("/rack/client");
  ASSERT_EQ(rig.cache().ReportNodeFailure(cid, rig.binding, rig.serverId), 0);

  const auto report = rig.cluster.Requests<zivu::ContainerOnFileServerFailRequest>(
      zivu::ContainerOnFileServerFailProc);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].serverid(), static_cast<int64_t>(old.id));
  EXPECT_EQ(report[0].fileserver().port(), old.port);
  EXPECT_EQ(AddressOf(report[0].fileserver()), IpAddr::FromIpv4(old.ip));

  const std::string master = rig.cluster.MasterOf(cid);
  ASSERT_NE(master, old.name);
  EXPECT_EQ(rig.Choose(cid, kUpdate), master);
  // 1799 seconds is one short of the half hour. At 1800 the topology counts again, and the near
  // server that is neither the new master nor the failed one is chosen.
  clock.Advance(1799s);
  EXPECT_EQ(rig.Choose(cid, kRead), master);
  clock.Advance(1s);
  EXPECT_THAT(rig.Choose(cid, kRead), testing::Not(testing::AnyOf(master, old.name)));
}

// Clients of one cluster in one process share its connections, and each numbers the servers its
// own way: a server that one client has marked down must not hold back its calls to another.
TEST(ContainerCache, ClientsThatShareConnectionsKeepTheirOwnDownServers) {
  MiniCluster cluster;
  const Fid root(cluster.Stat("/").fid);
  const std::vector<std::string> servers = cluster.ServersOf(root.cid);
  TestClient first(cluster);
  first.SoftMount();
  CidCache& cache = first->GetCidCache();
  const auto nodeAt = [&](int serverId) {
    const RpcBinding* binding = cache.GetBindingAt(serverId);
    for (const MiniCluster::Node& node : cluster.Nodes()) {
      if (binding != nullptr && node.port == binding->port_) return node.name;
    }
    return std::string();
  };
  // The second client meets first the server that the first client numbered 2, and numbers it 1.
  const std::string master = nodeAt(2), other = nodeAt(1);
  ASSERT_FALSE(master.empty());
  // While the second client connects, the root container lives on one node, so that node becomes
  // its server 1. The old placement is then restored, and the volume gets both nodes with the
  // master first.
  cluster.Place(root.cid, {master});
  const TestClient second(cluster);
  cluster.Place(root.cid, servers);
  const Fid volume(cluster.CreateVolume("v", "/v"));
  cluster.Place(volume.cid, {master, other});

  // Number 1 means the other node to the first client and the master to the second. Were the mark
  // kept on the shared connection by number, the Mkdir below would find its master down.
  EXPECT_GT(cache.RemoveServer(root.cid, kRead, 1), 0);
  EXPECT_FALSE(cache.IsServerAlive(1));
  Fid made;
  EXPECT_EQ(first->Mkdir(volume, "made", {}, &made), 0);
  EXPECT_TRUE(cluster.Exists("/v/made"));
}

TEST(ContainerCache, RecordsExpireUnlessPinned) {
  ManualClock clock;
  CacheRig rig;
  const uint32_t root = rig.core->rootCid(), pinned = rig.cluster.CreateVolume("v").cid();
  rig.Choose(pinned, kRead);
  rig.cache().setNoDelete(pinned, true);
  // A pinned record survives this, or the first round below would count two lookups.
  rig.cache().RemoveEntryForCid(pinned);
  // At 43200 seconds the root's record still counts; one second more and it is fetched again. The
  // pinned record, just as old, adds no lookup.
  for (const size_t lookups : {1, 2}) {
    clock.Advance(lookups == 1 ? 43200s : 1s);
    rig.Choose(root, kRead);
    rig.Choose(pinned, kRead);
    EXPECT_EQ(rig.cluster.Count(ContainerLookupProc), lookups);
  }
}

TEST(ContainerCache, OddRecordsEndInAServerOrAnErrorOnASoftMount) {
  ManualClock clock;
  CacheRig rig;
  rig.MountSoft();
  clock.SkipSleeps();
  const uint32_t cid = rig.core->rootCid();
  const std::string master = rig.cluster.MasterOf(cid);
  // Error 19 is ENODEV on Linux. A record without a master, servers or addresses must end in it;
  // in the last case eight servers with other ids and ports precede the master, and an update has
  // to find it all the same.
  const struct {
    const char* name;
    void (*edit)(zivu::ContainerInfo&);
    std::string update;
  } kCases[] = {
      {"no master", [](auto& c) { c.clear_mserver(); }, "error 19"},
      {"no servers", [](auto& c) { c.clear_aservers(); }, "error 19"},
      {"no addresses",
       [](auto& c) {
         for (Server& s : *c.mutable_aservers()) s.clear_ips();
         c.mutable_mserver()->clear_ips();
       },
       "error 19"},
      {"the master is the ninth",
       [](auto& c) {
         c.clear_aservers();
         for (int i = 1; i <= 8; ++i) {
           Server* s = c.add_aservers();
           *s = c.mserver();
           s->set_serverid(1000 + i);
           s->mutable_ips(0)->set_port(i);
         }
         *c.add_aservers() = c.mserver();
       },
       master},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    rig.cluster.ClearRules();
    rig.cluster.On(ContainerLookupProc).EditReply<ContainerLookupResponse>([&](auto& reply) {
      c.edit(*reply.mutable_containers(0));
    });
    // Forces a fetch, since an edited reply has no effect on a record that is already cached. The
    // same is done again before GetAllBindings so that it does its own lookup.
    rig.cache().RemoveEntryForCid(cid);
    EXPECT_EQ(rig.Choose(cid, kUpdate), c.update);
    rig.cache().RemoveEntryForCid(cid);
    int err = 0;
    EXPECT_EQ(rig.cache().GetAllBindings(cid, kUpdate, &err).empty(), c.update != master);
  }
  EXPECT_EQ(rig.Choose(0, kRead), "error 22");
}

// The cached form answers only from a record the cache holds, with what the looking-up form would
// give, and never asks the cluster itself.
TEST(ContainerCache, CachedBindingsComeFromAHeldRecordOnly) {
  CacheRig rig;
  const uint32_t cid = rig.cluster.CreateVolume("v").cid();
  const size_t before = rig.cluster.Count(ContainerLookupProc);
  EXPECT_TRUE(rig.cache().GetCachedAllBindings(cid, kUpdate).empty());
  EXPECT_EQ(rig.cluster.Count(ContainerLookupProc), before);
  int err = 0;
  const auto looked = rig.cache().GetAllBindings(cid, kUpdate, &err);
  ASSERT_FALSE(looked.empty());
  const auto cached = rig.cache().GetCachedAllBindings(cid, kUpdate);
  // The same address, not only equal content: both forms return a view of one array.
  EXPECT_EQ(cached.data(), looked.data());
  EXPECT_EQ(cached.size(), looked.size());
  EXPECT_EQ(rig.cluster.Count(ContainerLookupProc), before + 1);
  rig.cache().RemoveEntryForCid(cid);
  EXPECT_TRUE(rig.cache().GetCachedAllBindings(cid, kUpdate).empty());
  EXPECT_TRUE(rig.cache().GetCachedAllBindings(0, kRead).empty());
  EXPECT_EQ(rig.cluster.Count(ContainerLookupProc), before + 1);
}

// The form for a container's own servers answers as the cached form does, under one hold of the
// table, and not at all for a snapshot's or a mirror's record, whose requests go to its copies. A
// snapshot known only by its original's id takes the original's servers, as the cached form does.
TEST(ContainerCache, ACachedBindingOfTheOriginalIsNoneForACopysRecord) {
  CacheRig rig;
  const auto record = [](uint32_t port, bool snapshot, bool mirror) {
    zivu::ContainerInfo cinfo;
    Server* server = cinfo.add_aservers();
    server->add_ips()->set_host(0x7F000003);
    server->mutable_ips(0)->set_port(port);
    *cinfo.mutable_mserver() = cinfo.aservers(0);
    if (snapshot) cinfo.set_snapshotid(7);
    if (mirror) cinfo.set_mirrorcontainer(99);
    return cinfo;
  };
  const struct {
    const char* what;
    uint32_t cid;
    bool snapshot, mirror, cached;
  } kCases[] = {{"plain", 3001, false, false, true},
                {"snapshot", 3002, true, false, false},
                {"mirror", 3003, false, true, false},
                {"not cached", 3004, false, false, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // In the table, cached means that a binding of the original is expected. Snapshot and mirror
    // records are put into the cache as well, so the refusal below comes from their kind and not
    // from an absent record.
    if (c.cached || c.snapshot || c.mirror) {
      ASSERT_NE(rig.cache().AddContainerInfo(c.cid, record(c.cid, c.snapshot, c.mirror),
                                             {.isMirror = c.mirror}),
                nullptr);
      ASSERT_EQ(rig.cache().IsSnapOrMirror(c.cid), c.snapshot || c.mirror);
    }
    for (const bool update : {kRead, kUpdate}) {
      int serverId = 0, cachedId = 0;
      RpcBinding* const cached = rig.cache().GetCachedBinding(c.cid, update, &cachedId);
      RpcBinding* const binding = rig.cache().GetCachedBindingOfOriginal(c.cid, update, &serverId);
      EXPECT_EQ(cached != nullptr, c.cached || c.snapshot || c.mirror);
      EXPECT_EQ(binding, c.cached ? cached : nullptr);
      if (c.cached) {
        EXPECT_EQ(serverId, cachedId);
      }
    }
  }
  // This id has a mapping but no record of its own, unlike case 3002, whose record says that it is
  // a snapshot's.
  rig.cache().AddSnapMapEntry(kSnapshotCid, 3001);
  int serverId = 0, cachedId = 0;
  EXPECT_EQ(rig.cache().GetCachedBindingOfOriginal(kSnapshotCid, kRead, &serverId),
            rig.cache().GetCachedBinding(3001, kRead, &cachedId));
  EXPECT_NE(serverId, 0);
  EXPECT_EQ(rig.cluster.Count(ContainerLookupProc), 0u);
}

TEST(ContainerCache, ATargetedRequestGoesToThatPositionOrFails) {
  CacheRig rig;
  const uint32_t cid = rig.cluster.CreateVolume("v").cid();
  const std::vector<std::string> servers = rig.cluster.ServersOf(cid);
  // Counted in the record's order, the same server for reads and updates, each of the container's
  // once, and for that request only: the next one goes where it would have gone.
  const std::string usual = rig.Choose(cid, kRead);
  std::vector<std::string> chosen;
  for (int position = 0; position < 3; ++position) {
    chosen.push_back(rig.Choose(cid, kRead, position));
    EXPECT_EQ(rig.Choose(cid, kUpdate, position), chosen.back());
    EXPECT_EQ(rig.Choose(cid, kRead), usual);
  }
  // Sorted on both sides because only the set matters here: three positions must reach three
  // different servers.
  std::ranges::sort(chosen);
  std::vector<std::string> all = servers;
  std::ranges::sort(all);
  EXPECT_EQ(chosen, all);
  EXPECT_EQ(rig.Choose(cid, kRead, 3), "error 22");
}

// Container c lives on the ports 100c+1 and 100c+2 modulo 5000, and its second ports keep changing.
TEST(ContainerCache, UnderChurnEveryBindingLeadsToAServerOfItsContainer) {
  CacheRig rig;
  std::atomic<int> generation = 0;
  // Containers 50 apart share their ports: 10007 and 10057 both get 701 and 702. The second ports,
  // here 703 and 704, come and go with every 2000 records added, so a server with the same first
  // port keeps changing its set of connections.
  const auto record = [&](uint32_t cid) {
    zivu::ContainerInfo cinfo;
    for (int k = 1; k <= 2; ++k) {
      Server* server = cinfo.add_aservers();
      server->add_ips()->set_host(0x7F000003);
      server->mutable_ips(0)->set_port(100 * (cid % 50) + k);
      if (generation / 2000 % 2 == 1) server->add_secondaryports(100 * (cid % 50) + k + 2);
    }
    *cinfo.mutable_mserver() = cinfo.aservers(0);
    return cinfo;
  };
  std::vector<std::jthread> threads;
  for (int seed = 0; seed < 4; ++seed) {
    threads.emplace_back([&, seed] {
      std::mt19937 random(seed);
      for (int i = 0; i < 4000; ++i, ++generation) {
        const uint32_t cid = 10000 + random() % 5000;
        rig.cache().AddContainerInfo(cid, record(cid), {});
        int serverId;
        const RpcBinding* binding = rig.cache().GetCachedBinding(cid, random() % 2, &serverId);
        // Another thread may have pushed the record out of the table or marked its servers down by
        // now.
        if (binding == nullptr) continue;
        // For container 10007 a port from 701 to 704 gives 7, which is 10007 % 50. Another
        // quotient would mean that the binding leads to a different container's servers.
        ASSERT_EQ(binding->port_ / 100u, cid % 50);
        if (random() % 20 == 0) rig.cache().RemoveServer(cid, kRead, serverId);
        if (random() % 20 == 0) rig.cache().HandleEnodevForCid(cid, binding, kUpdate, serverId);
      }
    });
  }
  // Destroying the threads joins them, so the table is at rest when it is counted.
  threads.clear();
  size_t cached = 0;
  // The 16000 random draws touch about 4800 of the 5000 ids, more than the upper bound of 4096, so
  // records had to be evicted. The lower bound shows that not many more were dropped than needed.
  for (uint32_t cid = 10000; cid < 15000; ++cid)
    cached += rig.cache().LockTable().Peek(cid) != nullptr;
  EXPECT_THAT(cached, testing::AllOf(testing::Gt(4000u), testing::Le(4096u)));
}

TEST(ContainerCache, FindsTheTieringGatewaysOfAContainer) {
  CacheRig rig;
  const uint32_t cid = rig.cluster.CreateVolume("v").cid();
  rig.cluster.On(ContainerLookupProc).EditReply<ContainerLookupResponse>([](auto& reply) {
    GatewayInfo* gateway = reply.mutable_containers(0)->mutable_aservers(1)->mutable_ferrygwinfo();
    gateway->set_gatewayid(7);
    gateway->add_serveraddresses()->set_host(0x7F000004);
    gateway->mutable_serveraddresses(0)->set_port(8660);
  });
  std::vector<GatewayInfo> gateways;
  ASSERT_EQ(rig.cache().GetFerryGatewayInfo(cid, 3, &gateways), 0);
  ASSERT_EQ(gateways.size(), 1u);

  int serverId, err = -1;
  const RpcBinding* binding = rig.cache().GetFerryGwBinding(cid, 7, &serverId, &err);
  ASSERT_NE(binding, nullptr);
  EXPECT_EQ(binding->port_, 8660);
  EXPECT_EQ(binding, rig.cache().GetNewFerryGatewayBindingLocked(gateways[0]));
  // An unknown gateway is no error: err is 0, so a caller has to test the pointer.
  EXPECT_EQ(rig.cache().GetFerryGwBinding(cid, 9, &serverId, &err), nullptr);
  EXPECT_EQ(err, 0);
}

// The RPC layer refuses a binding to an address and port that it knows in another cluster with
// other addresses. Such a connection of a server or of its gateway keeps its place: a container
// still takes the connection at its number, and the one whose connection was refused takes the
// next.
TEST(ContainerCache, ARefusedConnectionKeepsItsPlaceAmongTheServersConnections) {
  CacheRig rig;
  g_settings.rpcServerSelectFuncType = 1;  // The connection at the container's number.
  constexpr uint32_t kHost = 0x7F000009;
  constexpr uint64_t kGatewayId = 77;
  const int threads = rig.cache().addressPolicy().numRpcThreads;
  // Claims an address and port for another cluster, so that the cache's own request for it is
  // refused. It has to run before the records are added, since the connections are made from them.
  const auto refuse = [&](int port, int flags, int ordinal) {
    RpcBindingRequest request;
    IpAddr::FromIpv4(kHost).toIPAddress(request.add_ip());
    request.set_port(port);
    request.set_clustername("elsewhere");
    request.set_flags(INTERNAL_ONLY | flags);
    request.set_serverid(ordinal % threads);
    ASSERT_NE(RpcBinding::GetBindingTo(&request), nullptr);
  };
  refuse(6102, 8, 1);
  refuse(6202, 8 | 256, 0);
  refuse(6301, 8, 0);

  // Servers 1 and 3 on ports 6101 to 6103 and 6301 to 6303, the gateway on 6201 to 6203.
  zivu::ContainerInfo cinfo;
  for (const int base : {6100, 6300}) {
    Server* server = cinfo.add_aservers();
    server->set_serverid(base);
    server->add_ips()->set_host(kHost);
    server->mutable_ips(0)->set_port(base + 1);
    server->add_secondaryports(base + 2);
    server->add_secondaryports(base + 3);
  }
  GatewayInfo* gateway = cinfo.mutable_aservers(0)->mutable_ferrygwinfo();
  gateway->set_gatewayid(kGatewayId);
  *gateway->mutable_serveraddresses() = cinfo.aservers(0).ips();
  gateway->mutable_serveraddresses(0)->set_port(6201);
  gateway->add_secondaryports(6202);
  gateway->add_secondaryports(6203);
  *cinfo.mutable_mserver() = cinfo.aservers(0);

  const auto ports = [](std::span<RpcBinding* const> bindings) {
    std::string text;
    for (const RpcBinding* b : bindings) text += b ? std::to_string(b->port_) + " " : "null ";
    return text;
  };
  int firstServer = 0;
  for (uint32_t cid = 3; cid <= 8; ++cid) {
    SCOPED_TRACE(cid);
    ASSERT_NE(rig.cache().AddContainerInfo(cid, cinfo, {.ctx = "test"}), nullptr);
    int serverId = 0, err = 0;
    const RpcBinding* binding = rig.cache().GetBinding(cid, kUpdate, &serverId, &err);
    ASSERT_NE(binding, nullptr) << err;
    // The places hold 6101, a refused one and 6103. Container 3 takes place 0 and gets 6101;
    // container 4 takes place 1 and is passed on to 6103; container 5 takes place 2 and gets 6103
    // as well. Had the refused place been closed up, two would remain and container 3 would land
    // on 6103.
    EXPECT_EQ(binding->port_, cid % 3 == 0 ? 6101 : 6103);
    EXPECT_EQ(ports(rig.cache().GetAllBindings(cid, kUpdate, &err)), "6101 6103 6103 ");
    // The same connections again are the same server, and the one without its first is not used.
    if (firstServer == 0) firstServer = serverId;
    EXPECT_EQ(serverId, firstServer);
    EXPECT_EQ(rig.cache().ValidNumFileServers(cid), 1);

    const RpcBinding* toGateway = rig.cache().GetFerryGwBinding(cid, kGatewayId, &serverId, &err);
    ASSERT_NE(toGateway, nullptr);
    EXPECT_EQ(toGateway->port_, cid % 3 == 0 ? 6201 : 6203);
  }
}

TEST(VolumeRoots, OneLookupServesAllUntilTheLinkChanges) {
  CacheRig rig;
  const uint32_t root = rig.cluster.CreateVolume("v").cid();
  AttrMsg link;
  link.mutable_mtime()->set_sec(1000);
  // Folds both results into one number so that Race can collect them: the container id if found,
  // the negated error if not.
  const auto find = [&] {
    uint32_t cid = 0;
    const int err = rig.cache().GetCidForVolume({"v", VolLinkAttrTypeDefault, &link}, &cid);
    return err != 0 ? -err : static_cast<int>(cid);
  };
  EXPECT_THAT(Race(rig, ContainerRootLookupProc, find), testing::Each(static_cast<int>(root)));
  EXPECT_EQ(rig.cluster.Count(ContainerRootLookupProc), 1u);

  // A new modification time on the link makes the cached answer outdated, and so does
  // MarkVolumeStale; with the first lookup that gives three.
  link.mutable_mtime()->set_sec(1001);
  EXPECT_EQ(find(), static_cast<int>(root));
  rig.cache().MarkVolumeStale("v", root);
  EXPECT_EQ(find(), static_cast<int>(root));
  EXPECT_EQ(rig.cluster.Count(ContainerRootLookupProc), 3u);

  // A success that names no container must not leave the name claimed.
  rig.cache().RemoveVolume("v");
  // The reply's status is success, but it carries no container, which the caller sees as ENODEV.
  // The call after it must do its own lookup and find the volume again.
  rig.cluster.On(ContainerRootLookupProc).Once().Fail(0);
  EXPECT_EQ(find(), -ENODEV);
  EXPECT_EQ(find(), static_cast<int>(root));
}

TEST(VolumeRoots, TheNearestMirrorWins) {
  CacheRig rig;
  rig.cluster.CreateVolume("v");
  rig.cluster.On(ContainerRootLookupProc).EditReply<ContainerRootLookupResponse>([](auto& reply) {
    reply.set_clienttopo("/east/client");
    // The mirrors get the ids 7001 for /west and 7002 for /east, and the properties are added in
    // the same order. The client sits at /east/client, so the second mirror wins although it is
    // listed later.
    for (const char* place : {"/west", "/east"}) {
      zivu::ContainerInfo* mirror = reply.add_mirrorcontainers();
      *mirror = reply.container();
      mirror->set_containerid(7000 + reply.mirrorcontainers_size());
      reply.add_mirrorvolprops()->mutable_topology()->set_topologyrestricted(place);
    }
  });
  uint32_t cid = 0;
  ASSERT_EQ(rig.cache().GetCidForVolume({"v", VolLinkAttrTypeMirror}, &cid), 0);
  EXPECT_EQ(cid, 7002u);
  EXPECT_EQ(rig.cache().GetCidForVolume({"v", 3}, &cid), ENOENT);
}

// One name holds a row for the volume and one for its mirrors; each answers for itself from then
// on.
TEST(VolumeRoots, AVolumeAndItsMirrorAreCachedApart) {
  CacheRig rig;
  rig.cluster.CreateVolume("v");
  rig.cluster.On(ContainerRootLookupProc).EditReply<ContainerRootLookupResponse>([](auto& reply) {
    zivu::ContainerInfo* mirror = reply.add_mirrorcontainers();
    *mirror = reply.container();
    mirror->set_containerid(7001);
  });
  // Put into the cache by hand; if the mirror's lookup overwrote the volume's row, the rounds
  // below would not give 6001 back.
  constexpr uint32_t kWritable = 6001;
  rig.cache().AddVolumeEntry("v", kWritable);
  const auto find = [&](int vtype) {
    uint32_t cid = 0;
    EXPECT_EQ(rig.cache().GetCidForVolume({"v", vtype}, &cid), 0);
    return cid;
  };
  EXPECT_EQ(find(VolLinkAttrTypeMirror), 7001u);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(find(VolLinkAttrTypeWritable), kWritable);
    EXPECT_EQ(find(VolLinkAttrTypeMirror), 7001u);
  }
  EXPECT_EQ(rig.cluster.Count(ContainerRootLookupProc), 1u);
}

}  // namespace
}  // namespace vekt::fs
