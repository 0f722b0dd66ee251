#pragma once

#include <cstdint>
#include <string>

namespace vekt::fs {

class RpcBinding;

// The host-statistics service listens here on every node that runs a server.
inline constexpr uint16_t kHoststatsPort = 1111;

// The process's binding to the service on this node. Any thread.
RpcBinding* LocalHoststatsBinding(const std::string& clusterName);

}  // namespace vekt::fs
