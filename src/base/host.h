#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_addr.h"

// Questions about this machine and process. Nothing is cached and every call may block.

namespace vekt::fs {

class NodeProperties;

// The resolver's answers for `name`, in its order; empty when it has none.
std::vector<IpAddr> ResolveHost(std::string_view name, IpFamily family);

// Fills `*buffer` with as many of a name's IPv4 addresses as fit, in network order. 0 or -1.
int GetIpv4AddrByName(const char* host, char** buffer, uint32_t length, uint32_t* count);

// An interface's MAC address as text, "02:42:ac:11:00:02".
[[nodiscard]] int GetMacAddress(std::string_view ifname, char* buffer, int length);

// The six bytes of the first interface that has a carrier, is no bonding slave and has an address
// that is neither loopback nor link-local. 0, or -1 when there is none.
int GetOneMacAddress(uint8_t* buffer, uint32_t size);

// Whether an interface has a carrier, and whether its operational state is "up".
bool IsConnected(std::string_view ifname);
bool IsOperational(std::string_view ifname);

// In kB.
struct VMInfo {
  uint64_t vmData = 0;
  uint64_t vmRSS = 0;
};
[[nodiscard]] int GetVMInfo(VMInfo* info);

// In clock ticks after boot; 0 when unknown. With the pid it names this process for good.
uint64_t GetProcessStartTime();

// The node's properties file, or the defaults when it cannot be read.
NodeProperties GetNodeProperties();
bool GetNodeIsFips();

}  // namespace vekt::fs
