// How many connections share a client, for the sweep that destroys idle ones.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/clock.h"
#include "base/coarse_clock.h"
#include "cluster/settings/settings.h"

namespace vekt::fs {

// A facet of VekClient. Thread-safe.
class ConnectionCount {
 public:
  void AddConnection() { ++numConnected_; }
  // Returns the number left.
  uint32_t DropConnection() {
    disconnectedTime_ = CoarseMonotonicMillis();
    return --numConnected_;
  }
  uint32_t numConnected() const { return numConnected_; }
  uint64_t disconnectedTime() const { return disconnectedTime_; }  // CoarseMonotonicMillis.

  // A marked client is not handed out again, if the process honours such marks.
  void MarkDisconnected() { disconnected_ = true; }
  bool IsMarkedForDisconnect() const { return g_settings.honorDisconnect && disconnected_; }

 private:
  std::atomic<uint32_t> numConnected_ = 0;
  std::atomic<uint64_t> disconnectedTime_ = 0;
  std::atomic<bool> disconnected_ = false;
};

}  // namespace vekt::fs
