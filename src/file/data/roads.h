// The ways by which file data can travel between the client and a server.
#pragma once

#include <cstdint>

#include "cluster/settings/settings.h"
#include "rpc/binding/binding.h"
#include "rpc/rdma_hooks.h"

namespace vekt::fs {

enum class Road : uint8_t {
  kRemote,  // Behind the message, on the socket.
  kLocal,   // The server, on this host, works on the pages of shmem(). Never encrypted.
  kRdma,    // The server reaches into those pages from afar.
};

inline bool LocalRoadIsOpen(const RpcBinding& binding) {
  return g_settings.configuredLocalIO && binding.IsPeerOnSameHost();
}

inline bool IsRdmaReady(RpcBinding& binding) {
  return g_RdmaHelper->IsRdmaReadyFunc != nullptr && g_RdmaHelper->IsRdmaReadyFunc(&binding) != 0;
}

}  // namespace vekt::fs
