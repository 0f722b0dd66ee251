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

class HeldWakes;
class RpcServer;

// The RPC thread of one server: it takes turns between its dispatch queue and its sockets. Only
// that thread uses it, unless said otherwise.
class EventLoop {
 public:
  explicit EventLoop(RpcServer& server) : server_(server) {}

  // Returns 0 or an errno.
  [[nodiscard]] int Open();
  int epollFd() const { return epollFd_.get(); }

  // Wakes the loop through its eventfd. Returns whether it signalled, rather than finding a wake
  // already pending. Any thread.
  bool Wake();

  // Claims the server's queue for the calling thread, and never returns.
  [[noreturn]] void Runner();

  // Lets another thread take the loop's place while the loop waits for events with nothing else to
  // do, which spares a wake-up of the loop for work that the thread can start itself. `turn` runs
  // with the loop's sockets, bindings and calls, but not its queue: what it posts goes through the
  // queue's inbox, which wakes the loop. It returns whether it did its work; if it did, the sockets
  // that it scheduled are then served here too. Returns false, having run nothing, when the loop
  // is busy or not running yet; otherwise what `turn` returned. Any thread but the loop's.
  template <typename Turn>
  bool RunInPlace(Turn&& turn) {
    if (!idle_.load(std::memory_order_acquire) || !ownership_.try_lock()) return false;
    // The loop may have woken meanwhile; it then waits for this turn only.
    const bool did = idle_.load(std::memory_order_relaxed) && !QueueHasWork() && turn();
    if (did) ServeScheduledInPlace();
    ownership_.unlock();
    return did;
  }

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
  void ServeSockets();
  void ServeScheduledInPlace();
  // Whether work posted to the loop's queue waits, which a turn in place must not overtake: a
  // producer that finds the queue already being woken does not wake it itself.
  bool QueueHasWork() const;
  int MillisToFirstTimer() const;
  void Poll(int timeoutMillis, HeldWakes& wakes);

  RpcServer& server_;
  // Held by the thread that acts as the loop: the loop's own, except while it waits in epoll with
  // no work left (`idle_`), when another thread may take it for a turn in place of the loop.
  std::mutex ownership_;
  std::atomic<bool> idle_ = false;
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
