// Opens the outgoing sockets.
#pragma once

#include <cstdint>

#include "base/ip_addr.h"
#include "base/unique_fd.h"

namespace vekt::fs {

class RpcServer;

// Starts a non-blocking connect from `clientBindPort` (0 for any) and from the source address that
// the server's subnet rules choose. Returns 0 or an errno; EHOSTUNREACH when every source failed
// or the rules leave no source at all.
[[nodiscard]] int ConnectTo(const RpcServer& server, const IpAddr& serverIp, uint16_t port,
                            uint16_t clientBindPort, UniqueFd* sock);

// Does nothing while the RPC time-out is under 100 seconds.
void StartKeepalive(int sock);

}  // namespace vekt::fs
