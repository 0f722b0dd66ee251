#pragma once

#include <atomic>
#include <cstdint>

#include "base/callback.h"
#include "rpc/binding/call_table.h"
#include "rpc/binding/connect_state.h"
#include "rpc/binding/debug_ring.h"
#include "rpc/binding/steady_header.h"
#include "rpc/binding/work_area.h"

namespace vekt::fs {

class RpcBinding;
class RpcCallContext;
class RpcConnection;
class RpcSocket;

// The part of a binding that follows its connections as they come and go, and deals frames out to
// them. A call connects every address of a disconnected binding at once, and goes on whichever
// connection has room. RPC thread only, unless said otherwise.
class BindingLink {
 public:
  // Any thread.
  ConnectState connectState() const { return connectState_.load(std::memory_order_relaxed); }
  uint32_t epoch() const { return epoch_.load(std::memory_order_relaxed); }
  int ipsConnected() const { return ipsConnected_.load(std::memory_order_relaxed); }
  bool IsInProcess() const {
    return connectState() == ConnectState::Local || connectState() == ConnectState::Program;
  }
  void SetState(ConnectState state) { connectState_.store(state, std::memory_order_relaxed); }

  // Any thread. Closes every connection with ECONNRESET, then calls back with 0. The next call
  // connects again.
  void CloseBinding(CallbackFunc* cb, void* cbarg, RpcWorkArea* wa);

  // Any thread. Closes the connection that a request came on, if it is still that one, with
  // ECONNABORTED, then calls back with 0. The context stays the caller's.
  void CloseIncomingConnection(RpcCallContext* ctx, CallbackFunc* cb, void* cbarg, RpcWorkArea* wa);

  void CloseAllConnections(int err);

  // Takes a closed connection's address out of the binding.
  void RemoveIP(RpcConnection& conn);

  // Connects a disconnected binding. On failure closes it, failing its calls, and returns false.
  bool ConnectToPeer();

  // Gives a request, or a framed reply, to a connection, or queues it until one has room.
  void XmitOnAnyConnection(RpcWorkArea* wa);

  // Deals the queue out to the connections that have room.
  void ServeQueue();

  // `conn` has a working socket. It is connected, or on a secure binding waits for the handshake,
  // which the side that `dialled` starts.
  void SocketReady(RpcConnection& conn, bool dialled);

  // Counts `conn` as connected, and with it the binding.
  void SetConnected(RpcConnection& conn);

  // `conn` has lost its socket, with `unsent` not written whole.
  void ConnectionClosed(RpcConnection& conn, bool wasConnected, CallQueue unsent, int err);

  // Ends with ETIMEDOUT an operation that the timer found due.
  void TimeoutCall(RpcWorkArea* wa);

  CallTable calls_;
  uint32_t nextConnId_ = 0;
  uint16_t errors_ = 0;  // Connections closed with an error.
  DebugRing debugRing_;

  // The peer's capabilities, once every live connection has settled them.
  bool handshake_ = false;
  uint32_t peerCapabilities_ = 0;

  SteadyHeader steadyHeader_;  // Of the frames that the binding writes in the clear.

  uint64_t inBytes_ = 0;
  uint64_t outBytes_ = 0;

 private:
  // The epoch of a closed binding. A new one has 0; a live one, more.
  static constexpr uint32_t kClosedEpoch = 1;

  RpcBinding& self();
  void Enter(ConnectState state, std::source_location where = std::source_location::current());
  void TakeNewEpoch();
  int ConnectAddresses();
  void CloseBinding(int err);
  bool AnyConnectionIs(ConnectState state);
  void Requeue(CallQueue unsent, int err);
  void Abort(RpcWorkArea* wa, int err);
  void CloseStaleConnects();

  bool UseSameConnAsRequest(const RpcWorkArea& reply);
  RpcConnection* ChooseConnection(const RpcWorkArea& wa);
  template <typename Fits>
  RpcConnection* NextConnection(Fits fits);

  std::atomic<ConnectState> connectState_ = ConnectState::Disconnect;
  std::atomic<uint32_t> epoch_ = 0;
  std::atomic<int> ipsConnected_ = 0;
  CallQueue waiting_;  // For the binding to connect, or for a connection with room.
  int nextXmitPeer_ = 0;
};

}  // namespace vekt::fs
