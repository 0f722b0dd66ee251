// Switches of the software verbs layer, a shared object that stands in for the verbs and
// connection-manager libraries on a host without an RDMA device. A test loads it in their place
// and reaches these through `SoftVerbsControl()`, found with dlsym.
//
// Two queue pairs of one process can be joined directly (`SoftVerbsJoin`). Between processes, the
// connection manager carries each connection over a TCP socket to the address its id resolved:
// the listener accepts it, and from then on every send, read and write is a request to the peer's
// layer, which checks it against the peer's own registrations and answers with its status (and a
// read's bytes). Completions and events arrive on the layer's own threads, one reader and one
// writer per connection and one per listening id, all joined when their id is destroyed. A
// listener knows a connect by the source address and port that the connect resolved (a port
// asked for is kept), as a connection manager does, not by its socket's port. A completion queue
// armed for its next completion puts one event on its channel, readable on the channel's
// descriptor, as a device does.
#pragma once

#include <cstdint>

struct ibv_qp;
struct rdma_cm_id;
struct rdma_event_channel;

namespace vekt::test {

inline constexpr int kSoftMaxDevices = 20;

struct SoftDeviceConfig {
  char ibdevPath[256];  // What the device reports as its sysfs path.
  uint32_t ip;          // The address it carries, host byte order; binding to it picks the device.
  int maxQpWr;
  int maxSge;
  int transport;  // An ibv_transport_type; 0 is InfiniBand.
};

// Each fail* count makes that many next calls of the function fail with errno `failErrno`.
struct SoftVerbsControl {
  int numDevices;
  SoftDeviceConfig devices[kSoftMaxDevices];
  int failErrno;
  int failEventChannel;
  int failCreateId;
  int failBind;
  int failCompChannel;
  int failQueryDevice;
  int failCreateCq;
  int failCreateQp;
  int failListen;
  int failPostSend;
  int failRegMr;         // The next posts of send requests are refused whole.
  int failRemoteAccess;  // The next reads or writes meet a remote access error.
  int dropCompletions;   // The next completions are lost.
  bool flushAll;         // Every request completes flushed, as on a broken connection.
  bool errorsBreakQps;   // A failed request puts its queue pair in error: the rest flush.
  uint32_t maxPostSge;   // A request with more entries is refused at post; 0 sets no limit.
  // Connection management between processes: listeners open sockets, connects reach them.
  bool betweenProcesses;
  int refuseConnects;      // The listener rejects the next requests itself, unseen by its owner.
  int shortPrivateData;    // The next connects, accepts and rejects carry only the first...
  int shortPrivateLength;  // ...this many bytes of their private data.
  int failResolveAddr;     // The next address resolutions end in an address error event.
  int failResolveRoute;    // The next route resolutions end in a route error event.
  int failConnect;         // The next connects end in a connect error event, sending nothing.
  int refusePeerAccess;    // The next reads or writes of a peer into this process's memory meet
                           // a remote access error, as a key that no longer holds would.
  // What the layer did, for tests to compare. Each pair counts what was made and what was
  // destroyed, so a test can tell that everything it set up was torn down.
  int idsCreated;
  int idsDestroyed;
  int compChannelsCreated;
  int compChannelsDestroyed;
  int eventChannelsCreated;
  int eventChannelsDestroyed;
  int cqsCreated;
  int cqsDestroyed;
  int qpsCreated;
  int qpsDestroyed;
  int mrsRegistered;
  int mrsDeregistered;
  int lastCqEntries;
  int listens;
  int lastBacklog;
  uint16_t lastListenPort;  // Host byte order.
  uint16_t nextPort;        // The next port a bind without one gets.
  int sendsPosted;
  int eventsTaken;
  int eventsAcked;
  int rejects;
  int accepts;
  int connectsSent;
  int disconnects;    // Connections of this process that went down, by either side.
  int cqArms;         // Completion queues armed for their next completion.
  int cqEventsTaken;  // Events of armed queues taken from their channels...
  int cqEventsAcked;  // ...and acknowledged.
  // Bytes that peers read out of this process's memory, and wrote into it, by RDMA.
  int bytesReadByPeers;
  int bytesWrittenByPeers;
};

using SoftVerbsControlFunc = SoftVerbsControl*();
using SoftVerbsJoinFunc = void(ibv_qp* a, ibv_qp* b);
// Puts a connection-manager event for `id` on the channel, with `length` bytes of private data.
using SoftVerbsPushEventFunc = void(rdma_event_channel* channel, int type, rdma_cm_id* id,
                                    const void* data, int length);
// Reads a field of the control block under the layer's lock, for counters that the transport's
// threads change while a test waits on them.
using SoftVerbsReadFunc = int(const int* field);
// Sets such a field under the layer's lock.
using SoftVerbsWriteFunc = void(int* field, int value);
// Orders what the layer's threads have written into this process's memory for a peer before the
// caller's next reads. A process learns from the peer, not from the layer, that such a write is
// done, and the race detector cannot see that word pass between processes.
using SoftVerbsFenceFunc = void();

}  // namespace vekt::test
