/*
 * Builds the kernel's address forms from an IpAddr and a port, reads them back from sockets, and
 * opens the TCP sockets they are used with. Ports, and IPv4 addresses given as integers, are in
 * host order at the interface and in network order inside the union.
 */
#include "rpc/net/socket_address.h"

#include <cerrno>
#include <cstring>

#include "base/new_fd.h"

namespace vekt::fs {

sa_family_t GetNativeIpAddrFamily() { return OpenTcpSocket(AF_INET6, 0) ? AF_INET6 : AF_INET; }

// The delegated constructor sets family and port first, so only the address bytes remain to be
// filled in. An `ip` of neither family stays the IPv4 wildcard.
SocketAddress::SocketAddress(const IpAddr& ip, uint16_t port)
    : SocketAddress(Any(ip.has_ipv6() ? AF_INET6 : AF_INET, port)) {
  if (ip.has_ipv6()) {
    std::memcpy(&address_.v6.sin6_addr, ip.ipv6().data(), sizeof(in6_addr));
  } else if (ip.has_ipv4()) {
    address_.v4.sin_addr.s_addr = htonl(ip.ipv4());
  }
}

SocketAddress SocketAddress::Any(sa_family_t family, uint16_t port) {
  SocketAddress any;
  any.address_.any.sa_family = family;
  (family == AF_INET ? any.address_.v4.sin_port : any.address_.v6.sin6_port) = htons(port);
  return any;
}

int SocketAddress::ReadLocal(int fd) {
  socklen_t size = sizeof(address_);
  return getsockname(fd, &address_.any, &size) == 0 ? 0 : errno;
}

int SocketAddress::ReadPeer(int fd) {
  socklen_t size = sizeof(address_);
  return getpeername(fd, &address_.any, &size) == 0 ? 0 : errno;
}

IpAddr SocketAddress::ip() const {
  IpAddr ip;
  ip.CopyFrom(get());
  return ip;
}

uint16_t SocketAddress::port() const {
  if (family() == AF_INET) return ntohs(address_.v4.sin_port);
  return family() == AF_INET6 ? ntohs(address_.v6.sin6_port) : 0;
}

UniqueFd OpenTcpSocket(sa_family_t family, int flags) {
  UniqueFd fd(MakeAboveStdio(
      [&] { return socket(family, SOCK_STREAM | SOCK_CLOEXEC | flags, IPPROTO_TCP); }));
  if (!fd) return fd;
  const int on = 1;
  const int off = 0;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // Has to come before bind, after which Linux refuses to change it.
  if (family == AF_INET6) setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  return fd;
}

}  // namespace vekt::fs
