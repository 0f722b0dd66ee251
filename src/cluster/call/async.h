// Asynchronous operations, written as coroutines. The guide is in cluster/README.md.
#pragma once

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <source_location>
#include <utility>

#include "base/callback.h"
#include "cluster/fid.h"
#include "dispatch/work_area/async_wa_slabs.h"
#include "vekt/export.h"

namespace vekt::fs {

class OperationWA;

// An operation, or one step of it, that ends with 0 or an errno. Nothing runs until it is awaited
// by another or started; either consumes it. Its frame comes from a pool.
class [[nodiscard, gnu::visibility("default")]] Async {
 public:
  class promise_type;
  using Handle = std::coroutine_handle<promise_type>;

  // One that has already ended, for a fast path that needs no frame.
  static Async Ready(int result) { return Async(nullptr, result); }

  Async(Async && other) noexcept
      : frame_(std::exchange(other.frame_, nullptr)), result_(other.result_) {}
  ~Async() {
    if (frame_) frame_.destroy();
  }

  // Runs it on this thread until it first waits. From then on it acts for this thread's user,
  // wherever it runs. `cb(cbArg, result)` runs exactly once, as that user, when the frame is gone:
  // inside this call or on a work queue. Meanwhile the debug dump lists it under `pool`. Should
  // the operation's own memory not be had, it throws std::bad_alloc before anything runs, and `cb`
  // is not called; the frame then goes with this object.
  void Start(CallbackFunc * cb, void* cbArg, WAPool pool = WAPool::kCount)&&;

  // Starts it and blocks until it ends. Never on a thread that serves a queue, nor on an executor
  // thread; on a work queue or an RPC thread it ends at once with EDEADLK, and nothing runs.
  [[nodiscard]] int Wait()&&;

  // A caller on a work queue goes on there; any other goes on where the step ends.
  bool await_ready() const { return !frame_; }
  bool await_suspend(Handle caller);
  [[nodiscard]] int await_resume() const { return result_; }

 private:
  Async(Handle frame, int result) : frame_(frame), result_(result) {}

  Handle frame_;
  int result_;
};

class VEKT_EXPORT Async::promise_type {
 public:
  struct Ending : std::suspend_always {
    void await_suspend(Handle frame) noexcept { frame.promise().End(frame); }
  };

  static void* operator new(size_t size);
  static void operator delete(void* frame, size_t size);

  Async get_return_object() { return Async(Handle::from_promise(*this), 0); }
  std::suspend_always initial_suspend() noexcept { return {}; }
  Ending final_suspend() noexcept { return {}; }
  void return_value(int result) { result_ = result; }
  void unhandled_exception();

  OperationWA& operation() const { return *operation_; }

 private:
  friend class Async;

  void End(Handle frame) noexcept;

  OperationWA* operation_ = nullptr;
  int result_ = 0;
  // The rest is for a step that another awaits.
  Handle caller_;
  Async* awaited_ = nullptr;
  bool* endedInline_ = nullptr;  // On the caller's stack, so only until the operation next waits.
  uint64_t waitsAtStart_ = 0;
  uint32_t callerQueue_ = 0;
};

// The work queue that serves a file, by `hash` = container id + inode number.
VEKT_EXPORT uint32_t GetFsrvCpuQid(uint32_t hash);
inline uint32_t QueueOf(const Fid& fid) { return GetFsrvCpuQid(fid.cid + fid.cinum); }

// The ZIVU or file-server work queue that the calling thread serves, else 0.
VEKT_EXPORT uint32_t CurrentWorkQueue();

// What an operation can wait for. After each of them but OnQueue it is back on the work queue that
// it was on; one that was on none goes on inline or on the first file-server queue.

// Moves to a work queue, unless it is there already.
class [[nodiscard, gnu::visibility("default")]] OnQueue {
 public:
  explicit OnQueue(uint32_t queue) : queue_(queue) {}
  explicit OnQueue(const Fid& file) : queue_(QueueOf(file)) {}

  bool await_ready() const { return CurrentWorkQueue() == queue_; }
  void await_suspend(Async::Handle frame,
                     std::source_location where = std::source_location::current());
  void await_resume() const {}

 private:
  uint32_t queue_;
};

// A timer on the process clock.
class [[nodiscard, gnu::visibility("default")]] Delay {
 public:
  explicit Delay(std::chrono::milliseconds duration) : duration_(duration) {}

  bool await_ready() const { return duration_.count() <= 0; }
  void await_suspend(Async::Handle frame,
                     std::source_location where = std::source_location::current());
  void await_resume() const {}

 private:
  std::chrono::milliseconds duration_;
};

namespace internal {

// Where an offloaded step runs: a blocking thread, one of those kept for the ends of operations,
// or the task executor.
enum class OffloadTo : uint8_t { kBlocking, kBlockingEnd, kExecutor };

class VEKT_EXPORT OffloadBase {
 public:
  bool await_ready() const { return false; }
  void await_suspend(Async::Handle frame,
                     std::source_location where = std::source_location::current());
  [[nodiscard]] int await_resume() const { return result_; }

 protected:
  OffloadBase(OffloadTo to, int (*run)(OffloadBase*), bool staysThere = false)
      : to_(to), staysThere_(staysThere), run_(run) {}

 private:
  static void Run(void* arg, int err);

  OffloadTo to_;
  bool staysThere_;  // The operation goes on on the thread that ran the step.
  int (*run_)(OffloadBase*);
  OperationWA* operation_ = nullptr;
  int result_ = 0;
};

template <typename Step>
class [[nodiscard]] Offload : public OffloadBase {
 public:
  Offload(OffloadTo to, Step step, bool staysThere = false)
      : OffloadBase(
            to, [](OffloadBase* self) -> int { return static_cast<Offload*>(self)->step_(); },
            staysThere),
        step_(step) {}

 private:
  Step step_;
};

class VEKT_EXPORT CompletionBase {
 public:
  bool await_ready() const { return false; }
  [[nodiscard]] int await_resume() const { return result_; }

 protected:
  static void Done(void* arg, int err);
  // False if Done has run already. The operation then goes on on `queue`, or with 0 on the queue
  // that it is on.
  bool Suspend(Async::Handle frame, std::source_location where, uint32_t queue = 0);

 private:
  OperationWA* operation_ = nullptr;
  int result_ = 0;
  bool halfOver_ = false;  // Set, atomically, by the first of Done and Suspend.
};

}  // namespace internal

// Runs `int step()`, which may block, as the operation's user on a thread that serves no queue.
// For container and user lookups and whatever else may wait for the cluster, however long.
template <typename Step>
internal::Offload<Step> Blocking(Step step) {
  return {internal::OffloadTo::kBlocking, step};
}

// The same on a thread kept for the ends of operations, which the steps waiting for the cluster,
// however many are stuck, never hold up: for dropping a last hold on a file, which may unlink it.
template <typename Step>
internal::Offload<Step> BlockingEnd(Step step) {
  return {internal::OffloadTo::kBlockingEnd, step};
}

// The same on the task executor, whose few threads may all be waiting for writes: for flushes, and
// never for something that a write needs. ESRCH, and `step` does not run, without an executor.
template <typename Step>
internal::Offload<Step> OnExecutor(Step step) {
  return {internal::OffloadTo::kExecutor, step};
}

// The same, and the operation goes on on that executor thread, which then serves no queue: for a
// last step whose completion is to run there. Refused, it goes on where it was.
template <typename Step>
internal::Offload<Step> EndOnExecutor(Step step) {
  return {internal::OffloadTo::kExecutor, step, /*staysThere=*/true};
}

// Calls `start(cb, arg)` and waits for the one `cb(arg, err)`, from any thread, even inside
// `start`.
template <typename Starter>
class [[nodiscard]] Completion : public internal::CompletionBase {
 public:
  explicit Completion(Starter start) : start_(start) {}

  bool await_suspend(Async::Handle frame,
                     std::source_location where = std::source_location::current()) {
    start_(&Done, static_cast<CompletionBase*>(this));
    return Suspend(frame, where);
  }

 private:
  Starter start_;
};

// The same, but if it waits the operation goes on on `queue`, wherever it started: a request sent
// from a thread that serves no queue, or from another file's, has its reply handled where it
// belongs with one hand-over. Follow it with OnQueue(queue) for the case that it did not wait.
template <typename Starter>
class [[nodiscard]] CompletionOn : public internal::CompletionBase {
 public:
  CompletionOn(uint32_t queue, Starter start) : queue_(queue), start_(start) {}

  bool await_suspend(Async::Handle frame,
                     std::source_location where = std::source_location::current()) {
    start_(&Done, static_cast<CompletionBase*>(this));
    return Suspend(frame, where, queue_);
  }

 private:
  uint32_t queue_;
  Starter start_;
};

// Steps that run side by side. Whoever adds one must await Join before the group goes.
class VEKT_EXPORT AsyncGroup {
 public:
  void Add(Async step);
  // Ends when all have, with the first error that any reported. The group can then be used again.
  Async Join();

 private:
  static void StepDone(void* group, int err);

  std::atomic<int> pending_ = 1;  // The steps, and one for the Join to come.
  std::atomic<int> err_ = 0;
  CallbackFunc* joined_ = nullptr;
  void* joinedArg_ = nullptr;
};

}  // namespace vekt::fs
