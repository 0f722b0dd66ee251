/*
 * Drives time-outs with a wheel of slots, indexed by era modulo the wheel's size. RememberWA files
 * an operation under the era in which it falls due, and a tick times out what is due in the slot
 * it leaves.
 */
#include "rpc/binding/call_timer.h"

#include <algorithm>
#include <utility>

#include "dispatch/dispatch.h"
#include "rpc/binding/binding.h"
#include "rpc/binding/binding_instance.h"

namespace vekt::fs {

void CallTimer::StartCallTimer() {
  if (!std::exchange(timerRunning_, true)) KickTimer();
}

void CallTimer::KickTimer() {
  constexpr auto tick = [](void* arg, int) {
    auto* timer = static_cast<CallTimer*>(arg);
    timer->RunCallTimer();
    timer->KickTimer();
  };
  GlobalDispatch::AddTimed(kEraMillis, tick, this, 0, 0, &callTimerWA_);
}

void CallTimer::RememberWA(RpcWorkArea* wa) {
  if (wa->doNotTimeout_ || wa->callBinding->doNotTimeout_) return;
  // At era 5, 250 ms gives era 7, which ends with the third tick from then.
  wa->timeoutEra_ = rpcStartEra_ + wa->timeoutMillis_ / kEraMillis;
  SlotOf(wa->timeoutEra_).PushBack(wa);
}

void CallTimer::RunCallTimer() {
  const Slot& slot = SlotOf(rpcStartEra_++);
  // Eras 7 and 3007 share a slot, so a long time-out may still have a round to go.
  const auto isDue = [this](const RpcWorkArea& wa) { return wa.timeoutEra_ < rpcStartEra_; };
  // One time-out can close a connection and so end other calls of the slot: search afresh.
  for (;;) {
    const auto due = std::find_if(slot.begin(), slot.end(), isDue);
    if (due == slot.end()) break;
    due->callBinding->TimeoutCall(&*due);
  }
  instance_.directory().RecycleUnusables(MonotonicMillis() / 1000);
}

}  // namespace vekt::fs
