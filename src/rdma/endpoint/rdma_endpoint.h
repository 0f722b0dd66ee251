// The RDMA side of one RPC binding, one remote peer: a pair of connections for each RPC
// connection of the binding, the access information the two sides exchange through RPC headers,
// and a queue of the work areas waiting for their turn.
//
// Its work runs on the RDMA server's queue and takes no lock, except for what RPC threads share:
// `rdmaAccessLock` guards `rdmaAccessInfo`, `sendAccessInfo` and `peerRdmaAccessInfo`.
#pragma once

#include <cstdint>
#include <mutex>

#include "base/callback.h"
#include "proto/rdma.pb.h"
#include "rdma/connection/rdma_conn.h"
#include "rpc/rdma_hooks.h"

namespace vekt::fs {

struct RdmaServer;
struct RdmaWA;
class RpcBinding;

struct RdmaEndPoint {
  static constexpr int kSlots = 16;
  // How many outgoing requests carry this side's access information once it changed.
  static constexpr uint32_t kSendAccessInfo = 16;

  RdmaEndPoint(RdmaServer* server, RpcBinding* rpcBinding);
  RdmaEndPoint(const RdmaEndPoint&) = delete;
  RdmaEndPoint& operator=(const RdmaEndPoint&) = delete;

  // Appends the work area to the wait queue, unless it heads it already, and returns it. `resume`
  // runs it when its turn comes.
  RdmaWA* Enqueue(RdmaWA* wa, CallbackFunc* resume);
  // Takes the head off the wait queue; null when the queue is empty.
  RdmaWA* Dequeue();
  // Takes the next waiter off the queue and runs its `waiterCb`: here while the stack allows it,
  // else queued on the waiter's own queue.
  void ResumeNextWaiter();
  // How many work areas wait.
  int Waiters() const;

  // Publishes the connection's own connect information to the peer and marks it connected.
  void SetRdmaConnectInfo(RdmaConn* rdmaConn);

  // The inbound connection that carries the next read or write: connected, with a memory map, past
  // the session check, and the fewest submits (the lowest slot on a tie). Null, with an error
  // traced, when there is none. Also stored in the work area. `op` names the operation in traces.
  RdmaConn* RdmaConnForOp(const char* op, RdmaWA* wa);

  // Disconnects every connection of the endpoint that serves an RPC connection.
  void RdmaDisconnect();

  RdmaServer* rdmaServer;
  RpcBinding* binding;
  RdmaConn outBoundConn[kSlots];
  RdmaConn inBoundConn[kSlots];  // Slot i serves the same RPC connection as outBoundConn[i].
  uint64_t epoch = 0;
  RdmaAccessInfo rdmaAccessInfo;
  uint32_t sendAccessInfo = 0;
  RdmaAccessInfo peerRdmaAccessInfo;
  std::mutex rdmaAccessLock;
  RdmaWA* waitersHead = nullptr;
  RdmaWA* waitersTail = nullptr;
  RdmaEPInfo info;
};

}  // namespace vekt::fs
