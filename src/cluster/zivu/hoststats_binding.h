#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/ip_addr.h"

namespace vekt::fs {

class RpcBinding;

// The host-statistics service listens here on every node that runs a server.
inline constexpr uint16_t kHoststatsPort = 1111;

// The process's binding to the service on this node. Any thread.
RpcBinding* LocalHoststatsBinding(const std::string& clusterName);

// The same for the node that has these addresses.
RpcBinding* HoststatsBindingTo(const std::string& clusterName, std::span<const IpAddr> ips);

}  // namespace vekt::fs
