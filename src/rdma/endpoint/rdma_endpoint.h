// The RDMA side of one RPC binding, one remote peer: a pair of connections for each RPC
// connection of the binding, the access information the two sides exchange through RPC headers,
// and a queue of the work areas waiting for their turn.
//
// Its work runs on the RDMA server's queue and takes no lock, except for what RPC threads share:
// `rdmaAccessLock` guards `rdmaAccessInfo`, `sendAccessInfo` and `peerRdmaAccessInfo`, though a
// header first tests `sendAccessInfo` without it; and `info.connected`, which the RPC threads read
// to tell whether a binding may offer RDMA, is read and changed through std::atomic_ref.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/callback.h"
#include "dispatch/dispatch_wa.h"
#include "proto/rdma.pb.h"
#include "rdma/connection/rdma_conn.h"
#include "rpc/rdma_hooks.h"

struct ibv_send_wr;
struct ibv_sge;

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
  // Takes its connections out of the server's tables and releases what they hold. Only once
  // nothing runs for it any more: its server's listener and poller are stopped, or never ran, and
  // the work queued for it has run.
  ~RdmaEndPoint();

  // Runs one work area by its type, on the server's queue. True when a later step ends it; false
  // when it is done and the caller ends it with 0. A type that is none of the operations ends it
  // with EINVAL.
  bool HandleRdmaWorkArea(RdmaWA* wa);

  // Gives the RPC connection, whose peer listens for RDMA on `port`, the first free slot, unless
  // one serves it already.
  void AddDestination(RpcConnection* conn, uint16_t port);
  // A DeleteConnection work area: once both connections of the RPC connection's slot are idle,
  // frees the slot and ends the work area with `err`; until then it looks again every 10 ms. Once
  // the server's poller has stopped it no longer waits.
  static void RemoveDestination(void* wa, int err);
  // A Connect work area: starts the outbound connection of its RPC connection unless it is
  // unusable, connecting or connected, and ends the work area at once otherwise.
  void RdmaResolveAddr(RdmaWA* wa);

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

  // A plain (not ONC) transfer: one chain of RDMA reads or writes, one request per segment pair,
  // on the connection RdmaConnForOp picks; only the last request is signalled and carries the
  // work area's id. Once posted, the next waiter runs and the completion ends the work area with 0
  // or EAGAIN. A transfer that fails ends it through RdmaEPModifyDone: EINVAL for segments that no
  // work area can hold, ESTALE without a usable connection, or the post's error, which also
  // disconnects the connection. A transfer that does not fit in the send queue waits here, in
  // order, until completions make room.
  void RdmaRead(RdmaWA* wa);
  void RdmaWrite(RdmaWA* wa);
  // Fills `nvec` requests and entries for the work area's segments on the connection.
  static void PrepareIbvSendWR(int opcode, ibv_send_wr* wrs, ibv_sge* sges, const RdmaWA* wa,
                               const RdmaConn* conn);
  // Queues, once, a retry of the transfers waiting for room. On the server's queue.
  void RetryStalledSoon();

  RdmaServer* rdmaServer;
  RpcBinding* binding;
  RdmaConn outBoundConn[kSlots];
  RdmaConn inBoundConn[kSlots];  // Slot i serves the same RPC connection as outBoundConn[i].
  uint64_t epoch = 0;
  RdmaAccessInfo rdmaAccessInfo;
  std::atomic<uint32_t> sendAccessInfo = 0;
  // The series of headers that carries a change: what they carry and how many more. Only the
  // thread that formats the binding's frames uses them.
  RdmaAccessInfo headerAccessInfo;
  uint32_t headerRepeats = 0;
  RdmaAccessInfo peerRdmaAccessInfo;
  std::mutex rdmaAccessLock;
  RdmaWA* waitersHead = nullptr;
  RdmaWA* waitersTail = nullptr;
  // Its byte counts are added by the poller alone, through CountBytes; any thread reads them
  // through Info().
  RdmaEPInfo info;

  // The counts and readiness, for any thread.
  RdmaEPInfo Info();
  // On the poller's run.
  void CountBytes(bool received, uint64_t bytes);

 private:
  void Transfer(RdmaWA* wa, bool read);
  static void RetryStalled(void* endpoint, int err);

  RdmaWA* stalledHead = nullptr;  // Transfers waiting for send-queue room, linked by nextWaiter.
  RdmaWA* stalledTail = nullptr;
  bool retryQueued = false;
  GlobalDispatchWA retryItem;
};

// Runs a work area on its endpoint, or ends it with 0 when it has none. The first step of every
// endpoint work area on the server's queue, and the resumption of one that waited.
void RdmaEPModify(void* wa, int err);

// Ends an endpoint's work area with `err`: its callback is queued on its requester's queue, and
// the endpoint's next waiter runs. A failed connect leaves its connection unusable. A dispatch
// callback, on the server's queue.
void RdmaEPModifyDone(void* wa, int err);

}  // namespace vekt::fs
