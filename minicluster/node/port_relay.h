// A fixed port served at one address only. The node's RPC server listens at the wildcard address,
// which would take the port's connections for every address of the host, and so the calls of every
// cluster's clients; this listens at the port of the cluster's own address instead, and joins each
// connection that arrives there to one of its own to the server, passing the bytes on both ways
// until either end closes. Another cluster's clients, at their own address, find nothing listening.
#pragma once

#include <cstdint>

#include "base/unique_fd.h"

namespace vekt::fs::minicluster {

// Listens at `port` of `address` (host order); throws std::system_error with the errno where it
// cannot.
UniqueFd ListenAtAddress(uint32_t address, uint16_t port);

// Passes each connection that `listener` accepts on to `port` of this host's loopback address, on
// threads of its own that run until the process ends. Returns at once.
void RelayTo(UniqueFd listener, uint16_t port);

}  // namespace vekt::fs::minicluster
