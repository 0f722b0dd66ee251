// The server's connection-manager event channel, read without blocking by the listener.
#pragma once

#include "base/wa_debug_info.h"
#include "dispatch/dispatch_wa.h"

struct rdma_event_channel;

namespace vekt::fs {

struct RdmaServer;
class RdmaEventChannel;
struct RdmaQuiesce;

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

  // Reads at most one event of the channel without blocking and hands it to the server's handler
  // on the server's queue; queues itself again at once after an event. Else it takes the events
  // of the server's armed completion queues, waits until this channel or a device's completion
  // channel has something, at most 10 ms, and queues itself again. The server queues its first run
  // on CpuQ_RdmaLstn once it is published. `channel` is this.
  static void PeriodicListener(void* channel, int err);

  // Stops the listener and waits until no event of the channel is being handled any more. Only
  // after the first run was queued; never on CpuQ_RdmaLstn itself.
  void StopListening();

  RdmaServer* rdmaServer = nullptr;  // Null when the descriptor could not be made non-blocking.
  rdma_event_channel* eventChannel = nullptr;
  RdmaEventWA* rdmaEventWA = nullptr;

  // On CpuQ_RdmaLstn only.
  RdmaQuiesce* stop = nullptr;  // Set when the server goes: the listener stops.
  int eventsOut = 0;            // Events being handled, not yet given back.
  bool stopped = false;
};

}  // namespace vekt::fs
