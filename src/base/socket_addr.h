#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/ip_addr.h"

namespace vekt::fs {

class IPPort;

// A peer's endpoint: an address and a TCP port, 0 meaning none. A plain value, like IpAddr.
class SocketAddr {
 public:
  SocketAddr() = default;
  SocketAddr(const IpAddr& ipaddr, uint16_t port) : _ipaddr(ipaddr), _port(port) {}

  void Init() { *this = SocketAddr(); }

  const IpAddr& ipaddr() const { return _ipaddr; }
  uint16_t port() const { return _port; }
  void set_ipaddr(const IpAddr& ipaddr) { _ipaddr = ipaddr; }
  void set_port(uint16_t port) { _port = port; }
  bool has_ipaddr() const { return _ipaddr.isValid(); }
  bool has_port() const { return _port != 0; }
  bool isValid() const { return has_ipaddr() && has_port(); }

  // A message without an address changes only the port.
  void CopyFrom(const IPAddress* msg);
  void CopyFrom(const IPPort* msg);  // The first of hosts, else of hostipaddrs.

  // A family other than IPv4 and IPv6 gives the empty endpoint.
  void CopyFrom(const sockaddr* addr);

  void toIPAddress(IPAddress* msg) const;

  // Appends the address. Without one it clears the message.
  void toIPPort(IPPort* msg) const;

  bool Equals(const SocketAddr* other) const { return has_ipaddr() && *this == *other; }
  bool Equals(const IPAddress* msg) const;
  bool Equals(const IPPort* msg) const;
  bool operator==(const SocketAddr&) const = default;

  // As IpAddr::parseSocket; may block in the resolver.
  bool parseString(std::string_view text);

  // "10.0.0.1:5660", "[::1]:5660" or "[null]:0".
  void toString(char* buffer, uint32_t length) const;
  std::string toString() const;

  void debugString(char* buffer, uint32_t length) const;
  void debugPrint() const;

 private:
  IpAddr _ipaddr;
  uint16_t _port = 0;
};

}  // namespace vekt::fs
