// The server's connection-manager event channel, read without blocking by the listener.
#pragma once

#include "base/wa_debug_info.h"
#include "dispatch/dispatch_wa.h"

struct rdma_event_channel;

namespace vekt::fs {

struct RdmaServer;
class RdmaEventChannel;

// The work area with which the listener reads the channel's events.
struct RdmaEventWA {
  WADebugInfo dbgInfo;
  GlobalDispatchWA globalWA;
  rdma_event_channel* ch = nullptr;
  RdmaServer* rdmaServer = nullptr;
  RdmaEventChannel* evChannel = nullptr;
};

class RdmaEventChannel {
 public:
  // Creates the channel and makes its descriptor non-blocking. Usable() tells whether both worked.
  explicit RdmaEventChannel(RdmaServer* server);
  RdmaEventChannel(const RdmaEventChannel&) = delete;
  RdmaEventChannel& operator=(const RdmaEventChannel&) = delete;
  // Every id made on the channel must be destroyed first.
  ~RdmaEventChannel();

  bool Usable() const { return eventChannel != nullptr && rdmaServer != nullptr; }

  RdmaServer* rdmaServer = nullptr;  // Null when the descriptor could not be made non-blocking.
  rdma_event_channel* eventChannel = nullptr;
  RdmaEventWA* rdmaEventWA = nullptr;
};

}  // namespace vekt::fs
