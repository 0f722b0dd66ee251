// What the benchmarks and their peer process say to each other, by RPC and on a bare socket.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace vekt::bench {

inline constexpr size_t kSmallSize = 100;
inline constexpr size_t kBulkSize = 128 << 10;

// Every request and reply has a small message. On a bare socket its first byte is the procedure.
enum Procedure : uint8_t {
  kSmall = 1,
  kBulkReply,
  kBulkRequest,
};

inline bool SendAll(int fd, const void* bytes, size_t size) {
  return send(fd, bytes, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

inline bool ReceiveAll(int fd, void* bytes, size_t size) {
  return recv(fd, bytes, size, MSG_WAITALL) == static_cast<ssize_t>(size);
}

}  // namespace vekt::bench
