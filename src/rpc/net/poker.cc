/*
 * Keeps one loopback connection open and sends a few zero bytes on it, connecting anew when the
 * send fails. The flag is claimed before the mutex is taken, so a caller that finds a frame
 * pending returns without blocking. After a successful send the flag stays set until Acknowledge
 * clears it; a Poke that gives up clears it itself.
 */
#include "rpc/net/poker.h"

#include <netinet/tcp.h>
#include <sys/socket.h>

#include "base/check.h"
#include "rpc/net/socket_address.h"

namespace vekt::fs {
namespace {

constexpr int kMaxConnects = 3;

// Does not wait for the server: the kernel completes a loopback connection by itself.
UniqueFd ConnectToSelf(uint16_t listenPort, uint16_t sourcePort) {
  UniqueFd fd = OpenTcpSocket(AF_INET, 0);
  if (!fd) return fd;
  const int on = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  // Bounds the connect in the one case where it would wait, a full backlog.
  const timeval limit = {.tv_sec = 0, .tv_usec = 100'000};
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));

  const SocketAddress source = SocketAddress::Any(AF_INET, sourcePort);
  if (sourcePort != 0 && bind(fd.get(), source.get(), source.size()) != 0) return {};
  const SocketAddress target(IpAddr::FromIpv4(INADDR_LOOPBACK), listenPort);
  if (connect(fd.get(), target.get(), target.size()) != 0) return {};
  return fd;
}

}  // namespace

bool Poker::Poke(uint16_t listenPort, uint16_t sourcePort, size_t frameLen) {
  if (poked_.exchange(true)) return false;
  std::lock_guard lock(pokeMtx_);
  for (int connects = 0; !Write(frameLen); ++connects) {
    // A short send leaves part of a frame in the stream, so the socket is dropped rather than
    // written to again.
    wakeupSock_.reset();
    if (connects == kMaxConnects) {
      poked_.store(false);
      return false;
    }
    // Only the first connect uses `sourcePort`; if that fails, the two later ones let the kernel
    // choose.
    wakeupSock_ = ConnectToSelf(listenPort, connects == 0 ? sourcePort : 0);
  }
  return true;
}

bool Poker::Write(size_t frameLen) {
  static constexpr char kZeros[16] = {};
  VEKT_CHECK(frameLen <= sizeof(kZeros));
  return wakeupSock_ && send(wakeupSock_.get(), kZeros, frameLen, MSG_NOSIGNAL | MSG_DONTWAIT) ==
                            static_cast<ssize_t>(frameLen);
}

}  // namespace vekt::fs
