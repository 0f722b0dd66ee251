// What the daemon's asynchronous entry points share beyond api/common/async_launch.h: on which
// queue an operation runs, and the module that their traces and refusals go to.
//
// An entry checks its arguments on the caller's thread, then starts a coroutine whose first step
// moves it to the queue of its fid; every later step comes back to that queue, and the callback
// runs there once, after the operation's frame has gone back to its pool. A refused argument
// calls back on the caller's thread before the entry returns.
#pragma once

#include <cerrno>

#include "api/common/async_launch.h"
#include "api/fuse/support.h"
#include "cluster/call/async.h"
#include "vekt/fuse_async.h"

namespace vekt::fs {

class CredentialsMsg;

// Entry, step and refusal lines of the asynchronous entries.
#define VEKT_ASYNC_TRACE(level, ...) VEKT_TRACE(FuseSupportAsync, level, __VA_ARGS__)
inline constexpr Module::Id kAsyncTrace = Module::FuseSupportAsync;

// What an operation is given for `creds`: a message from get_client_creds, or null for the user
// of the thread that starts it.
inline const CredentialsMsg* CredsOf(void* creds) {
  return static_cast<const CredentialsMsg*>(creds);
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
