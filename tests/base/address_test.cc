/*
 * Exercises IP addresses and endpoints in three areas: text and raw socket forms, host name
 * lookup, and the protobuf messages that carry them. Expected values come from literal tables,
 * from Python's ipaddress module and from protoc, so the code is not compared only with itself.
 * Parsing tests start from an address already filled in, which shows whether a failed call clears
 * its result or keeps it. The lookup test replaces the hosts file and so runs only when isolated.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/address_messages.h"
#include "base/host.h"
#include "base/ip_addr.h"
#include "base/murmur_hash.h"
#include "base/socket_addr.h"
#include "proto/common.pb.h"
#include "proto/fileserver.pb.h"
#include "tests/base/fake_hosts.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {
namespace {

using namespace std::string_literals;

const std::string kOverlong(5000, 'a');

// Skips name lookup, so a mistyped literal fails the test here instead of going to the resolver.
IpAddr Ip(std::string_view text) {
  IpAddr addr;
  EXPECT_TRUE(addr.parseString(text, /*skipParseHostName=*/true)) << text;
  return addr;
}

TEST(IpAddr, TextHashAndKind) {
  const struct {
    const char *input, *text;
    bool loopBack, linkLocal;
  } kCases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"127.0.200.1", "127.0.200.1", true},
      {"127.1.0.1", "127.1.0.1"},
      {"169.254.0.1", "169.254.0.1", false, true},
      {"fe80::1", "fe80:0000:0000:0000:0000:0000:0000:0001", false, true},
      {"fe81::1", "fe81:0000:0000:0000:0000:0000:0000:0001"},
      {"0:0:0:1::2", "::0000:0001:0000:0000:0000:0002"},
      {"::ffff:10.0.0.1", "::0000:ffff:0a00:0001"},
      {"::100", "::0000:0100"},
      {"::1", "::1", true},
      {"::", "::0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    const IpAddr addr = Ip(c.input);
    EXPECT_EQ(addr.toString(), c.text);
    // An IPv4 hash is the address as a host-order number, 167838211 for 10.1.2.3. An IPv6 hash is
    // taken over the expanded text, so changing that text format changes the hashes too.
    EXPECT_EQ(addr.hash(), addr.has_ipv4() ? ntohl(inet_addr(c.input))
                                           : MurmurHash64A(c.text, strlen(c.text), 0x7fffffff));
    EXPECT_EQ(addr.isLoopBack(), c.loopBack);
    EXPECT_EQ(addr.isLinkLocal(), c.linkLocal);
    // Room for two characters and the terminator: the text must be cut, not dropped.
    char cut[3];
    addr.toString(cut, sizeof(cut));
    EXPECT_EQ(cut, std::string(c.text, 2));
  }

  const IpAddr empty;
  EXPECT_EQ(empty.toString(), "Invalid IP");
  // An empty address equals nothing, not even itself.
  EXPECT_FALSE(empty.Equals(&empty));
  char text[200];
  Ip("127.0.0.1").debugString(text, sizeof(text));
  EXPECT_STREQ(text,
               "IPv4 Address: 127.0.0.1\nIPv4 Value: 2130706433\nHash Value: 2130706433\n"
               "Is LoopBack: True\nIs LinkLocal: False\n");
}

TEST(IpAddr, ParsingAndSubnetsAgreeWithPython) {
  // The fixed seed keeps the cases repeatable. Each second address differs from the first in one
  // bit near the prefix boundary: for an IPv4 /24, flipping bit 7 stays inside the subnet and
  // flipping bit 8 leaves it.
  const auto oracle = test::RunProgram({"python3", "-c", R"(
import ipaddress, random
random.seed(4)
for i in range(400):
    kind, bits = random.choice([(ipaddress.IPv4Address, 32), (ipaddress.IPv6Address, 128)])
    number = random.getrandbits(bits) >> random.choice([0, 0, bits // 2])
    prefix = random.randint(1, bits)
    subnet = f'{kind(number)}/{prefix}'
    other = kind(number ^ 1 << min(bits - 1, max(0, bits - prefix + random.randint(-2, 1))))
    print(subnet, other, other.packed.hex(), int(other in ipaddress.ip_network(subnet, False)))
)"});
  ASSERT_EQ(oracle.status, 0);

  std::istringstream lines(oracle.output);
  int count = 0;
  for (std::string subnetText, text, hex, inside; lines >> subnetText >> text >> hex >> inside;
       ++count) {
    SCOPED_TRACE(subnetText + " " + text);
    std::string bytes;
    for (size_t i = 0; i < hex.size(); i += 2)
      bytes += static_cast<char>(stoi(hex.substr(i, 2), nullptr, 16));
    IpAddr addr, subnet;
    uint8_t prefix;
    ASSERT_TRUE(BytesToIpAddr(bytes.data(), bytes.size(), &addr));
    ASSERT_EQ(Ip(text), addr);
    ASSERT_TRUE(subnet.parseSubnet(subnetText, &prefix));
    ASSERT_EQ(addr.inSubnetRange(&subnet, prefix), inside == "1");
  }
  // The loop ends quietly at the first short line, so the count proves that every case was read.
  EXPECT_EQ(count, 400);
}

TEST(IpAddr, BadSubnetsClearBothResults) {
  // 264 would become a valid 8 if narrowed to uint8_t before its range check. A prefix of 0 is
  // refused as well, which is why the Python cases start at 1.
  for (const std::string& text : {"10.0.0.0/33"s, "10.0.0.0/0"s, "10.0.0.0/264"s, "10.0.0.0/"s,
                                  "fe80::/1280"s, "/8"s, "12345/8"s, kOverlong + "/8"}) {
    SCOPED_TRACE(text);
    IpAddr addr = Ip("1.1.1.1");
    uint8_t prefix = 9;
    EXPECT_FALSE(addr.parseSubnet(text, &prefix));
    EXPECT_TRUE(addr.isEmpty());
    EXPECT_EQ(prefix, 0);
  }
}

TEST(SocketAddr, ParsesEndpoints) {
  // Ports follow C number prefixes: 010 is octal 8, and 0x161cxyz stops at the x, giving 5660. The
  // last colon separates the port, so ::1:5660 needs no brackets. A bad port keeps the parsed
  // address with port 0, while a bad address still keeps port 80.
  const struct {
    std::string input;
    bool ok;
    const char* text;
  } kCases[] = {
      {"10.0.0.1:5660", true, "10.0.0.1:5660"},
      {"[::1]:65535", true, "[::1]:65535"},
      {"::1:5660", true, "[::1]:5660"},
      {"10.0.0.1:010", true, "10.0.0.1:8"},
      {"10.0.0.1:0x161cxyz", true, "10.0.0.1:5660"},
      {"10.0.0.1:70000", false, "10.0.0.1:0"},
      {"10.0.0.1:123456", false, "10.0.0.1:0"},
      {"10.0.0.1:-1", false, "10.0.0.1:0"},
      {"10.0.0.1:", false, "10.0.0.1:0"},
      {"10.0.0.1", false, "[null]:0"},
      {"[]:80", false, "[null]:80"},
      {kOverlong + ":80", false, "[null]:80"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    SocketAddr endpoint(Ip("1.1.1.1"), 1);
    EXPECT_EQ(endpoint.parseString(c.input), c.ok);
    EXPECT_EQ(endpoint.toString(), c.text);
  }
}

TEST(SocketAddr, TakesAMappedSocketAddressAsIpv4) {
  sockaddr_in6 raw = {.sin6_family = AF_INET6, .sin6_port = htons(5660)};
  inet_pton(AF_INET6, "::ffff:10.0.0.1", &raw.sin6_addr);
  SocketAddr endpoint;
  endpoint.CopyFrom(reinterpret_cast<sockaddr*>(&raw));
  EXPECT_EQ(endpoint.toString(), "10.0.0.1:5660");
  raw.sin6_family = AF_UNIX;
  endpoint.CopyFrom(reinterpret_cast<sockaddr*>(&raw));
  EXPECT_EQ(endpoint, SocketAddr());
}

TEST(IpAddr, ResolvesNamesPreferringRoutableAddresses) {
  SKIP_UNLESS_ISOLATED();
  ASSERT_TRUE(test::UseHostsFile("127.0.0.1 both local\n10.0.0.5 both\n127.0.0.2 both\n"));
  IpAddr addr;
  EXPECT_TRUE(addr.parseString("both"));
  EXPECT_EQ(addr.toString(), "10.0.0.5");
  // Without a lookup the name is refused and the earlier address stays; the failed lookup of
  // "unknown" below clears it.
  EXPECT_FALSE(addr.parseString("local", /*skipParseHostName=*/true));
  EXPECT_EQ(addr.toString(), "10.0.0.5");
  EXPECT_TRUE(addr.parseString("local"));
  EXPECT_EQ(addr.toString(), "127.0.0.1");
  EXPECT_FALSE(addr.parseString("unknown"));
  EXPECT_TRUE(addr.isEmpty());

  // Eleven bytes hold two whole 4-byte addresses with three bytes over, so the third address of
  // "both" is left out.
  char bytes[11];
  char* buffer = bytes;
  uint32_t count;
  EXPECT_EQ(GetIpv4AddrByName("both", &buffer, sizeof(bytes), &count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(GetIpv4AddrByName("unknown", &buffer, sizeof(bytes), &count), -1);
}

TEST(AddressMessages, HaveTheirWireBytes) {
  IpAddrMsg msg;
  Ip("10.1.2.3").toIpAddrMsg(&msg);
  EXPECT_EQ(msg.SerializeAsString(), "\x0a\x05\x08\x83\x84\x84\x50");
  Ip("fe80::1").toIpAddrMsg(&msg);
  EXPECT_EQ(msg.SerializeAsString(), "\x12\x12\x0a\x10\xfe\x80" + std::string(13, '\0') + "\x01");
  IPAddress address;
  Ip("192.168.1.1").toIPAddress(&address);
  EXPECT_EQ(address.SerializeAsString(), "\x08\x81\x82\xa0\x85\xfc\xff\xff\xff\xff\x01");

  IPPort ports;
  // Both calls fill one message: addresses accumulate, while the shared port appears once.
  SocketAddr(Ip("10.0.0.1"), 7222).toIPPort(&ports);
  SocketAddr(Ip("10.0.0.2"), 7222).toIPPort(&ports);
  EXPECT_EQ(test::RunProgram({"protoc", "--decode_raw"}, ports.SerializeAsString()).output,
            "1: 167772161\n1: 167772162\n2: 7222\n");
}

TEST(AddressMessages, RoundTripInBothFamilies) {
  for (const char* text : {"192.168.1.1", "2001:db8::7"}) {
    SCOPED_TRACE(text);
    const SocketAddr sent(Ip(text), 5660);
    Server server;
    IPAddress* address = sent.ipaddr().has_ipv4() ? server.add_ips() : server.add_ipv6addrs();
    IPPort ports;
    AssignForTabletRequest request;
    sent.toIPAddress(address);
    sent.toIPPort(&ports);
    sent.ipaddr().toAssignForTabletRequest(&request);

    SocketAddr fromAddress, fromPorts;
    IpAddr fromRequest;
    fromAddress.CopyFrom(address);
    fromPorts.CopyFrom(&ports);
    fromRequest.CopyFromAssignForTabletRequest(&request);
    EXPECT_EQ(fromAddress, sent);
    EXPECT_EQ(fromPorts, sent);
    EXPECT_EQ(fromRequest, sent.ipaddr());
    EXPECT_TRUE(sent.Equals(address) && sent.Equals(&ports));
    // One differs only in port, the other only in address, so equality must check both.
    for (const SocketAddr& other : {SocketAddr(sent.ipaddr(), 1), SocketAddr(Ip("::1"), 5660)}) {
      EXPECT_FALSE(other.Equals(address) || other.Equals(&ports));
    }

    char host[kIpTextSize];
    uint16_t port = 0;
    EXPECT_TRUE(GetHostIpStringFromServerProto(&server, host, sizeof(host), &port));
    EXPECT_EQ(SocketAddr(Ip(host), port), sent);
    IPAddress copy;
    EXPECT_TRUE(CopyHostIPAddress(address, &copy));
    EXPECT_TRUE(sent.ipaddr().Equals(&copy) && !copy.has_port());
  }
}

TEST(AddressMessages, FieldsHaveTheirOrderAndAPeersLengthIsNotTrusted) {
  IPAddress msg;
  IpAddr addr;
  // Only the first 16 bytes count, and the two-byte address below is padded with zeros. The fields
  // are set in rising precedence without clearing the earlier ones: virtual, then host address,
  // then plain host.
  msg.mutable_virtualipaddr()->mutable_ipv6()->set_addr(std::string(4000, '\xff'));
  addr.CopyFrom(&msg);
  EXPECT_EQ(addr, Ip("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"));
  EXPECT_EQ(addr.get_flags(), IPVIRTUAL);
  msg.mutable_hostipaddr()->mutable_ipv6()->set_addr("\xfe\x80");
  addr.CopyFrom(&msg);
  EXPECT_EQ(addr, Ip("fe80::"));
  EXPECT_EQ(addr.get_flags(), 0);
  msg.set_host(1);
  addr.CopyFrom(&msg);
  // A message with no address leaves the previous one in place.
  addr.CopyFrom(&IPAddress::default_instance());
  EXPECT_EQ(addr, Ip("0.0.0.1"));
}

}  // namespace
}  // namespace vekt::fs
