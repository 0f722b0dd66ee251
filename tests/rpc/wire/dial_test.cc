// Outgoing connections: the source address that the subnet rules choose, and the socket options.

#include "rpc/binding/dial.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cstring>

#include "base/files.h"
#include "rpc/binding/binding_settings.h"
#include "tests/rpc/wire/fixture.h"

namespace vekt::fs {
namespace {

// The sandbox's own address and a second one lie in the two configured halves of one /24, which
// reaches the listeners as a whole. A connection that the kernel placed would always leave from
// 10.9.0.1, the address that owns the route. Both sit on the loopback interface, whose state reads
// "unknown" and so counts as down; here it reports itself up, as a network card does.
class SourceAddress : public RpcTest {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ISOLATED();
    ASSERT_EQ(AddLocalAddress("10.9.0.129", 32), 0);
    SetSystemRoot(MakeTempDir());
    SetInterfaceState("up");
    setenv("VEKT_SUBNETS", "10.9.0.0/25,10.9.0.128/25", 1);
    setenv("VEKT_SOURCE_HONOUR_SUBNETS", "true", 1);
    StartServer({});
  }
  void TearDown() override {
    SetSystemRoot("");
    RpcTest::TearDown();
  }

  static void SetInterfaceState(const std::string& state) {
    PutFile(SystemPath("/sys/class/net/lo/operstate"), state + "\n");
  }

  static IpAddr Ip(const char* text) {
    IpAddr ip;
    EXPECT_TRUE(ip.parseString(text, /*skipParseHostName=*/true));
    return ip;
  }

  // Where the far end of an accepted connection is, as "address:port".
  static std::string PeerOf(const WireSocket& socket) {
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    EXPECT_EQ(getpeername(socket.fd(), reinterpret_cast<sockaddr*>(&peer), &length), 0);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
  }

  WireListener listener_;
};

TEST_F(SourceAddress, ACallLeavesFromTheAddressThatSharesTheTargetsSubnet) {
  const struct {
    const char *target, *source;
  } kCases[] = {{"10.9.0.200", "10.9.0.129"}, {"10.9.0.100", "10.9.0.1"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    RpcBinding* binding = Bind(Describe(listener_.port(), {c.target}));
    Operation call;
    call.Start(binding, kEcho, "ping");
    WireSocket socket = listener_.Accept();
    const std::string peer = PeerOf(socket);
    EXPECT_EQ(peer.substr(0, peer.find(':')), c.source);
    socket.Send(socket.ReadFrame().Reply(KeyMessage("pong")));
    EXPECT_EQ(call.Wait(), 0);
  }
}

TEST_F(SourceAddress, ASourceThatCannotBeUsedGivesWayAndWithNoneLeftThePeerIsUnreachable) {
  const WireListener onPreferred("10.9.0.129");
  UniqueFd fallback;
  ASSERT_EQ(ConnectTo(*server_, Ip("10.9.0.200"), listener_.port(), onPreferred.port(), &fallback),
            0);
  EXPECT_EQ(PeerOf(listener_.Accept()), "10.9.0.1:" + std::to_string(onPreferred.port()));

  const WireListener onEvery;
  UniqueFd none;
  EXPECT_EQ(ConnectTo(*server_, Ip("10.9.0.200"), listener_.port(), onEvery.port(), &none),
            EHOSTUNREACH);
  EXPECT_FALSE(none);

  // Nor is a source tried while its interface is not up.
  SetInterfaceState("dormant");
  EXPECT_EQ(ConnectTo(*server_, Ip("10.9.0.200"), listener_.port(), 0, &none), EHOSTUNREACH);
  EXPECT_FALSE(none);
}

// Subnet rules that leave no local address of the peer's family at all make the peer unreachable;
// the host process lives on.
TEST(SourceAddressOfNoFamily, LeavesThePeerUnreachable) {
  setenv("VEKT_SUBNETS", "10.9.0.0/24", 1);
  setenv("VEKT_SOURCE_HONOUR_SUBNETS", "true", 1);
  const RpcServer* server = new RpcServer({});
  unsetenv("VEKT_SUBNETS");
  unsetenv("VEKT_SOURCE_HONOUR_SUBNETS");
  IpAddr loopback6;
  ASSERT_TRUE(loopback6.parseString("::1", /*skipParseHostName=*/true));
  UniqueFd sock;
  EXPECT_EQ(ConnectTo(*server, loopback6, 7, 0, &sock), EHOSTUNREACH);
  EXPECT_FALSE(sock);
}

int OptionOf(const UniqueFd& sock, int level, int option) {
  int value = -1;
  socklen_t length = sizeof(value);
  EXPECT_EQ(getsockopt(sock.get(), level, option, &value, &length), 0);
  return value;
}

TEST(Keepalive, ArmedOnlyForLongTimeOutsAndEachOptionThatFailsIsReported) {
  const struct {
    int timeoutSeconds, keepalive, idle;
  } kCases[] = {{300, 1, 150}, {100, 1, 50}, {99, 0, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.timeoutSeconds);
    BindingSettings::SetTimeoutSeconds(c.timeoutSeconds);
    const UniqueFd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int systemIdle = OptionOf(sock, IPPROTO_TCP, TCP_KEEPIDLE);
    StartKeepalive(sock.get());
    EXPECT_EQ(OptionOf(sock, SOL_SOCKET, SO_KEEPALIVE), c.keepalive);
    EXPECT_EQ(OptionOf(sock, IPPROTO_TCP, TCP_KEEPIDLE), c.keepalive ? c.idle : systemIdle);
    if (c.keepalive) {
      EXPECT_EQ(OptionOf(sock, IPPROTO_TCP, TCP_KEEPCNT), 1);
    }
  }

  BindingSettings::SetTimeoutSeconds(300);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const UniqueFd reader(ends[0]), writer(ends[1]);
  testing::internal::CaptureStderr();
  StartKeepalive(reader.get());
  const std::string why = strerror(ENOTSOCK);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "keepalive: " + why + "\nkeep IDLE: " + why + "\nkeep CNT: " + why + "\n");
}

}  // namespace
}  // namespace vekt::fs
