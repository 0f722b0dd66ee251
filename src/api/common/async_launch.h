// How an asynchronous entry point starts its operation and has its caller's callback hear the
// result, for every C surface whose entries take a callback.
//
// An entry checks its arguments on the caller's thread and refuses through the callback before
// it returns; then it launches a coroutine, whose callback runs exactly once, after the
// operation's frame has gone back to its pool.
#pragma once

#include <cerrno>

#include "base/callback.h"
#include "cluster/call/async.h"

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
