/*
 * Reads, compares and copies addresses held in protobuf messages. Text and comparison go through a
 * temporary IpAddr filled from the message, while the copy moves fields directly. The server form
 * only picks an address and leaves the rest to the single-address form.
 */
#include "base/address_messages.h"

#include "base/ip_addr.h"
#include "proto/common.pb.h"

namespace vekt::fs {

bool GetHostIpStringFromProto(const IPAddress* msg, char* buffer, uint32_t length, uint16_t* port) {
  if (msg == nullptr || buffer == nullptr) return false;
  IpAddr addr;
  addr.CopyFrom(msg);
  // The text is written before validity is tested, so a false result does not mean the buffer is
  // untouched.
  addr.toString(buffer, length);
  if (port != nullptr && msg->has_port()) *port = static_cast<uint16_t>(msg->port());
  return addr.isValid();
}

bool GetHostIpStringFromServerProto(const Server* server, char* buffer, uint32_t length,
                                    uint16_t* port) {
  if (server == nullptr) return false;
  // IPv6 is used only when the IPv4 list is empty; an invalid first IPv4 address does not lead to
  // a second try.
  const auto& addresses = server->ips().empty() ? server->ipv6addrs() : server->ips();
  return !addresses.empty() && GetHostIpStringFromProto(&addresses[0], buffer, length, port);
}

bool IsEqualIpAddrMsgProto(const IpAddrMsg* first, const IpAddrMsg* second) {
  if (first == nullptr || second == nullptr) return false;
  IpAddr addr;
  addr.CopyFrom(first);
  return addr.Equals(second);
}

bool CopyHostIPAddress(const IPAddress* from, IPAddress* to) {
  if (from == nullptr || to == nullptr) return false;
  if (from->has_host()) {
    // A port already in `to` stays.
    to->set_host(from->host());
  } else if (from->has_hostipaddr()) {
    *to->mutable_hostipaddr() = from->hostipaddr();
  } else {
    to->Clear();
    return false;
  }
  return true;
}

}  // namespace vekt::fs
