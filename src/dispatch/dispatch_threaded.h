#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/cpu_queue.h"
#include "dispatch/work_list.h"

namespace vekt::fs {

// One dispatch queue, used through GlobalDispatch. It is constant-initialised and never torn down,
// so the queues of a process cost no memory until used and outlive static destruction.
class DispatchThreaded {
 public:
  using WakeHook = void(void* arg);
  // Asks for what a callback touches first of what its argument names, at `depth` 0 the
  // argument's own lines; nearer its turn, at depth 1, what they point at; and just before it, at
  // depth 2, what those point at.
  using Asker = void(const void* arg, int depth);

  static constexpr int kMaxCallbacksPerPass = 31;
  static constexpr int DispatchHistoryMax = 8;

  // Any thread.
  void EventAdd(uint32_t sourceSlot, WorkList chain);
  void SetWakeHook(WakeHook* hook, void* arg);
  bool HasWakeHook();
  // Whether work that a producer has added waits to be collected, though it may not have woken
  // the queue yet.
  bool HasWaitingWork() const;
  int GetDispatchHistory(CallbackFunc** cbList, int listSz) const;

  // The serving thread only.
  void AddOwn(WorkList chain) { own_.Append(chain); }
  void AddTimed(GlobalDispatchWA* item);
  // At least 1, or 0 without a timed item.
  uint64_t MillisTillFirstEvent(uint64_t now) const;
  // Returns whether work is left; if not, the next producer wakes the queue. With `askAhead`, it
  // asks ahead of each item's turn for what its callback touches first (see SetAsker): for the
  // queues whose items mostly come from other threads, such as the RPC threads'.
  bool RunPass(bool askAhead = false);
  void Sleep();
  void MarkInDispatch() { state_.fetch_or(kInDispatch, std::memory_order_relaxed); }

  // The dispatch id of the callback that the calling thread started last.
  static uint64_t currentId() { return currentId_; }

  // Any thread, once at most for each callback, before its items are queued. A pass that asks
  // ahead asks for what an item's callback touches first: by the callback's asker if it has one,
  // else the first lines of its argument, to read. Callbacks beyond the first few keep the latter.
  static void SetAsker(CallbackFunc* callback, Asker* asker);

 private:
  static constexpr uint32_t kInDispatch = 1u << CpuQ_Max;

  void CollectInboxes();
  void CollectDueTimers();
  void PokeDispatcher();
  void SleepUntilFirstEvent();

  static inline constinit thread_local uint64_t currentId_ = 0;

  // One bit for each inbox that holds work, and kInDispatch while the serving thread will look at
  // them again before it sleeps. Zero means asleep, so the one producer that finds zero wakes the
  // queue, and the serving thread can reach zero only when no bit is set: no wake-up is lost.
  alignas(64) std::atomic<uint32_t> state_ = 0;
  std::array<Inbox, CpuQ_Max> inboxes_;  // By the producer's queue id.

  // How to wake the serving thread: by its hook; by a condition while it waits for a timer, which
  // only the clock can time; else by a futex on state_, which spares it the mutex on its way up.
  std::mutex wakeMutex_;  // Guards the next three.
  WakeHook* wakeHook_ = nullptr;
  void* wakeArg_ = nullptr;
  std::condition_variable* timerWait_ = nullptr;

  alignas(64) WorkList batch_;  // Collected and not yet run.
  WorkList own_;
  TimedList timed_;  // On the monotonic clock, so that setting the system's clock moves no timer.

  // A ring; the index names its oldest entry.
  std::array<std::atomic<CallbackFunc*>, DispatchHistoryMax> dispatchHistory_{};
  std::atomic<uint32_t> dispatchHistoryIdx_ = 0;
};

}  // namespace vekt::fs
