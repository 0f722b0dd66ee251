/*
 * Checks how the client comes to know its clusters: from a site file, from a text list with one
 * cluster per line, from host lists passed in calls, and from DNS TXT records. All of them feed
 * one registry, and a name that is already known keeps its first definition when the list or DNS
 * brings another. The list lies at a fixed place under the test home, so a test writes it before
 * it builds the registry or asks for a reread.
 */
#include "cluster/settings/cluster_registry.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <filesystem>
#include <thread>

#include "base/unique_fd.h"
#include "cluster/settings/cluster_discovery.h"
#include "security/security.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs {
namespace {

using testing::ElementsAre;

void ListClusters(std::string_view text) {
  test::PutFile(test::HomeDir() + "/conf/vekt-clusters.conf", text);
}

std::vector<std::string> Names(const ClusterRegistry& registry) {
  std::vector<std::string> names;
  for (const auto* entry : registry.Entries()) names.push_back(entry->GetClusterName());
  return names;
}

TEST(ClusterRegistry, ReadsTheSiteThenTheListAndOnlyGrows) {
  // Three of these lines must yield no entry: the indented remark, the one with an unknown option
  // and the one without a host. The last line lacks a newline and still counts.
  ListClusters("  # comment\nc1 10.0.0.1:7222\nbad nonsense=1 10.0.0.9\nempty\n\nc2 10.0.0.2:5181");
  const std::string site = test::MakeTempDir() + "/site.xml";
  test::PutFile(site,
                "<c><p><name>fs.default.name</name><value>reduza://10.0.0.7/</value></p></c>");
  ClusterRegistry registry({.coreSitePath = site.c_str()});
  EXPECT_THAT(Names(registry), ElementsAre("10.0.0.7:7222", "c1", "c2", "127.0.0.1:7222"));
  EXPECT_EQ(registry.ParseURI("hdfs://10.0.0.8:8020"), EINVAL);
  EXPECT_EQ(registry.ParseURI("reduza:///"), 0);

  const auto* c2 = registry.LookupCluster("C2");
  ASSERT_NE(c2, nullptr);
  EXPECT_EQ(registry.LookupCluster("10.0.0.2", 5181), c2);
  EXPECT_EQ(registry.LookupCluster("10.0.0.2", 7222), nullptr);
  EXPECT_EQ(LookupVektDBCluster(registry, "10.0.0.2,10.0.0.2:5181"), c2);
  // Lookup by name ignores case, as C2 above finds c2, but this check compares the name exactly.
  EXPECT_TRUE(registry.ClusterContainsIP("c2", IpAddr::FromIpv4(0x0a000002), 5181));
  EXPECT_FALSE(registry.ClusterContainsIP("C2", IpAddr::FromIpv4(0x0a000002), 5181));

  // The new list moves c2 and drops c1. GetClusters reports what the file says now, while the
  // registry keeps its old entries: c2 stays at its first address and c3 is added, so four entries
  // become five.
  ListClusters("c2 10.0.0.3\nc3 10.0.0.4\n");
  std::vector<std::string> listed;
  ASSERT_EQ(registry.GetClusters(&listed), 0);
  EXPECT_THAT(listed, ElementsAre("c2", "c3"));
  EXPECT_EQ(registry.LookupCluster("10.0.0.3", 7222), nullptr);
  EXPECT_EQ(registry.Entries().size(), 5u);
  EXPECT_FALSE(registry.SetNewClusterConfFile("/missing"));
  EXPECT_EQ(registry.isFileModified(), 1);
  EXPECT_EQ(registry.isFileModified(), 0);
}

TEST(ClusterRegistry, ReadsNoClusterWithoutASiteFile) {
  ListClusters("c1 10.0.0.1\n");
  std::filesystem::remove_all(test::HomeDir() + "/hadoop");
  const ClusterRegistry registry({});
  EXPECT_FALSE(registry.initSuccess());
  EXPECT_EQ(registry.GetDefaultClusterName(), nullptr);
}

TEST(ClusterRegistry, LongHostListsKeepTheWholeHostsThatFit) {
  ClusterRegistry registry({});
  std::string line = "big";
  // Thirteen hosts, split by blanks, have sixteen addresses each, split by semicolons: 208 in all.
  // The entry is still added, with 12 hosts and 96 addresses.
  for (int host = 1; host <= 13; ++host) {
    for (int i = 1; i <= 16; ++i) {
      line += (i == 1 ? " 10.0." : ";10.0.") + std::to_string(host) + "." + std::to_string(i);
    }
  }
  const auto* big = registry.ParseAndAddCluster(line);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->GetZIVUHosts().size(), 12u);
  EXPECT_EQ(big->GetClusterHostPorts().NumAddresses(), 96u);

  // The list grows from 8 characters in steps of 9 to 1016, the longest that stays below 1024. One
  // more address makes 1025, and the call then refuses the whole list instead of cutting it.
  std::string hosts = "10.1.1.1";
  while (hosts.size() + 9 < 1024) hosts += ",10.1.1.2";
  const auto* added = AddVektDBCluster(registry, hosts);
  ASSERT_NE(added, nullptr);
  EXPECT_STREQ(added->GetClusterName(), "10.1.1.1");
  EXPECT_EQ(AddVektDBCluster(registry, hosts + ",10.1.1.3"), nullptr);
}

// Answers one query on port 53 with TXT records of the given data.
std::jthread AnswerOneQuery(std::vector<std::string> records) {
  // Bound before the thread starts, so a query sent right after the return waits in the socket.
  UniqueFd server(socket(AF_INET, SOCK_DGRAM, 0));
  const sockaddr_in address{AF_INET, htons(53), {htonl(INADDR_LOOPBACK)}, {}};
  EXPECT_EQ(bind(server.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  return std::jthread([server = std::move(server), records] {
    std::string packet(512, '\0');
    sockaddr peer;
    socklen_t peerSize = sizeof(peer);
    packet.resize(recvfrom(server.get(), packet.data(), packet.size(), 0, &peer, &peerSize));
    packet.replace(2, 2, "\x81\x80");  // A reply without an error.
    packet[7] = static_cast<char>(records.size());
    for (const std::string& data : records) {
      // The question's name, TXT, IN, a time to live and the high byte of the length.
      packet.append("\xc0\x0c\0\x10\0\x01\0\0\0\x01\0", 11) +=
          static_cast<char>(data.size()) + data;
    }
    sendto(server.get(), packet.data(), packet.size(), 0, &peer, peerSize);
  });
}

std::string Text(std::string_view text) {
  return static_cast<char>(text.size()) + std::string(text);
}

TEST(ClusterDiscovery, DnsAddsClustersButCannotChangeAKnownOne) {
  SKIP_UNLESS_ISOLATED();
  const std::string resolvConf = test::MakeTempDir() + "/resolv.conf";
  test::PutFile(resolvConf, "nameserver 127.0.0.1\n");
  ASSERT_EQ(mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
  ListClusters("known 10.0.0.1\n");
  ClusterRegistry registry({});
  const Security& security = *Security::GetSecurityInstance();
  ASSERT_TRUE(security.IsSecurityEnabled("known"));

  const std::jthread server = AnswerOneQuery({
      Text("c9 secure=false 10.0.0.2:72") + Text("22 10.0.0.3:7222"),
      Text("known secure=false 10.6.6.6"),
      Text("cut 10.0.0.4") + "\x40 10.0.0.5",
  });
  ASSERT_EQ(LookupClusterInDns(registry, "c9.example"), 0);
  ASSERT_NE(registry.LookupCluster("10.0.0.2", 7222), nullptr);
  EXPECT_EQ(registry.LookupCluster("c9")->GetZIVUHosts().size(), 2u);
  EXPECT_FALSE(security.IsSecurityEnabled("c9"));
  EXPECT_TRUE(security.IsSecurityEnabled("known"));
  EXPECT_EQ(registry.LookupCluster("known"), registry.LookupCluster("10.0.0.1", 7222));
  EXPECT_EQ(registry.LookupCluster("cut")->GetZIVUHosts().size(), 1u);
}

}  // namespace
}  // namespace vekt::fs
