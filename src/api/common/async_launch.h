// How an asynchronous entry point starts its operation and has its caller's callback hear the
// result, for every C surface whose entries take a callback.
//
// An entry checks its arguments on the caller's thread and refuses through the callback before
// it returns, tracing the refusal in its surface's own module; then it launches a coroutine, whose
// callback runs exactly once, after the operation's frame has gone back to its pool.
#pragma once

#include <cerrno>

#include "base/callback.h"
#include "cluster/call/async.h"
#include "trace/modules.h"

namespace vekt::fs {

// How an entry reports a failure to its callback.
enum class Reply {
  kErrorNumber,    // The positive error number.
  kMinusOne,       // -1, with the error number in errno of the thread that calls back.
  kOne,            // 1, the same.
  kErrorAndErrno,  // The error number, also stored in errno of the thread that calls back, 0 too.
  kNegativeIsMinusOne,  // The error number; a negative result is -1 with its negation in errno.
  kCount,               // A count as it is; a negative one is a negated errno, also in errno.
};

// Whether a launch starts the task executor with its default size when nobody has. A surface
// whose caller starts the executor itself says no: its operations that need one then end with
// ESRCH, on the caller's thread, rather than on threads that it never asked for.
enum class StartExecutor { kIfNeeded, kNever };

// Starts `operation`, whose result is 0 or an error number, and has `cb` hear it in the form of
// `reply`. The operation is listed under `pool` while it runs. A failure to start calls back at
// once with ENOMEM.
void Launch(Async operation, Reply reply, CallbackFunc* cb, void* cbArg, WAPool pool,
            StartExecutor start = StartExecutor::kIfNeeded);

// Calls back on the caller's thread with `err` in the form of `reply`. For the refusals.
void CallBackNow(Reply reply, CallbackFunc* cb, void* cbArg, int err);

// An entry's refusal, before it returns and on the caller's thread: with a `refusal` text, traces
// it at error level in `module` and calls back with `err` in the form of `reply`, and returns
// true. Without one, does nothing and returns false.
bool Refused(Module::Id module, const char* refusal, Reply reply, CallbackFunc* cb, void* cbArg,
             int err = EINVAL);

// The same for a refusal that its code explains: traces `entry` with what `err` says (a bad value,
// no such handle, no executor thread) and calls back with `err`. Nothing is called without `cb`.
void Refuse(Module::Id module, const char* entry, int err, Reply reply, CallbackFunc* cb,
            void* cbArg);

// 0, or ESRCH when no executor thread runs: for a surface whose operations start on the executor
// and must not start one of their own.
[[nodiscard]] int ExecutorRuns();

// Runs `start` (which builds and launches the operation) so that no exception leaves the entry:
// an exception calls back with ENOMEM, unless the operation has started already.
template <typename Start>
void Guarded(Reply reply, CallbackFunc* cb, void* cbArg, Start start) {
  try {
    start();
  } catch (...) {
    CallBackNow(reply, cb, cbArg, ENOMEM);
  }
}

}  // namespace vekt::fs
