/*
 * Opens the server's TCP sockets on the wildcard address: the numbered listening ones, one for ONC
 * and one bound to an ephemeral port. OpenAndBind does the work they share, and its results are
 * stored only on success. `mutex_` guards the sockets and is held for a whole Listen, so readers
 * wait while a socket is being replaced.
 */
#include "rpc/net/listen_sockets.h"

#include <cerrno>

#include "base/check.h"
#include "rpc/net/socket_address.h"
#include "trace/log.h"

namespace vekt::fs {
namespace {

// The kernel silently lowers this to its own limit.
constexpr int kBacklog = 3000;

// Binds a new socket to the wildcard address and `*port`, where it leaves the port obtained.
int OpenAndBind(const char* operation, sa_family_t family, uint16_t* port, UniqueFd* bound) {
  UniqueFd fd = OpenTcpSocket(family, SOCK_NONBLOCK);
  if (!fd) {
    // Saved at once, because logging may change errno.
    const int err = errno;
    VEKT_LOG("socket: error %d", err);
    return err;
  }
  SocketAddress address = SocketAddress::Any(family, *port);
  if (bind(fd.get(), address.get(), address.size()) != 0) {
    const int err = errno;
    VEKT_LOG("%s: %d: bind: error %d port %d", operation, __LINE__, err, *port);
    return err;
  }
  // With port 0 the kernel picks one, and only the bound socket can tell which. `port` and `bound`
  // are still untouched if this fails.
  if (const int err = address.ReadLocal(fd.get())) {
    VEKT_LOG("%s: %d: getsockname: error %d port %d", operation, __LINE__, err, *port);
    return err;
  }
  *port = address.port();
  *bound = std::move(fd);
  return 0;
}

}  // namespace

// The address family is settled once, so all sockets of this object use the same one.
ListenSockets::ListenSockets(const std::atomic<uint16_t>& traceLevel)
    : traceLevel_(traceLevel), ipAddrFamily_(GetNativeIpAddrFamily()) {}

// Returns the port obtained or a negative errno value. For PT_ONC `portIdx` is ignored.
int ListenSockets::Listen(uint16_t port, PortType portType, int portIdx) {
  std::lock_guard lock(mutex_);
  const bool onc = portType == PT_ONC;
  if (!onc && portIdx >= MaxPorts) return -E2BIG;
  // Slots fill without gaps: an index may name a used slot or the next free one.
  VEKT_CHECK(onc || (portIdx >= 0 && portIdx <= numPorts_));
  UniqueFd& slot = onc ? sockONC_ : socks_[portIdx];
  // Closes the old socket first, so that its port can be bound again. If a later step fails the
  // slot stays empty but is still counted, which is why IsListenSocket tests each slot.
  slot.reset();

  UniqueFd fd;
  const char* operation = nativeIPv6Support() ? "ListenIPv6" : "ListenIPv4";
  if (const int err = OpenAndBind(operation, ipAddrFamily_, &port, &fd)) return -err;
  if (listen(fd.get(), kBacklog) != 0) {
    const int err = errno;
    VEKT_LOG("listen: error %d", err);
    return -err;
  }

  slot = std::move(fd);
  if (onc) {
    portONC_.store(port, std::memory_order_relaxed);
  } else {
    ports_[portIdx].store(port, std::memory_order_relaxed);
    // With 2 ports, index 2 adds a third, while index 1 replaces a socket and leaves the count at
    // 2.
    if (portIdx == numPorts_) ++numPorts_;
  }
  return port;
}

// Gives the port index, or -1 for any other descriptor, the ONC socket included.
int ListenSockets::IsListenSocket(int fd) const {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < numPorts_; ++i) {
    if (socks_[i] && socks_[i].get() == fd) return i;
  }
  return -1;
}

int ListenSockets::numPorts() const {
  std::lock_guard lock(mutex_);
  return numPorts_;
}

// The descriptor still belongs to this object, and another Listen on the same index closes it.
int ListenSockets::sock(int portIdx) const {
  std::lock_guard lock(mutex_);
  return socks_[portIdx].get();
}

int ListenSockets::sockONC() const {
  std::lock_guard lock(mutex_);
  return sockONC_.get();
}

int ListenSockets::BindToEphemeralPort(int* port) {
  std::lock_guard lock(mutex_);
  const char* operation =
      nativeIPv6Support() ? "BindToEphemeralIPv6Port" : "BindToEphemeralIPv4Port";
  uint16_t chosen = 0;
  // On failure `chosen` stays 0 and `ephemeral_` keeps the socket it had.
  const int err = OpenAndBind(operation, ipAddrFamily_, &chosen, &ephemeral_);
  *port = chosen;
  if (err == 0 && traceLevel_.load(std::memory_order_relaxed) >= 3) {
    VEKT_LOG("client socket %d is bound to ephemeral port %d", ephemeral_.get(), chosen);
  }
  // A positive errno value or 0, unlike the negative errors of Listen.
  return err;
}

}  // namespace vekt::fs
