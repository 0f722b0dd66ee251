/*
 * Exercises ListenSockets and Poker over real loopback TCP connections. The helpers wait for a
 * descriptor to become readable before they accept, and the Poker tests read what it wrote from
 * the accepted end. A Poke must be acknowledged before the next one can succeed.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include "rpc/net/listen_sockets.h"
#include "rpc/net/poker.h"
#include "rpc/net/socket_address.h"

namespace vekt::fs {
namespace {

const std::atomic<uint16_t> kQuiet = 0;

// The limit of a minute turns a lost connection into a failure instead of a hang.
void AwaitReadable(int fd) {
  pollfd entry = {.fd = fd, .events = POLLIN};
  ASSERT_EQ(poll(&entry, 1, 60'000), 1);
}

UniqueFd Accept(int listener) {
  AwaitReadable(listener);
  return UniqueFd(accept(listener, nullptr, nullptr));
}

// Filled with 'x' so that bytes which never arrived cannot pass for the zeros of a frame.
std::string Read(const UniqueFd& fd, size_t size) {
  std::string bytes(size, 'x');
  EXPECT_EQ(recv(fd.get(), bytes.data(), size, MSG_WAITALL), size);
  return bytes;
}

TEST(ListenSockets, OneSocketServesBothFamilies) {
  ListenSockets sockets(kQuiet);
  const int port = sockets.Listen(0, PT_Regular, 0);
  ASSERT_GT(port, 0);
  for (const char* text : {"127.0.0.1", "::1"}) {
    IpAddr ip;
    ASSERT_TRUE(ip.parseString(text));
    const SocketAddress target(ip, port);
    const UniqueFd client = OpenTcpSocket(target.family(), 0);
    if (connect(client.get(), target.get(), target.size()) != 0) {
      // Only an IPv6 failure other than a refusal means that the machine lacks the family. A
      // refusal would mean that the socket does not serve it.
      ASSERT_TRUE(ip.has_ipv6() && errno != ECONNREFUSED) << errno;
      GTEST_SKIP() << "no IPv6 loopback";
    }
    SocketAddress source, peer;
    ASSERT_EQ(source.ReadLocal(client.get()), 0);
    ASSERT_EQ(peer.ReadPeer(Accept(sockets.sock(0)).get()), 0);
    EXPECT_EQ(peer.ip(), ip);
    EXPECT_EQ(peer.port(), source.port());
  }
}

TEST(ListenSockets, SlotsFillOnlyOnSuccess) {
  ListenSockets other(kQuiet), sockets(kQuiet);
  const int busy = other.Listen(0, PT_ONC, -1);
  // The ONC socket has a place of its own, outside the numbered slots that IsListenSocket
  // searches.
  EXPECT_EQ(other.portONC(), busy);
  EXPECT_EQ(other.IsListenSocket(other.sockONC()), -1);

  EXPECT_EQ(sockets.Listen(busy, PT_Regular, 0), -EADDRINUSE);
  EXPECT_EQ(sockets.numPorts(), 0);
  EXPECT_EQ(sockets.port(0), 0);
  EXPECT_EQ(sockets.sock(0), -1);

  // Each success raises numPorts, which is the next free slot; the fifth finds none.
  for (int i = 0; i < 4; ++i) EXPECT_GT(sockets.Listen(0, PT_Regular, sockets.numPorts()), 0);
  EXPECT_EQ(sockets.Listen(0, PT_Regular, sockets.numPorts()), -E2BIG);

  const uint16_t reopened = sockets.port(2);
  // Getting the same port again works only if the slot's old socket is closed first.
  EXPECT_EQ(sockets.Listen(reopened, PT_Regular, 2), reopened);
  EXPECT_EQ(sockets.IsListenSocket(sockets.sock(2)), 2);
  EXPECT_EQ(sockets.numPorts(), 4);
}

TEST(Poker, WritesOneFrameAtATimeAndSurvivesALostConnection) {
  ListenSockets sockets(kQuiet);
  const int port = sockets.Listen(0, PT_Regular, 0);
  int sourcePort = 0;
  ASSERT_EQ(sockets.BindToEphemeralPort(&sourcePort), 0);

  Poker poker;
  EXPECT_TRUE(poker.Poke(port, sourcePort, 11));
  // Refused because the first frame has not been acknowledged.
  EXPECT_FALSE(poker.Poke(port, sourcePort, 11));
  UniqueFd loop = Accept(sockets.sock(0));
  SocketAddress peer;
  ASSERT_EQ(peer.ReadPeer(loop.get()), 0);
  EXPECT_EQ(peer.port(), sourcePort);
  EXPECT_EQ(Read(loop, 11), std::string(11, '\0'));

  // Closing with a frame unread resets the connection, so a later write fails.
  poker.Acknowledge();
  EXPECT_TRUE(poker.Poke(port, sourcePort, 15));
  AwaitReadable(loop.get());
  loop.reset();
  pollfd listener = {.fd = sockets.sock(0), .events = POLLIN};
  // A write can still succeed before the reset is noticed, so this pokes until a new connection
  // reaches the listener.
  do {
    poker.Acknowledge();
    ASSERT_TRUE(poker.Poke(port, sourcePort, 15));
  } while (poll(&listener, 1, 100) == 0);
  EXPECT_EQ(Read(Accept(sockets.sock(0)), 15), std::string(15, '\0'));
}

TEST(Poker, GivesUpOnADeadPortAndFallsBackFromABusySourcePort) {
  ListenSockets sockets(kQuiet);
  // Bound but not listening, so connections are refused and nobody else can take the port.
  int deadPort = 0;
  ASSERT_EQ(sockets.BindToEphemeralPort(&deadPort), 0);
  Poker poker;
  EXPECT_FALSE(poker.Poke(deadPort, 0, 11));

  const int port = sockets.Listen(0, PT_Regular, 0);
  // The listener itself holds this source port, so the connection has to come from another.
  EXPECT_TRUE(poker.Poke(port, port, 11));
}

}  // namespace
}  // namespace vekt::fs
