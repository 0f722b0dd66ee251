/*
 * Checks how subnet lists and external address texts are parsed, and which of a host's addresses
 * are then kept, advertised or used as sources. Interfaces builds the linked list that
 * HostAddresses::DiscoverAddresses walks, so the outcome of discovery does not depend on the
 * interfaces of the machine. Ip and Text convert between addresses and strings, which lets the
 * tables hold their expectations as plain text in a fixed order.
 */
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <deque>
#include <set>

#include "base/strings.h"
#include "rpc/net/host_addresses.h"
#include "rpc/net/socket_address.h"

namespace vekt::fs {
namespace {

IpAddr Ip(std::string_view text) {
  IpAddr ip;
  EXPECT_TRUE(ip.parseString(text, true)) << text;
  return ip;
}

// Joins with single spaces and gives "" for no addresses, so one comparison checks count, order
// and content.
std::string Text(std::span<const IpAddr> ips) {
  std::string text;
  for (const IpAddr& ip : ips) text += (text.empty() ? "" : " ") + ip.toString();
  return text;
}

// A list of interfaces as getifaddrs makes it.
class Interfaces {
 public:
  // Keeps the name's pointer, not a copy, so the name must outlive the list; the callers pass
  // literals.
  Interfaces& Add(const char* name, std::string_view ip, unsigned flags = IFF_UP) {
    addresses_.emplace_back(Ip(ip), 0);
    ifaddrs& entry = entries_.emplace_back();
    entry.ifa_name = const_cast<char*>(name);
    entry.ifa_flags = flags;
    entry.ifa_addr = const_cast<sockaddr*>(addresses_.back().get());
    // Links the previous entry to the new one. The new entry starts zeroed, so its null ifa_next
    // ends the list.
    if (entries_.size() > 1) entries_[entries_.size() - 2].ifa_next = &entry;
    return *this;
  }
  // Needs at least one Add before it, as front() of an empty deque is undefined. The list points
  // into this object and ends with it.
  const ifaddrs* list() const { return &entries_.front(); }

 private:
  // Deques, because growing at the end leaves earlier elements in place. A vector would move them
  // and break the ifa_addr and ifa_next pointers.
  std::deque<SocketAddress> addresses_;
  std::deque<ifaddrs> entries_;
};

const std::atomic<uint16_t> kTraceEverything = 5;

TEST(SubnetList, ParsesAndAdmits) {
  const struct {
    const char* text;
    size_t count;
    const char *admitted, *refused;
  } kCases[] = {
      {"", 0, "1.2.3.4", nullptr},
      {"10.0.0.0,10.0.0.0/0,10.0.0.0/33", 0, "1.2.3.4", nullptr},
      {",1 0.1.0.0/16,, 192.168.0.0/24x", 2, "10.1.255.255", "10.2.0.0"},
      {"fe80::/64", 1, "fe80::1", "10.0.0.1"},
      {"1.0.0.0/8,2.0.0.0/8,bad,3.0.0.0/8,4.0.0.0/8,5.0.0.0/8", 4, "4.0.0.1", "5.0.0.1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const SubnetList list = SubnetList::ExtractSubnets(c.text);
    EXPECT_EQ(list.subnets().size(), c.count);
    EXPECT_TRUE(list.Admits(Ip(c.admitted)));
    EXPECT_TRUE(c.refused == nullptr || !list.Admits(Ip(c.refused)));
  }
  // An entry that begins after 511 characters is not read.
  EXPECT_TRUE(SubnetList::ExtractSubnets(StringPrintf("%511s10.0.0.0/8", "")).empty());

  // Both loopback addresses are admitted though the text names neither, while the third subnet
  // that it does name is not.
  const SubnetList white = SubnetList::WhiteList(",10.0.0.0/8,172.16.0.0/12,192.168.0.0/16");
  for (const char* ip : {"127.0.0.1", "::1", "172.16.0.1"}) EXPECT_TRUE(white.Admits(Ip(ip))) << ip;
  EXPECT_FALSE(white.Admits(Ip("192.168.0.1")));
  EXPECT_FALSE(white.Admits(IpAddr()));
}

TEST(ExternalConfig, Parses) {
  // The text is addresses, a semicolon, then groups of ports divided by colons, one group per
  // instance. 0x161c is 5660, the empty group in "::" is skipped, and 70000 wraps to 70000 - 65536
  // = 4464. A group keeps four ports. A bad port fails the parse but leaves what was read before
  // it, whereas a bad address leaves no addresses at all.
  const struct {
    const char* text;
    bool ok;
    const char* addresses;
    std::vector<uint16_t> first, second;
  } kCases[] = {
      {"10.2.0.5, 10.2.0.6;5660,5661:5670", true, "10.2.0.5 10.2.0.6", {5660, 5661}, {5670}},
      {"10.2.0.5", true, "10.2.0.5", {}, {}},
      {"10.2.0.5;0x161c::70000;9", true, "10.2.0.5", {5660}, {4464}},
      {"10.2.0.5;1,2,3,4,5:6", true, "10.2.0.5", {1, 2, 3, 4}, {6}},
      {"10.2.0.5,10.2.0.6,not!read", true, "10.2.0.5 10.2.0.6", {}, {}},
      {"10.2.0.5;56x0,abc", false, "10.2.0.5", {56}, {}},
      {"10.2.0.5,no!name;1", false, "", {}, {}},
      {"", true, "", {}, {}},
  };
  const auto ports = [](const instancePorts_t& p) {
    return std::vector<uint16_t>(p.ports, p.ports + p.numPorts);
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    ExternalConfig config;
    // The 2 limits the addresses, so "not!read" in third place does no harm, while "no!name" in
    // second place fails.
    EXPECT_EQ(ExtractExternalIPs(c.text, 2, &config), c.ok);
    EXPECT_EQ(Text(config.addresses), c.addresses);
    EXPECT_EQ(ports(config.ports.instances[0]), c.first);
    EXPECT_EQ(ports(config.ports.instances[1]), c.second);
  }

  // Group i holds port i, so instances[31] must hold 32, and the eight groups after it must
  // neither fail the parse nor overwrite it.
  std::string manyGroups = "10.2.0.5;";
  for (int i = 1; i <= 40; ++i) manyGroups += std::to_string(i) + ":";
  ExternalConfig config;
  EXPECT_TRUE(ExtractExternalIPs(manyGroups, 2, &config));
  EXPECT_EQ(config.ports.instances[31].ports[0], 32);
}

TEST(HostAddresses, KeepsOnlyUsableAddresses) {
  Interfaces interfaces;
  interfaces.Add("lo", "127.0.0.1").Add("eth0", "10.1.0.5").Add("eth1", "10.2.0.7");
  interfaces.Add("down", "10.1.0.6", 0).Add("eth0:~v1", "10.1.0.7").Add("twin", "10.1.0.5");
  interfaces.Add("eth0", "169.254.0.1").Add("eth0", "fe80::1");
  // Outside lists the external addresses that are not advertised already. Instance 1 and module 1
  // pick the second port of the second group: "1,2:3,4" gives 4 and "1:2,3" gives 3. In the last
  // case the bad port x discards the whole external text, its good address included.
  const struct {
    const char *subnets, *external, *advertised, *outside;
    uint16_t extListenPort;
  } kCases[] = {
      {"", nullptr, "10.1.0.5 10.2.0.7", "", 0},
      {"10.2.0.0/16", "10.2.0.7,10.1.0.5;1,2:3,4", "10.2.0.7", "10.1.0.5", 4},
      {"", "10.1.0.5;1:2,3", "10.1.0.5 10.2.0.7", "", 3},
      {"9.0.0.0/8", "8.8.0.1;1:2,3,x", "", "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(&c - kCases);
    HostAddresses host(kTraceEverything);
    host.DiscoverAddresses(interfaces.list(), {.subnets = SubnetList::ExtractSubnets(c.subnets),
                                               .external = c.external,
                                               .instanceId = 1,
                                               .moduleIdx = 1});
    IpAddr ips[MaxSupportedIps];
    const size_t count = host.GetLocalIpAddresses(ips, MaxSupportedIps);
    EXPECT_EQ(Text({ips, count}), c.advertised);
    EXPECT_EQ(host.GetNumLocalIpAddresses(), count);
    // The only IPv6 address in the list is link-local, so that family has none.
    EXPECT_EQ(host.GetLocalIpAddresses(ips, MaxSupportedIps, IPV6), 0);
    EXPECT_EQ(Text(host.externalIps()), c.outside);
    EXPECT_EQ(host.GetExternalPorts().ipset, *c.outside != '\0');
    EXPECT_EQ(host.extListenPort(), c.extListenPort);
    // Loopback counts as local in each case, even where the subnets leave nothing to advertise.
    EXPECT_TRUE(host.IsLocalIP(Ip("127.0.0.1")));
    EXPECT_FALSE(host.IsLocalIP(Ip("10.1.0.7")));
  }
}

TEST(HostAddresses, StopsAtSixteen) {
  Interfaces interfaces;
  for (int i = 1; i <= 20; ++i) interfaces.Add("eth0", "10.0.0." + std::to_string(i));
  HostAddresses host(kTraceEverything);
  host.DiscoverAddresses(interfaces.list(), {});
  EXPECT_EQ(host.allLocalIps().size(), 16);
}

TEST(HostAddresses, SourcesInTheTargetsSubnetComeFirstInRandomOrder) {
  Interfaces interfaces;
  interfaces.Add("lo", "127.0.0.1").Add("gone0", "10.1.0.5").Add("b", "10.2.0.7");
  interfaces.Add("c", "10.1.0.9");
  const std::atomic<uint16_t> quiet = 0;
  HostAddresses host(quiet);
  host.DiscoverAddresses(interfaces.list(),
                         {.subnets = SubnetList::ExtractSubnets("10.1.0.0/16,10.2.0.0/16")});
  std::set<std::string> orders;
  for (int i = 0; i < 100; ++i) orders.insert(Text(host.GetLocalIpSources(Ip("10.1.2.3"))));
  EXPECT_EQ(orders,
            std::set<std::string>({"10.1.0.5 10.1.0.9 10.2.0.7", "10.1.0.9 10.1.0.5 10.2.0.7"}));
  // IPv4 sources are no use for an IPv6 target.
  EXPECT_TRUE(host.GetLocalIpSources(Ip("2001:db8::1")).empty());

  EXPECT_FALSE(host.IsIpOperational(Ip("10.1.0.5")));
  EXPECT_TRUE(host.IsIpOperational(Ip("10.9.9.9")));
}

}  // namespace
}  // namespace vekt::fs
