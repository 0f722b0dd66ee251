#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/intrusive_list.h"
#include "base/unique_fd.h"
#include "rpc/server/socket.h"

namespace vekt::fs {

class RpcServer;

// The RPC thread of one server: it takes turns between its dispatch queue and its sockets. Only
// that thread uses it, unless said otherwise.
class EventLoop {
 public:
  explicit EventLoop(RpcServer& server) : server_(server) {}

  // Returns 0 or an errno.
  [[nodiscard]] int Open();
  int epollFd() const { return epollFd_.get(); }

  // Wakes the loop without a socket, for a server that has no port of its own to poke. Returns
  // whether it signalled, rather than finding a wake already pending. Any thread.
  bool Wake();

  // Claims the server's queue for the calling thread, and never returns.
  [[noreturn]] void Runner();

  // Takes a non-blocking socket. Returns 0, or an errno with the descriptor closed. The accept
  // thread may call it too, but must not ask for the object.
  [[nodiscard]] int AddSocket(UniqueFd fd, uint16_t srcPort, Interest interest,
                              RpcSocket** added = nullptr);

  // The connections of the sockets that have one. Any thread.
  std::vector<RpcConnection*> Connections() const;

  // The connection of the socket with descriptor `fd`, or null. Any thread.
  RpcConnection* FindConnection(int fd) const;

  // The open socket with descriptor `fd`, or null.
  RpcSocket* FindSocket(int fd);

  // For RpcSocket.
  void Schedule(RpcSocket& socket);
  void Retire(RpcSocket& socket, bool mayGetEvents);

 private:
  static constexpr int MaxEvents = 64;

  bool Work();
  void ServeScheduled();
  int MillisToFirstTimer() const;
  void Poll(int timeoutMillis);

  RpcServer& server_;
  UniqueFd epollFd_;
  UniqueFd wakeFd_;  // An eventfd in the epoll set.
  std::atomic<bool> wakePending_ = false;
  mutable std::mutex socketsMutex_;  // Guards `sockets_`, which owns them.
  IntrusiveList<RpcSocket, &RpcSocket::loopLink> sockets_;
  IntrusiveList<RpcSocket, &RpcSocket::readyLink> scheduled_;
  std::vector<std::unique_ptr<RpcSocket>> retired_;  // Closed, but events may still name them.
  std::vector<std::unique_ptr<RpcSocket>>
      lost_;  // Likewise, for good: their watch could not be ended.
};

}  // namespace vekt::fs
