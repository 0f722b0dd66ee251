// The kernel's form of an endpoint, so that no other code has IPv4 and IPv6 twins.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "base/ip_addr.h"
#include "base/unique_fd.h"

namespace vekt::fs {

// AF_INET6 when this host can make IPv6 sockets, else AF_INET.
sa_family_t GetNativeIpAddrFamily();

class SocketAddress {
 public:
  SocketAddress() = default;

  // `ip` is an IPv4 or an IPv6 address.
  SocketAddress(const IpAddr& ip, uint16_t port);

  // The wildcard address of `family`.
  static SocketAddress Any(sa_family_t family, uint16_t port);

  // Take the two ends of a socket. Return 0 or an errno.
  [[nodiscard]] int ReadLocal(int fd);
  [[nodiscard]] int ReadPeer(int fd);

  sa_family_t family() const { return address_.any.sa_family; }
  IpAddr ip() const;  // An IPv4-mapped address comes out as IPv4.
  uint16_t port() const;

  // For bind and connect.
  const sockaddr* get() const { return &address_.any; }
  socklen_t size() const { return family() == AF_INET ? sizeof(address_.v4) : sizeof(address_.v6); }

 private:
  union {
    sockaddr_in6 v6;
    sockaddr_in v4;
    sockaddr any;
  } address_ = {};
};

// A TCP socket that can share its port with others made here and that, if it is an IPv6 one, also
// speaks IPv4. `flags` is 0 or SOCK_NONBLOCK. On failure it is invalid and errno tells why.
UniqueFd OpenTcpSocket(sa_family_t family, int flags);

}  // namespace vekt::fs
