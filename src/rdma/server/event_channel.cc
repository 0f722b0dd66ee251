/*
 * Creates the connection-manager event channel, makes it non-blocking and builds the work area
 * with which the listener is queued; a failure shows as a null pointer that Usable() tests.
 */
#include "rdma/server/event_channel.h"

#include <fcntl.h>

#include "rdma/trace/rdma_trace.h"
#include "rdma/verbs/verbs_table.h"

namespace vekt::fs {

RdmaEventChannel::RdmaEventChannel(RdmaServer* server) : rdmaServer(server) {
  eventChannel = _rdma_create_event_channel();
  if (eventChannel == nullptr) {
    RdmaTrace(Debug, "Couldn't create rdma event channel.");
    return;
  }
  const int flags = fcntl(eventChannel->fd, F_GETFL);
  if (flags == -1) {
    // Clearing the server marks the object unusable, while eventChannel stays set so that the
    // destructor still destroys it.
    rdmaServer = nullptr;
    return;
  }
  if (fcntl(eventChannel->fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    RdmaTrace(Debug, "fcntl failed");
    rdmaServer = nullptr;
    return;
  }
  rdmaEventWA = new RdmaEventWA();
  rdmaEventWA->ch = eventChannel;
  rdmaEventWA->rdmaServer = server;
}

RdmaEventChannel::~RdmaEventChannel() {
  delete rdmaEventWA;
  if (eventChannel != nullptr) _rdma_destroy_event_channel(eventChannel);
}

}  // namespace vekt::fs
