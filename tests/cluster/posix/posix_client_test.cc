#include <gmock/gmock.h>
#include <unistd.h>

#include "base/files.h"
#include "base/host.h"
#include "base/murmur_hash.h"
#include "base/stats.h"
#include "cluster/posix/cluster_group.h"
#include "cluster/posix/host_files.h"
#include "proto/nfsmon.pb.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/sandbox/subprocess.h"
#include "tests/support/test_client.h"
#include "vekt/referrals.h"

namespace vekt::fs {
namespace {

using test::GetFile;
using test::HomeDir;
using test::PutFile;
using zivu::FileServerHeartbeatProc;
using zivu::FileServerHeartbeatResponse;
using zivu::FileServerRegisterProc;
using zivu::FileServerRegisterResponse;

const MiniCluster::Proc kMonitorProc(VirtualIPMonitorProgramId, VirtualIPMonitorProc);

class PosixClientTest : public testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ISOLATED();  // Registration needs an address that is not loopback.
    PutFile(HomeDir() + "/hostname", "node1\n");
    PutFile(HomeDir() + "/hostid", "1a2b\n");
    client_.emplace(cluster_);
  }

  int Register(const PosixClientKind& kind) {
    fsId_ = 0;
    return (*client_)->RegisterPosixClient(kind, &fsId_, &shutdown_);
  }

  // Returns what ZIVU received.
  zivu::FileServerHeartbeatRequest Beat(bool asNfs) {
    EXPECT_EQ((*client_)->PosixClientHeartbeat(fsId_, &reRegister_, asNfs, &interval_), 0);
    return cluster_.Requests<zivu::FileServerHeartbeatRequest>(FileServerHeartbeatProc).back();
  }

  void CommandOnce(zivu::FileServerWork work) {
    cluster_.On(FileServerHeartbeatProc)
        .Once()
        .EditReply<FileServerHeartbeatResponse>([=](auto& r) {
          r.add_fileservercmds()->set_work(work);
          r.set_heartbeatintervalmillisec(1234);
        });
  }

  MiniCluster cluster_;
  std::optional<TestClient> client_;
  uint64_t fsId_ = 0;
  int shutdown_ = 0;
  int reRegister_ = 0;
  uint32_t interval_ = 0;
};

TEST_F(PosixClientTest, AMountRegistersAndHeartbeats) {
  ASSERT_EQ(Register({.mountPath = "/mnt/a", .posixClientType = 7}), 0);
  EXPECT_EQ(fsId_, MurmurHash64A("/mnt/a", 6, 0x1a2b) & INT64_MAX);
  const auto request =
      cluster_.Requests<zivu::FileServerRegisterRequest>(FileServerRegisterProc)[0];
  EXPECT_TRUE(request.registerasclient());
  EXPECT_EQ(request.posixclientinfo().clienttype(), 2);
  EXPECT_EQ(request.serveraddresses(0).hostname(), "node1");

  static Stats segment;
  SetServerStats({&segment, 1});
  segment.disk.readOps += 5;
  CommandOnce(zivu::TAKEOVER_VIRTUAL_IP);
  EXPECT_EQ(Beat(false).hbstats().diskreadops(), 5u);
  EXPECT_EQ(interval_, 1234u);
  EXPECT_EQ(reRegister_, 0);

  CommandOnce(zivu::SERVER_REGISTRATION);
  const auto second = Beat(false);
  EXPECT_EQ(second.hbstats().diskreadops(), 0u);
  EXPECT_EQ(second.requestnum(), 1u);
  EXPECT_EQ(reRegister_, 1);

  cluster_.On(FileServerRegisterProc).Reject();
  EXPECT_EQ(Register({.mountPath = "/mnt/a"}), ENOSYS);
  EXPECT_EQ(shutdown_, 1);
}

TEST_F(PosixClientTest, AGatewayRelaysVirtualAddressesAndReportsTheOutcomeOnce) {
  cluster_.StartPeer("monitor", {VirtualIPMonitorProgramId}, 9995);
  cluster_.On(kMonitorProc)
      .Answer<VirtualIPMonitorRequest, VirtualIPMonitorResponse>([](auto&, auto& reply) {
        reply.mutable_vipack()->add_takeoversuccessvips()->set_state("up");
      });
  static std::string heard;
  clearReferralsCb = [] { return heard += "clear ", 0; };
  addReferralsCb = [](int count, char** names, char** ips) {
    return heard += std::to_string(count) + names[0] + ips[0], 0;
  };
  cluster_.On(FileServerRegisterProc).EditReply<FileServerRegisterResponse>([](auto& reply) {
    reply.add_ccconfs()->set_clustername("other");
    reply.add_extnfsservers()->set_name(" nfs1");
    reply.mutable_extnfsservers(0)->set_ips(" 10.9.0.7");
  });
  ASSERT_EQ(Register({.isNfsServer = true}), 0);
  EXPECT_EQ(fsId_, 0x1a2bu);
  EXPECT_EQ(heard, "clear 1 nfs1 10.9.0.7");

  CommandOnce(zivu::TAKEOVER_VIRTUAL_IP);
  Beat(true);
  EXPECT_EQ(cluster_.Requests<VirtualIPMonitorRequest>(kMonitorProc).at(0).fileservercmds(0).work(),
            zivu::TAKEOVER_VIRTUAL_IP);
  EXPECT_EQ(Beat(true).vipack().takeoversuccessvips_size(), 1);
  EXPECT_FALSE(Beat(true).has_vipack());

  // The exports file goes out once, and never through a planted link.
  zivu::GetNfsExportsResponse exports;
  exports.add_server()->set_name("nfs1");
  PutFile("/tmp/secret", exports.SerializeAsString());
  ASSERT_EQ(symlink("/tmp/secret", "/tmp/extnfs1a2b"), 0);
  EXPECT_FALSE(Beat(true).has_extnfsserversinfo());
  ASSERT_EQ(rename("/tmp/secret", "/tmp/extnfs1a2b"), 0);
  EXPECT_EQ(Beat(true).extnfsserversinfo().server_size(), 1);
  EXPECT_FALSE(Beat(true).has_extnfsserversinfo());

  // A device appears; the eighth heartbeat notices, and is not sent.
  const std::string root = test::MakeTempDir();
  PutFile(root + "/sys/class/net/lo/carrier", "1\n");
  PutFile(root + "/sys/class/net/lo/address", "AA:00:00:00:00:01\n");
  ASSERT_EQ(test::AddLocalAddress("10.9.1.1", 24), 0);
  SetSystemRoot(root);
  Beat(true);
  EXPECT_EQ(reRegister_, 0);
  Beat(true);
  EXPECT_EQ(reRegister_, 1);
  EXPECT_EQ(cluster_.Count(FileServerHeartbeatProc), 7u);
  EXPECT_EQ(
      cluster_.Requests<VirtualIPMonitorRequest>(kMonitorProc).back().fileservercmds(0).work(),
      zivu::RELINQUISH_ALL_VIRTUAL_IPS);
  ListInterfaceInfo list;
  (*client_)->GetInterfaces(&list);
  ASSERT_EQ(list.devices_size(), 2);
  EXPECT_EQ(list.devices(1).macaddress(), "aa:00:00:00:00:01");
}

TEST_F(PosixClientTest, AGroupBecomesTheClusterListAndTheTrustStore) {
  const std::string dir = test::MakeTempDir(), store = HomeDir() + "/conf/global-ssl-truststore";
  const auto makeRoot = [&](const std::string& name) {
    const std::string path = dir + "/" + name;
    EXPECT_EQ(test::RunProgram({"openssl", "req", "-x509", "-newkey", "ed25519", "-nodes", "-subj",
                                "/CN=" + name, "-keyout", path + ".key", "-out", path})
                  .status,
              0);
    return GetFile(path);
  };
  const std::string trusted = makeRoot("trusted");
  PutFile(store + ".tmp", makeRoot("stale"));
  const std::string local = HomeDir() + "/conf/vekt-clusters.conf";
  PutFile(local, GetFile(local) + "# comment\n\nkept 10.9.0.9:7222\nc2 10.9.0.8:1\n");

  cluster_.On(zivu::ClusterGroupListProc).EditReply<zivu::ClusterGroupListResponse>([&](auto& r) {
    zivu::ClusterGroupConf* other = r.add_ccconfs();
    other->set_clustername("c2");
    other->set_rootcacontent("noise\n" + trusted);
    for (const std::vector<int>& hosts : {std::vector{1, 257}, {2}}) {
      IPPort* entry = other->add_zivunodeipports()->add_internalipports();
      entry->set_port(7222);
      for (const int host : hosts) entry->add_hosts(0x0A090000 + host);
    }
    zivu::ClusterGroupConf* own = r.add_ccconfs();
    own->set_clustername("mini");
    own->set_zivuips("10.9.0.3:7222");
    own->set_rootcacontent("no certificate");
  });
  ASSERT_EQ((*client_)->GetCGInfoAndUpdateGlobalConf().status(), 0);
  EXPECT_EQ(GetFile(HomeDir() + "/conf/global-vekt-clusters.conf"),
            "mini secure=true 10.9.0.3:7222\n"
            "c2 secure=true 10.9.0.1:7222;10.9.1.1:7222 10.9.0.2:7222 \n"
            "kept 10.9.0.9:7222\n");
  EXPECT_EQ(GetFile(store), trusted);
  ccp()->RefreshClusters();
  ASSERT_NE(ccp()->LookupCluster("c2"), nullptr);
  EXPECT_EQ(ccp()->LookupCluster("c2")->GetZIVUHosts().size(), 2u);

  ASSERT_EQ(Register({.mountPath = "/mnt"}), 0);
  EXPECT_NE(access(store.c_str(), F_OK), 0);
}

TEST(ClusterGroup, ALongNodeListIsCutBetweenAddresses) {
  google::protobuf::RepeatedPtrField<ZIVUNodeIpPorts> nodes;
  for (int i = 0; i < 100; ++i) {
    IPPort* entry = nodes.Add()->add_internalipports();
    entry->set_port(7222);
    entry->add_hosts(0x0A090064 + i);
  }
  EXPECT_THAT(GetZivuIpsString(nodes), testing::MatchesRegex("(10.9.0.1[0-9]{2}:7222 ){63}"));
}

TEST(HostFiles, AreCheckedBeforeUse) {
  const std::string home = test::MakeTempDir();
  const struct {
    std::string text;
    int nameError;
    std::optional<uint64_t> id;
  } kCases[] = {{"abc", 0, 0xabc},
                {"\nabc", ENOENT, {}},
                {"", ENOENT, {}},
                {std::string(255, 'x'), 0, {}},
                {std::string(256, '1'), ENOENT, 0x1111111111111111}};
  for (const auto& c : kCases) {
    PutFile(home + "/hostname", c.text);
    PutFile(home + "/hostid", c.text);
    std::string name;
    EXPECT_EQ(GetHostName(home, &name), c.nameError) << c.text;
    EXPECT_EQ(readHostId(home), c.id) << c.text;
  }
}

TEST(MemoryWatch, RaisesAndClearsItsAlarmAndEndsARunawayProcess) {
  const std::string root = test::MakeTempDir();
  SetSystemRoot(root);
  setenv("NFS4_HEAPSIZE", "1000", 1);
  MemoryWatch watch;
  ASSERT_EQ(watch.InitMemoryThresholds(), 0);
  const auto alarmAt = [&](int megabytes) {
    const std::string status =
        "VmData:\t1 kB\nVmRSS:\t" + std::to_string(megabytes * 1024) + " kB\n";
    PutFile(root + "/proc/self/status", status);
    PutFile(root + "/proc/" + std::to_string(getpid()) + "/status", status);
    watch.CheckMemoryThresholds();
    zivu::FileServerHeartbeatStats report;
    watch.PopulateMemoryStats(&report);
    return report.fsrvmemoryusagemb();
  };
  EXPECT_EQ(alarmAt(1100), 0u);
  EXPECT_EQ(alarmAt(1101), 1101u);
  EXPECT_EQ(alarmAt(1000), 1000u);
  EXPECT_EQ(alarmAt(999), 0u);
  EXPECT_EXIT((alarmAt(1301), _exit(1)), testing::ExitedWithCode(0), "");

  setenv("NFS4_HEAPSIZE", "lots", 1);
  EXPECT_EQ(MemoryWatch().InitMemoryThresholds(), EINVAL);
}

}  // namespace
}  // namespace vekt::fs
