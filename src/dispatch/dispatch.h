#pragma once

#include <sys/time.h>

#include <cstdint>

#include "base/callback.h"
#include "base/clock.h"
#include "base/cpu_queue.h"
#include "dispatch/dispatch_wa.h"

namespace vekt::fs {

// The dispatch queues: MAX_INSTANCES instances of CpuQ_Max queues, each served by the one thread
// that claimed it with SetMyCpuQid. Work for a queue without a thread waits for one.
//
// Queuing cannot fail, allocates nothing and never runs the callback inside the call. Work from one
// producer to one queue runs in order. `func(arg, err)` runs with `dispId` as its id().
class GlobalDispatch {
 public:
  using CpuQid = fs::CpuQid;
  using enum fs::CpuQid;

  // --- Any thread. The result is no status but the source of the work: the caller's queue id, or
  // CpuQ_ExtInstance for a hand-off between instances.

  // Runs the callback on a queue of the caller's instance.
  static int ExecuteAt(uint32_t atQid, CallbackFunc* func, void* arg, int err, uint64_t dispId,
                       GlobalDispatchWA* wa);

  // The same for any instance. `fromInstance` is the caller's own.
  static int ExecuteAt(int fromInstance, int toInstance, uint32_t atQid, CallbackFunc* func,
                       void* arg, int err, uint64_t dispId, GlobalDispatchWA* wa);

  // Also notes the caller's queue, for the way back, and leaves the debug records as they are.
  static int SaveCpuQidAndExecuteAt(uint32_t atQid, uint16_t* saveCpuQidp, CallbackFunc* func,
                                    void* arg, int err, uint64_t dispId, GlobalDispatchWA* wa);

  // Hands over a chain linked through `next`, with cb, arg, err and dispatchId filled in.
  static int ExecuteBatch(uint32_t atQid, GlobalDispatchWA* head, GlobalDispatchWA* tail);

  // For a queue whose thread sleeps elsewhere, as in a socket poll: a producer calls `hook(arg)`
  // when work arrives after Dispatch has returned false. It is also called at once if work waits
  // already. It must be brief and queue nothing. No call is running once ClearWakeHook returns.
  static void SetWakeHook(int instance, uint32_t qid, void (*hook)(void* arg), void* arg);
  static bool HasWakeHook(int instance, uint32_t qid);
  // Whether work handed to the queue waits to be collected. Work that the caller has handed over
  // before counts until the serving thread takes it, even when another producer's wake-up of the
  // queue is still on its way.
  static bool HasWaitingWork(int instance, uint32_t qid);
  static void ClearWakeHook(int instance, uint32_t qid) {
    SetWakeHook(instance, qid, nullptr, nullptr);
  }

  // The last callbacks that a queue of the caller's instance started, oldest first; their number.
  static int GetDispatchHistory(uint32_t qid, CallbackFunc** cbList, int listSz);

  // The dispatch id of the running callback. Passing it on lets one id follow an operation.
  static uint64_t id();

  // --- Only a thread that serves a queue, for that queue.

  static int Execute(CallbackFunc* func, void* arg, int err, uint64_t dispId, GlobalDispatchWA* wa);

  // Runs the callback once the clock is strictly past the delay; equal due times run in the order
  // of these calls. If the clock steps back by over five seconds, every delay starts again.
  static void AddTimed(uint64_t afterMilliSecs, CallbackFunc* func, void* arg, int err,
                       uint64_t dispId, GlobalDispatchWA* wa);

  // False without a timed event. Else the time until the first, at least a millisecond, and the
  // present time unless `currentTime` is null.
  static bool TimeTillFirstEvent(timeval* sleepTv, timeval* currentTime);

  // On an RPC queue, runs one pass of at most 31 callbacks and returns whether work is left. Any
  // other queue runs until it is idle and returns false or, with `forever`, sleeps and goes on.
  static bool Dispatch(bool forever);

  // Promises another Dispatch before the thread sleeps, which spares producers the wake-up.
  static void MarkInDispatch();

  // --- See base/cpu_queue.h and base/clock.h.

  static void SetMyCpuQid(CpuQid myQid, int instanceId) { fs::SetMyCpuQid(myQid, instanceId); }
  static CpuQid GetMyQid(int* instanceId = nullptr) { return fs::GetMyQid(instanceId); }
  static int GetMyInstanceId() { return fs::GetMyInstanceId(); }
  static constexpr CpuQid GetRPCQid(int serverIdx) { return fs::GetRPCQid(serverIdx); }
  static uint64_t CurrentTimeMillis(timeval* tv = nullptr) { return fs::CurrentTimeMillis(tv); }
  static uint64_t CurrentTimeSeconds() { return fs::CurrentTimeSeconds(); }
};

inline constexpr GlobalDispatch g_Dispatch;

// Starts a thread that claims a queue and serves it until the process ends.
[[nodiscard]] int StartQueueThread(const char* name, int instance, uint32_t qid);

}  // namespace vekt::fs
