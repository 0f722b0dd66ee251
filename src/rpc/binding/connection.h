#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/ip_addr.h"
#include "rpc/binding/connect_state.h"
#include "rpc/binding/connection_writer.h"

namespace vekt::fs {

class RpcBinding;
class RpcSocket;

// What a connection knows about the conversation on its socket. Forgotten with the socket.
struct Conversation {
  uint32_t myConnId_ = 0;
  uint64_t sequence_ = 0;     // Of the last request framed.
  bool sentRequest_ = false;  // A frame has been queued, so the next is not the first.

  // Against replayed requests.
  bool knowPeerId_ = false;
  uint32_t peerConnId_ = 0;
  uint64_t lastSeenSequence_ = 0;

  // The peer's capabilities count as settled (`handshake_`) after a number of its frames.
  uint16_t seenRequests_ = 0;
  uint16_t seenReplies_ = 0;
  bool handshake_ = false;
  uint32_t peerCapabilities_ = 0;

  uint64_t connectStartTime_ = 0;  // In seconds.
};

// One address of a binding, and the socket to it if there is one. It lives as long as its binding.
// RPC thread only, unless said otherwise.
class RpcConnection : public Conversation {
 public:
  RpcConnection() : writer_(*this) {}

  ConnectState connectState() const { return connectState_.load(std::memory_order_relaxed); }
  void SetState(ConnectState state) { connectState_.store(state, std::memory_order_relaxed); }

  // Connecting, authenticating or connected.
  bool hasSocket() const { return socket_ != nullptr; }
  RpcSocket* socket() const { return socket_; }
  int sock() const;  // -1 without a socket.

  // Any thread. The port is the one on which the peer listens, 0 if unknown.
  bool GetPeer(IpAddr* ip, uint16_t* port) const;
  std::string GetPeerSockAddr() const;

  // Starts a connect. Returns 0, or an errno with the connection `Failed`.
  [[nodiscard]] int Connect();

  // Takes a socket that the peer opened.
  void Adopt(RpcSocket& socket);

  // The socket is writable: its connect has ended, or there is room for more.
  void NotifyReadyToWrite();

  // The only way a connection ends. Calls that await their reply on it fail with `err`; frames not
  // written whole go to another connection. If it was the binding's last, all its calls fail.
  void CloseConnection(int err);

  // Counts a frame from the peer.
  void updateCounters(uint32_t capabilities, bool isRequest);

  // Whether this call is the one that starts the RDMA connection.
  bool CanRdmaConnect(const RpcWorkArea& wa);

  RpcBinding* binding_ = nullptr;
  IpAddr ip_;  // Written only while the slot is not in use; see BindingPeer.
  std::atomic<bool> wellKnownConnection_ = false;  // The directory lists it.
  std::atomic<bool> rdmaConnectTried_ = false;
  ConnectionWriter writer_;

 private:
  void TakeSocket(RpcSocket& socket);
  void NotifyConnected();

  std::atomic<ConnectState> connectState_ = ConnectState::Disconnect;
  RpcSocket* socket_ = nullptr;
};

}  // namespace vekt::fs
