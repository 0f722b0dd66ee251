#include "rdma/server/event_channel.h"

#include <fcntl.h>

#include "rdma/verbs/verbs_table.h"
#include "trace/trace.h"

namespace vekt::fs {

RdmaEventChannel::RdmaEventChannel(RdmaServer* server) : rdmaServer(server) {
  eventChannel = _rdma_create_event_channel();
  if (eventChannel == nullptr) {
    VEKT_TRACE(RDMA, Debug, "Couldn't create rdma event channel.");
    return;
  }
  const int flags = fcntl(eventChannel->fd, F_GETFL);
  if (flags == -1) {
    rdmaServer = nullptr;
    return;
  }
  if (fcntl(eventChannel->fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    VEKT_TRACE(RDMA, Debug, "fcntl failed");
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
