#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "trace/modules.h"

namespace vekt::fs {

// What the library shares with the tool that changes a running process's trace levels. The tool
// writes `setLevel`, then `isPut`, then `modifyDebug`, and waits for `modifyDebug` to clear.
struct debuglevel_t {
  std::atomic<uint8_t> modifyDebug;
  std::atomic<uint8_t> isPut;
  // Per module, and last for all modules: a level, TraceLevel::Total for the default, or -1.
  std::atomic<int32_t> setLevel[Module::Total + 1];
  std::atomic<int32_t> traceLevel[Module::Total];  // The levels as of the last exchange.
  std::atomic<int32_t> slowOpsTraceThreshold;
};
static_assert(sizeof(debuglevel_t) == 948 && offsetof(debuglevel_t, isPut) == 1);
static_assert(offsetof(debuglevel_t, setLevel) == 4 && offsetof(debuglevel_t, traceLevel) == 476);
static_assert(offsetof(debuglevel_t, slowOpsTraceThreshold) == 944);

// The private System V segment that holds a debuglevel_t; the tool attaches it by id. It goes
// away with the process. Create and ServeRequests are for one thread at a time, the rest for any.
class ControlSegment {
 public:
  ControlSegment() = default;
  ControlSegment(const ControlSegment&) = delete;
  ControlSegment& operator=(const ControlSegment&) = delete;
  ~ControlSegment();

  // A failure is reported on standard error and leaves this object without a segment.
  void Create();

  // Applies the levels that the tool has posted, if any, and shows it the result.
  void ServeRequests();

  int id() const { return id_; }                    // -1 without a segment.
  debuglevel_t* shared() const { return shared_; }  // Null without a segment.

 private:
  std::atomic<int> id_ = -1;
  std::atomic<debuglevel_t*> shared_ = nullptr;
};

}  // namespace vekt::fs
