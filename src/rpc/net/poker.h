#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "base/unique_fd.h"

namespace vekt::fs {

// Wakes a server's event loop from another thread by writing an empty frame on a connection to the
// server's own port. At most one frame is under way at a time. Thread-safe.
class Poker {
 public:
  // Writes a frame of `frameLen` zero bytes unless one is pending, connecting first if need be,
  // from `sourcePort` (0 for any) if that works. Returns whether it wrote one. When the port cannot
  // be reached it gives up; the loop then finds its work at its next timer tick.
  bool Poke(uint16_t listenPort, uint16_t sourcePort, size_t frameLen);

  // The event loop has read the frame, or will no longer wait for it. Harmless at any time,
  // provided that the loop looks at its queue afterwards.
  void Acknowledge() { poked_.exchange(false); }

 private:
  bool Write(size_t frameLen);

  std::atomic<bool> poked_ = false;
  std::mutex pokeMtx_;  // Guards the socket. The event loop never takes it.
  UniqueFd wakeupSock_;
};

}  // namespace vekt::fs
