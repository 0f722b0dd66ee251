/*
 * Puts callbacks on the queue of the thread that shall run them, and runs them there. Each entry
 * point fills in the caller's work area and hands it, alone or as a chain, to Enqueue, which picks
 * the way in by comparing the producer's queue with the target. The serving thread collects the
 * work in Dispatch; timed work goes directly to the calling thread's own queue. Apart from the
 * queue table, the functions rely on the queue id and instance that the thread has claimed.
 */
#include "dispatch/dispatch.h"

#include <source_location>
#include <type_traits>

#include "base/check.h"
#include "base/coarse_clock.h"
#include "base/thread.h"
#include "dispatch/dispatch_threaded.h"

namespace vekt::fs {
namespace {

// Constant initialisation and no destructor let other static objects queue work before main and
// during exit, whatever their order.
static_assert(std::is_trivially_destructible_v<DispatchThreaded>);
constinit DispatchThreaded g_DispThr[MAX_INSTANCES][CpuQ_Max];

DispatchThreaded& Queue(int instance, uint32_t qid) {
  VEKT_CHECK(instance >= 0 && instance < MAX_INSTANCES && qid < CpuQ_Max);
  return g_DispThr[instance][qid];
}

// Queue id 0 marks a thread that serves nothing, so it has no queue of its own to work on.
DispatchThreaded& MyQueue() {
  VEKT_CHECK(GetMyQid() != 0);
  return g_DispThr[GetMyInstanceId()][GetMyQid()];
}

void Fill(GlobalDispatchWA* wa, CallbackFunc* func, void* arg, int err, uint64_t dispId) {
  wa->cb = func;
  wa->arg = arg;
  wa->err = err;
  wa->dispatchId = dispId;
}

// The default argument is evaluated at the call, so the recorded line is that of the entry point,
// not of this helper.
void RecordQueuing(GlobalDispatchWA* wa,
                   std::source_location where = std::source_location::current()) {
  wa->dbgInfo.Record("fs/rpc/dispatch", static_cast<int>(where.line()));
  wa->childDbgInfo.Clear();
}

// Returns the source under which the work was filed. Work from another instance goes under
// CpuQ_ExtInstance, because a bare queue id would not tell the instances apart.
int Enqueue(int fromInstance, int toInstance, uint32_t atQid, WorkList chain) {
  const CpuQid myQid = GetMyQid();
  DispatchThreaded& queue = Queue(toInstance, atQid);
  // Must come before the hand-off: afterwards the serving thread may already be running the
  // callback, and the work area may be reused. Only the head of a chain is initialised.
  chain.head->Init(toInstance, myQid);
  if (fromInstance != toInstance) {
    queue.EventAdd(CpuQ_ExtInstance, chain);
    return CpuQ_ExtInstance;
  }
  // Queue id 0 is shared by all threads that serve nothing, so none of them owns its list.
  if (myQid == atQid && myQid != 0) {
    queue.AddOwn(chain);
  } else {
    queue.EventAdd(myQid, chain);
  }
  return myQid;
}

}  // namespace

int GlobalDispatch::ExecuteAt(uint32_t atQid, CallbackFunc* func, void* arg, int err,
                              uint64_t dispId, GlobalDispatchWA* wa) {
  return ExecuteAt(GetMyInstanceId(), GetMyInstanceId(), atQid, func, arg, err, dispId, wa);
}

int GlobalDispatch::ExecuteAt(int fromInstance, int toInstance, uint32_t atQid, CallbackFunc* func,
                              void* arg, int err, uint64_t dispId, GlobalDispatchWA* wa) {
  // Both records are written before queuing, as the item must not be touched once it is handed
  // over.
  RecordQueuing(wa);
  Fill(wa, func, arg, err, dispId);
  return Enqueue(fromInstance, toInstance, atQid, {wa, wa});
}

int GlobalDispatch::SaveCpuQidAndExecuteAt(uint32_t atQid, uint16_t* saveCpuQidp,
                                           CallbackFunc* func, void* arg, int err, uint64_t dispId,
                                           GlobalDispatchWA* wa) {
  *saveCpuQidp = static_cast<uint16_t>(GetMyQid());
  // The caller's queue is stored before the hand-off, so the callback can already read it to find
  // its way back.
  Fill(wa, func, arg, err, dispId);
  return ExecuteBatch(atQid, wa, wa);
}

int GlobalDispatch::ExecuteBatch(uint32_t atQid, GlobalDispatchWA* head, GlobalDispatchWA* tail) {
  return Enqueue(GetMyInstanceId(), GetMyInstanceId(), atQid, {head, tail});
}

int GlobalDispatch::Execute(CallbackFunc* func, void* arg, int err, uint64_t dispId,
                            GlobalDispatchWA* wa) {
  // With id 0 the work would land on a queue that belongs to no single thread.
  VEKT_CHECK(GetMyQid() != 0);
  return ExecuteAt(GetMyQid(), func, arg, err, dispId, wa);
}

void GlobalDispatch::AddTimed(uint64_t afterMilliSecs, CallbackFunc* func, void* arg, int err,
                              uint64_t dispId, GlobalDispatchWA* wa) {
  RecordQueuing(wa);
  Fill(wa, func, arg, err, dispId);
  wa->Init(GetMyInstanceId(), GetMyQid());
  // Holds the delay at this point, not a point in time.
  wa->dispatchAfter = afterMilliSecs;
  MyQueue().AddTimed(wa);
}

bool GlobalDispatch::TimeTillFirstEvent(timeval* sleepTv, timeval* currentTime) {
  const uint64_t gap = MyQueue().MillisTillFirstEvent(CoarseMonotonicMillis());
  // Zero stands for no timed event, so it must not be passed on as a sleep of no length.
  if (gap == 0) return false;
  // A gap of 2500 ms becomes 2 s and 500000 us.
  sleepTv->tv_sec = static_cast<time_t>(gap / 1000);
  sleepTv->tv_usec = static_cast<suseconds_t>(gap % 1000 * 1000);
  if (currentTime != nullptr) CurrentTimeMillis(currentTime);
  return true;
}

bool GlobalDispatch::Dispatch(bool forever) {
  // An RPC thread gets one pass per call, even with `forever`, since it has its own event loop to
  // return to.
  DispatchThreaded& queue = MyQueue();
  // An RPC thread's items are mostly other threads' calls and replies.
  if (IsRPCThread(GetMyQid())) return queue.RunPass(/*askAhead=*/true);
  while (true) {
    // Sleeping or returning is considered only after a pass that reports nothing left.
    if (queue.RunPass()) continue;
    if (!forever) return false;
    queue.Sleep();
  }
}

void GlobalDispatch::MarkInDispatch() { MyQueue().MarkInDispatch(); }

void GlobalDispatch::SetWakeHook(int instance, uint32_t qid, void (*hook)(void*), void* arg) {
  Queue(instance, qid).SetWakeHook(hook, arg);
}

bool GlobalDispatch::HasWakeHook(int instance, uint32_t qid) {
  return Queue(instance, qid).HasWakeHook();
}

bool GlobalDispatch::HasWaitingWork(int instance, uint32_t qid) {
  return Queue(instance, qid).HasWaitingWork();
}

int GlobalDispatch::GetDispatchHistory(uint32_t qid, CallbackFunc** cbList, int listSz) {
  return Queue(GetMyInstanceId(), qid).GetDispatchHistory(cbList, listSz);
}

uint64_t GlobalDispatch::id() { return DispatchThreaded::currentId(); }

// RPC queues are refused because Dispatch returns after one pass for them, which would end the
// thread. The result is that of starting the thread.
int StartQueueThread(const char* name, int instance, uint32_t qid) {
  VEKT_CHECK(!IsRPCThread(qid));
  return StartDetachedThread(name, [=] {
    // The claim belongs to the calling thread, so it is made inside the new one, and before
    // Dispatch, which looks the queue up by it.
    SetMyCpuQid(static_cast<CpuQid>(qid), instance);
    GlobalDispatch::Dispatch(/*forever=*/true);
  });
}

}  // namespace vekt::fs
