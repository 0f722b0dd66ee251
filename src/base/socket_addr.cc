/*
 * Converts an endpoint to and from protobuf messages, socket addresses and text, and compares it
 * with messages. IpAddr does the address part; the code here adds the port and picks the message
 * field. IPPort has two places for an address: IPv4 goes into hosts as a plain number, anything
 * else into hostipaddrs, and reading, writing and comparing must agree on that split.
 */
#include "base/socket_addr.h"

#include <netinet/in.h>

#include <cstdio>

#include "proto/common.pb.h"

namespace vekt::fs {

void SocketAddr::CopyFrom(const IPAddress* msg) {
  _ipaddr.CopyFrom(msg);
  _port = static_cast<uint16_t>(msg->port());
}

void SocketAddr::CopyFrom(const IPPort* msg) {
  if (msg->hosts_size() > 0) {
    // The casts here and in toIPPort keep the bits: 0xC0A80001 is written as -1062731775 and read
    // back unchanged.
    _ipaddr.set_ipv4(static_cast<uint32_t>(msg->hosts(0)));
  } else if (msg->hostipaddrs_size() > 0) {
    _ipaddr.CopyFrom(&msg->hostipaddrs(0));
  }
  _port = static_cast<uint16_t>(msg->port());
}

void SocketAddr::CopyFrom(const sockaddr* addr) {
  Init();
  _ipaddr.CopyFrom(addr);
  if (addr->sa_family == AF_INET) {
    _port = ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
  } else if (addr->sa_family == AF_INET6) {
    _port = ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
  }
}

void SocketAddr::toIPAddress(IPAddress* msg) const {
  _ipaddr.toIPAddress(msg);
  msg->set_port(_port);
}

void SocketAddr::toIPPort(IPPort* msg) const {
  if (!has_ipaddr()) return msg->Clear();
  if (_ipaddr.has_ipv4()) {
    // Goes after any hosts already there, while CopyFrom and Equals read only the first, so the
    // message should start empty.
    msg->add_hosts(static_cast<int32_t>(_ipaddr.ipv4()));
  } else {
    _ipaddr.toIpAddrMsg(msg->add_hostipaddrs());
  }
  msg->set_port(_port);
}

bool SocketAddr::Equals(const IPAddress* msg) const {
  return _ipaddr.Equals(msg) && msg->port() == _port;
}

bool SocketAddr::Equals(const IPPort* msg) const {
  if (msg->port() != _port) return false;
  if (_ipaddr.has_ipv4()) {
    return msg->hosts_size() > 0 && static_cast<uint32_t>(msg->hosts(0)) == _ipaddr.ipv4();
  }
  return msg->hostipaddrs_size() > 0 && _ipaddr.Equals(&msg->hostipaddrs(0));
}

bool SocketAddr::parseString(std::string_view text) {
  _port = 0;
  return _ipaddr.parseSocket(text, &_port);
}

void SocketAddr::toString(char* buffer, uint32_t length) const {
  char address[kIpTextSize] = "null";
  if (has_ipaddr()) _ipaddr.toString(address, sizeof(address));
  snprintf(buffer, length, _ipaddr.has_ipv4() ? "%s:%u" : "[%s]:%u", address, _port);
}

std::string SocketAddr::toString() const {
  // The address plus 9 bytes: 8 for brackets, colon and a five-digit port, 1 for the ending zero.
  char text[kIpTextSize + sizeof("[]:65535")];
  toString(text, sizeof(text));
  return text;
}

void SocketAddr::debugString(char* buffer, uint32_t length) const {
  snprintf(buffer, length, "Socket Address:\nIP = %s\nPort = %u\n", _ipaddr.toString().c_str(),
           _port);
}

void SocketAddr::debugPrint() const {
  char text[1024];
  debugString(text, sizeof(text));
  printf("\n%s\n", text);
}

}  // namespace vekt::fs
