// What the daemon's asynchronous entry points share: how an operation starts, on which queue it
// runs, and in which form its callback hears the result.
//
// An entry checks its arguments on the caller's thread, then starts a coroutine whose first step
// moves it to the queue of its fid; every later step comes back to that queue, and the callback
// runs there once, after the operation's frame has gone back to its pool. A refused argument
// calls back on the caller's thread before the entry returns.
#pragma once

#include <cerrno>

#include "api/fuse/support.h"
#include "cluster/call/async.h"
#include "vekt/fuse_async.h"

namespace vekt::fs {

class CredentialsMsg;

// Entry, step and refusal lines of the asynchronous entries.
#define VEKT_ASYNC_TRACE(level, ...) VEKT_TRACE(FuseSupportAsync, level, __VA_ARGS__)

// How an entry reports a failure to its callback.
enum class Reply {
  kErrorNumber,    // The positive error number.
  kMinusOne,       // -1, with the error number in errno of the thread that calls back.
  kOne,            // 1, the same.
  kErrorAndErrno,  // The error number, also stored in errno of the thread that calls back, 0 too.
  kNegativeIsMinusOne,  // The error number; a negative result is -1 with its negation in errno.
  kCount,               // A count as it is; a negative one is a negated errno, also in errno.
};

// What an operation is given for `creds`: a message from get_client_creds, or null for the user
// of the thread that starts it.
inline const CredentialsMsg* CredsOf(void* creds) {
  return static_cast<const CredentialsMsg*>(creds);
}

// Starts `operation`, whose result is 0 or an error number, and has `cb` hear it in the form of
// `reply`. The operation is listed under `pool` while it runs. A failure to start calls back at
// once with ENOMEM.
void Launch(Async operation, Reply reply, CallbackFunc* cb, void* cbArg, WAPool pool);

// Calls back on the caller's thread with `err` in the form of `reply`. For the refusals.
void CallBackNow(Reply reply, CallbackFunc* cb, void* cbArg, int err);

// An entry's refusal of its arguments: with a `refusal` text, traces it and calls back at once with
// EINVAL in the form of `reply`, and returns true. Without one, does nothing.
bool Refused(const char* refusal, Reply reply, CallbackFunc* cb, void* cbArg);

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

// The attributes of `fid`, from the inode table when they are current there, else from the
// server, with the size of the file if it is open here. Ends on the calling work queue, if it was
// on one.
Async LookupAttrAsync(VekClient& client, Fid fid, VekClntFileAttr* fattr,
                      const CredentialsMsg* creds);

// Creates the work-area pools of a daemon in asynchronous mode: all of them, or for a gateway of
// the newer protocol only those of reads and writes, which keep up to `kept` released ones.
void CreateAsyncPools(bool nfsGateway, uint16_t kept);

}  // namespace vekt::fs
