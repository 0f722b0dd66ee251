#include "api/common/async_launch.h"

#include <cstddef>

#include "cluster/call/frame_pool.h"
#include "dispatch/task_executor.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// The callback of an operation whose caller hears failures as -1 or 1 with errno. The frame pool
// gives it its memory, so a steady load takes nothing from the heap.
struct ErrnoReply {
  static void* operator new(size_t size) { return AllocateFrame(size); }
  static void operator delete(void* reply, size_t size) { FreeFrame(reply, size); }

  static void Done(void* arg, int err) {
    auto* reply = static_cast<ErrnoReply*>(arg);
    CallbackFunc* const cb = reply->cb;
    void* const cbArg = reply->cbArg;
    const Reply form = reply->form;
    delete reply;
    CallBackNow(form, cb, cbArg, err);
  }

  CallbackFunc* cb;
  void* cbArg;
  Reply form;
};

}  // namespace

void CallBackNow(Reply reply, CallbackFunc* cb, void* cbArg, int err) {
  if (cb == nullptr) return;
  if (reply == Reply::kErrorAndErrno) errno = err;
  if (err == 0) return cb(cbArg, 0);
  switch (reply) {
    case Reply::kErrorNumber:
      return cb(cbArg, err);
    case Reply::kErrorAndErrno:
      return cb(cbArg, err);
    case Reply::kMinusOne:
      errno = err;
      return cb(cbArg, -1);
    case Reply::kOne:
      errno = err;
      return cb(cbArg, 1);
    case Reply::kCount:
      if (err < 0) errno = -err;
      return cb(cbArg, err);
    case Reply::kNegativeIsMinusOne:
      if (err > 0) return cb(cbArg, err);
      errno = -err;
      return cb(cbArg, -1);
  }
}

bool Refused(Module::Id module, const char* refusal, Reply reply, CallbackFunc* cb, void* cbArg,
             int err) {
  if (refusal == nullptr) return false;
  VEKT_TRACE_AT(module, TraceLevel::Err, "%s", refusal);
  CallBackNow(reply, cb, cbArg, err);
  return true;
}

void Refuse(Module::Id module, const char* entry, int err, Reply reply, CallbackFunc* cb,
            void* cbArg) {
  const char* why = err == EBADF   ? "no such handle"
                    : err == ESRCH ? "no executor thread runs"
                                   : "a 0 handle, a null pointer or a bad value";
  VEKT_TRACE_AT(module, TraceLevel::Err, "%s: %s", entry, why);
  CallBackNow(reply, cb, cbArg, err);
}

int ExecutorRuns() { return AsyncTaskExecutor::Running() ? 0 : ESRCH; }

void Launch(Async operation, Reply reply, CallbackFunc* cb, void* cbArg, WAPool pool,
            StartExecutor start) {
  if (start == StartExecutor::kIfNeeded) (void)AsyncTaskExecutor::TaskExecInstance();
  if (reply == Reply::kErrorNumber) return std::move(operation).Start(cb, cbArg, pool);
  // errno must be set on the thread that calls back, after the frame has gone: only a callback
  // of our own can do that.
  ErrnoReply* wrapped = nullptr;
  try {
    wrapped = new ErrnoReply{cb, cbArg, reply};
  } catch (...) {
    return CallBackNow(reply, cb, cbArg, ENOMEM);
  }
  std::move(operation).Start(ErrnoReply::Done, wrapped, pool);
}

}  // namespace vekt::fs
