#pragma once

#include <cstdint>

// Work on address messages that needs no IpAddr of the caller's. A null message gives false.

namespace vekt::fs {

class IPAddress;
class IpAddrMsg;
class Server;

// Writes the text of the message's address, and its port if it has one and `port` is given. False
// when it holds no address.
bool GetHostIpStringFromProto(const IPAddress* msg, char* buffer, uint32_t length,
                              uint16_t* port = nullptr);

// The same for a server's first IPv4 address, else its first IPv6 address.
bool GetHostIpStringFromServerProto(const Server* server, char* buffer, uint32_t length,
                                    uint16_t* port = nullptr);

bool IsEqualIpAddrMsgProto(const IpAddrMsg* first, const IpAddrMsg* second);

// Copies `host`, else `hostipaddr`, and nothing more. With neither it clears `to` and gives false.
bool CopyHostIPAddress(const IPAddress* from, IPAddress* to);

}  // namespace vekt::fs
