#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/unique_fd.h"

namespace vekt::fs {

enum PortType { PT_Regular = 0, PT_ONC = 1 };

// The listening sockets of one server: up to four RPC ports and one ONC port. Each is bound to the
// wildcard address, is non-blocking, and takes both IPv4 and IPv6 peers where the host has IPv6.
// Thread-safe. The server adds them to its epoll set; they close with this object.
class ListenSockets {
 public:
  static constexpr int MaxPorts = 4;

  // `traceLevel` is the owning server's, and outlives this object.
  explicit ListenSockets(const std::atomic<uint16_t>& traceLevel);

  // Listens on `port` (0 for any) and returns the port, or a negative errno. A regular socket goes
  // into slot `portIdx`: numPorts() for a further port, or the slot of a failed socket, which is
  // closed first. ONC ignores the index. After a failure the slot holds no socket. A fifth port
  // gives -E2BIG.
  [[nodiscard]] int Listen(uint16_t port, PortType portType, int portIdx);

  // The slot of a regular listening socket, else -1.
  int IsListenSocket(int fd) const;

  int numPorts() const;
  int sock(int portIdx) const;  // -1 for none.
  uint16_t port(int portIdx) const { return ports_[portIdx].load(std::memory_order_relaxed); }
  int sockONC() const;
  uint16_t portONC() const { return portONC_.load(std::memory_order_relaxed); }

  // Reserves a free port as the source port of outgoing connections, which bind it again with
  // SO_REUSEADDR. Returns 0, or an errno and port 0.
  [[nodiscard]] int BindToEphemeralPort(int* port);

  bool nativeIPv6Support() const { return ipAddrFamily_ == AF_INET6; }

 private:
  const std::atomic<uint16_t>& traceLevel_;
  const sa_family_t ipAddrFamily_;
  std::array<std::atomic<uint16_t>, MaxPorts> ports_ = {};
  std::atomic<uint16_t> portONC_ = 0;

  mutable std::mutex mutex_;  // Guards the rest.
  std::array<UniqueFd, MaxPorts> socks_;
  int numPorts_ = 0;
  UniqueFd sockONC_;
  UniqueFd ephemeral_;
};

}  // namespace vekt::fs
