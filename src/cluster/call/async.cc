/*
 * Runs coroutine steps as one operation that can move between threads while acting for one user.
 * Start creates the shared OperationWA and resumes the first step; a step that awaits another
 * links it to itself through the promise, and End passes the result back up until the outermost
 * step completes the operation. To wait, a step is parked, which makes the thread let go of the
 * operation, and is later woken through its work queue. Parking must come before anything that
 * could wake the step, because another thread may then resume it at once.
 */
#include "cluster/call/async.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>

#include "base/cpu_queue.h"
#include "base/sync_wrapper.h"
#include "cluster/call/blocking_pool.h"
#include "cluster/call/frame_pool.h"
#include "cluster/identity/thread_user.h"
#include "dispatch/dispatch.h"
#include "dispatch/dispatch_workers.h"
#include "dispatch/pool_settings.h"
#include "trace/trace.h"

namespace vekt::fs {

// What a started operation shares with all its steps. One thread has it at a time: the one between
// Enter and Leave, which meanwhile acts for the operation's user.
class OperationWA : public WorkAreaHeader {
 public:
  static void* operator new(size_t size) { return AllocateFrame(size); }
  static void operator delete(void* wa, size_t size) { FreeFrame(wa, size); }

  static OperationWA* Begin(CallbackFunc* cb, void* cbArg, WAPool listedIn) {
    CWASlab* pool = listedIn == WAPool::kCount ? nullptr : g_asyncWASlabs.pool(listedIn);
    auto* wa = pool != nullptr ? static_cast<OperationWA*>(pool->Reuse()) : nullptr;
    if (wa == nullptr) {
      wa = new OperationWA;
      if (pool != nullptr) pool->Adopt(wa, sizeof(*wa));
    }
    wa->cb_ = cb;
    wa->cbarg.store(cbArg, std::memory_order_relaxed);
    wa->acting_.emplace();
    return wa;
  }

  // The callback and its argument are copied out first, because releasing or deleting the
  // operation may let it be reused. Leave gives the thread its earlier user back; the guard then
  // puts the operation's user in place for the callback alone.
  void Complete(int result) {
    CallbackFunc* const cb = cb_;
    void* const cbArg = cbarg.load(std::memory_order_relaxed);
    Leave();
    const ScopedUser guard(std::move(user_));
    dbgInfo.Clear();
    if (origin() == nullptr || !origin()->Release(this)) delete this;
    cb(cbArg, result);
  }

  void Enter() { acting_.emplace(std::move(user_)); }

  void Leave() {
    UserInfo* current = ThreadUser::Get();
    // Captured from the thread rather than kept from Enter, so a change of user made by the step
    // carries over to the next one. This must precede the reset, which ends the thread's acting
    // for the operation.
    user_ = current != nullptr ? CapturedUser(std::move(*current)) : std::nullopt;
    acting_.reset();
  }

  // The thread lets go of the operation, which is to go on with `frame`.
  void Park(Async::Handle frame, uint32_t queue, std::source_location where) {
    dbgInfo.Record(where);
    frame_ = frame;
    // Queue 0 means that the parking thread is on no work queue, but the step needs one to be
    // resumed on.
    queue_ = queue != 0 ? queue : kFirstAsyncWorkQueue;
    ++waits_;
    Leave();
  }

  // Any thread. The operation may have ended by the time that these return.
  void Wake() { Post(Resume); }
  void WakeAfter(std::chrono::milliseconds delay) {
    delay_ = delay;
    // The timer is armed from the operation's own queue. A thread elsewhere first posts ArmTimer
    // there, and must not touch the operation after that.
    if (CurrentWorkQueue() != queue_) return Post(ArmTimer);
    ArmTimer(this, 0);
  }

  uint64_t waits() const { return waits_; }

  // Goes on at once on this thread, which has entered the operation.
  void ResumeHere() { frame_.resume(); }

  AsyncTask task;

 private:
  void Post(CallbackFunc* step) {
    GlobalDispatch::ExecuteAt(GetMyInstanceId(), 0, queue_, step, this, 0, 0, &globWA_);
  }

  static void ArmTimer(void* arg, int) {
    auto* wa = static_cast<OperationWA*>(arg);
    GlobalDispatch::AddTimed(wa->delay_.count(), Resume, wa, 0, 0, &wa->globWA_);
  }

  static void Resume(void* arg, int) {
    auto* wa = static_cast<OperationWA*>(arg);
    wa->Enter();
    wa->frame_.resume();
  }

  CallbackFunc* cb_ = nullptr;
  CapturedUser user_;                 // While no thread has the operation.
  std::optional<ScopedUser> acting_;  // While one has.
  Async::Handle frame_;
  uint32_t queue_ = 0;
  uint64_t waits_ = 0;
  std::chrono::milliseconds delay_{0};
  GlobalDispatchWA globWA_;
};

uint32_t GetFsrvCpuQid(uint32_t hash) {
  const uint32_t wanted = g_numDBAsyncWorkThreads.load(std::memory_order_relaxed);
  // The clamp keeps the divisor at 1 or more even if the setting is 0. With 4 threads wanted, a
  // hash of 10 selects the third queue, as 10 % 4 is 2.
  return kFirstAsyncWorkQueue + hash % std::clamp(wanted, 1u, kMaxAsyncWorkThreads);
}

uint32_t CurrentWorkQueue() {
  const uint64_t word = GetMyQueueWord();
  const bool ours =
      word >= kFirstZivuWorkQueue && word < kFirstAsyncWorkQueue + kMaxAsyncWorkThreads;
  return ours ? static_cast<uint32_t>(word) : 0;
}

void Async::Start(CallbackFunc* cb, void* cbArg, WAPool pool) && {
  // Without a frame the result is already known, and the callback runs before Start returns.
  if (!frame_) return cb(cbArg, result_);
  if (const int err = StartDispatchWorkers(WorkerRole::kFileServer)) {
    std::exchange(frame_, nullptr).destroy();
    return cb(cbArg, err);
  }
  frame_.promise().operation_ = OperationWA::Begin(cb, cbArg, pool);
  std::exchange(frame_, nullptr).resume();
}

int Async::Wait() && {
  // Its steps run on work queues and its replies arrive on RPC threads: waiting on either kind
  // could wait for itself.
  if (CurrentWorkQueue() != 0 || IsRPCThread(GetMyQid())) {
    VEKT_TRACE(Client, Err, "A blocking call on dispatch queue %u is refused", GetMyQid());
    return EDEADLK;
  }
  SyncWrapper sync;
  std::move(*this).Start(SyncWrapper::Signal, &sync);
  return sync.Wait();
}

// A step that ends without having waited returns here rather than resuming its caller, so that a
// loop of such steps needs no stack, whether or not the compiler makes tail calls.
bool Async::await_suspend(Handle caller) {
  // Lives on this stack, so the step may write to it only while resume() below has not returned.
  // After resume() nothing else is read, since a step that waited may already have gone on
  // elsewhere and ended the caller, with this object in its frame.
  bool endedInline = false;
  promise_type& step = frame_.promise();
  step.operation_ = caller.promise().operation_;
  step.caller_ = caller;
  step.awaited_ = this;
  step.endedInline_ = &endedInline;
  step.waitsAtStart_ = step.operation_->waits();
  step.callerQueue_ = CurrentWorkQueue();
  std::exchange(frame_, nullptr).resume();
  return !endedInline;
}

// Everything needed is copied out of the promise before destroy() frees it. An unchanged count of
// waits, say 3 at the start and 3 now, means that await_suspend is still on the stack and will
// continue the caller itself. A higher count means that it has returned or will return true, so
// the caller must be resumed here or sent back to its own queue.
void Async::promise_type::End(Handle frame) noexcept {
  OperationWA& operation = *operation_;
  const Handle caller = caller_;
  const int result = result_;
  const uint32_t queue = callerQueue_;
  bool* const endedInline = caller && waitsAtStart_ == operation.waits() ? endedInline_ : nullptr;
  if (caller) awaited_->result_ = result;
  frame.destroy();

  if (!caller) {
    operation.Complete(result);
  } else if (endedInline != nullptr) {
    *endedInline = true;
  } else if (queue == 0 || queue == CurrentWorkQueue()) {
    caller.resume();
  } else {
    operation.Park(caller, queue, std::source_location::current());
    operation.Wake();
  }
}

void* Async::promise_type::operator new(size_t size) { return AllocateFrame(size); }

void Async::promise_type::operator delete(void* frame, size_t size) { FreeFrame(frame, size); }

void Async::promise_type::unhandled_exception() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    result_ = ENOMEM;
  }
}

void OnQueue::await_suspend(Async::Handle frame, std::source_location where) {
  OperationWA& operation = frame.promise().operation();
  operation.Park(frame, queue_, where);
  operation.Wake();
}

void Delay::await_suspend(Async::Handle frame, std::source_location where) {
  OperationWA& operation = frame.promise().operation();
  // On a thread without a work queue, Park chooses the first asynchronous queue, and WakeAfter
  // then posts there to arm the timer.
  operation.Park(frame, CurrentWorkQueue(), where);
  operation.WakeAfter(duration_);
}

namespace internal {

void OffloadBase::await_suspend(Async::Handle frame, std::source_location where) {
  OperationWA& operation = *(operation_ = &frame.promise().operation());
  // Parked before it is submitted, as Run may start on another thread before the submission
  // returns. After a successful submission nothing here may be touched.
  operation.Park(frame, CurrentWorkQueue(), where);
  operation.task.Init(Run, this);
  int err = 0;
  if (to_ == OffloadTo::kBlocking) {
    err = SubmitBlockingTask(&operation.task, BlockingLane::kSteps);
  } else if (to_ == OffloadTo::kBlockingEnd) {
    err = SubmitBlockingTask(&operation.task, BlockingLane::kEnds);
  } else if (AsyncTaskExecutor::SubmitTask(&operation.task) != 0) {
    err = ESRCH;
  }
  if (err == 0) return;
  // Run will not be called, so the error becomes the step's result and the step is woken to
  // receive it.
  result_ = err;
  operation.Wake();
}

void OffloadBase::Run(void* arg, int) {
  auto& self = *static_cast<OffloadBase*>(arg);
  self.operation_->Enter();
  self.result_ = self.run_(&self);
  // The step continues on this thread, still holding the operation, so there is no Leave and no
  // Wake.
  if (self.staysThere_) return self.operation_->ResumeHere();
  self.operation_->Leave();
  self.operation_->Wake();
}

void CompletionBase::Done(void* arg, int err) {
  auto& self = *static_cast<CompletionBase*>(arg);
  self.result_ = err;
  // Done and Suspend each set the flag once, and whichever comes second wakes the step. If Done is
  // first it leaves the operation alone, because the step may not be parked yet; Suspend then sees
  // the flag and either does not wait or wakes the step itself.
  if (std::atomic_ref(self.halfOver_).exchange(true)) self.operation_->Wake();
}

bool CompletionBase::Suspend(Async::Handle frame, std::source_location where, uint32_t queue) {
  if (std::atomic_ref(halfOver_).load()) return false;
  operation_ = &frame.promise().operation();
  operation_->Park(frame, queue != 0 ? queue : CurrentWorkQueue(), where);
  if (std::atomic_ref(halfOver_).exchange(true)) operation_->Wake();
  return true;
}

}  // namespace internal

void AsyncGroup::Add(Async step) {
  // Counted before the start, because a step may finish inside Start. The group holds a count of
  // its own until Join: with two steps added the count is 3, and it cannot reach 0 before Join has
  // set the callback.
  ++pending_;
  std::move(step).Start(StepDone, this);
}

Async AsyncGroup::Join() {
  const int err = co_await Completion([this](CallbackFunc* cb, void* arg) {
    joined_ = cb;
    joinedArg_ = arg;
    // Gives up the group's own count, which completes the join at once if the steps have already
    // ended.
    StepDone(this, 0);
  });
  pending_ = 1;
  err_ = 0;
  co_return err;
}

void AsyncGroup::StepDone(void* arg, int err) {
  auto& group = *static_cast<AsyncGroup*>(arg);
  // The exchange succeeds only while err_ is 0, so the first error is kept. It is stored before
  // the count drops, so that whoever reaches 0 sees it.
  if (int none = 0; err != 0) group.err_.compare_exchange_strong(none, err);
  if (--group.pending_ == 0) group.joined_(group.joinedArg_, group.err_);
}

}  // namespace vekt::fs
