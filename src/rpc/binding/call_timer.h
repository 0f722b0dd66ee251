#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/intrusive_list.h"
#include "dispatch/dispatch_wa.h"
#include "rpc/binding/work_area.h"

namespace vekt::fs {

class RpcBindingInstance;

// Times out the calls, replies and data reads of one RPC thread, which alone uses it. Time is
// counted in eras, one per tick. Ticks are never merged, so a stalled process does not fail the
// calls whose replies wait in its sockets.
class CallTimer {
 public:
  static constexpr uint64_t kEraMillis = 100;

  explicit CallTimer(RpcBindingInstance& instance) : instance_(instance) {}

  // Starts the ticks, on the calling thread's queue.
  void StartCallTimer();

  uint64_t rpcStartEra() const { return rpcStartEra_; }

  // Starts the time-out of `wa`, unless it or its binding is exempt.
  void RememberWA(RpcWorkArea* wa);
  void ForgetWA(RpcWorkArea* wa) { SlotOf(wa->timeoutEra_).Remove(wa); }

  // One tick: ends the current era, and with it the operations that are due.
  void RunCallTimer();

 private:
  using Slot = IntrusiveList<RpcWorkArea, &RpcWorkArea::timerLink>;

  Slot& SlotOf(uint64_t era) { return wheel_[era % wheel_.size()]; }
  void KickTimer();

  RpcBindingInstance& instance_;
  uint64_t rpcStartEra_ = 0;
  bool timerRunning_ = false;
  GlobalDispatchWA callTimerWA_;
  std::array<Slot, 3000> wheel_;
};

}  // namespace vekt::fs
