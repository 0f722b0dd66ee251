// How a work area gets to its binding's RPC thread, and back to its caller.
#pragma once

#include "base/callback.h"

namespace vekt::fs {

struct RpcWorkArea;

// Runs `step(wa, 0)` on the RPC thread of `wa->callBinding`: at once if that is this thread.
void RunOnRpcThread(RpcWorkArea* wa, CallbackFunc* step);

// Ends an operation, on its binding's RPC thread. Takes the work area off the call table and the
// timer, frees the context that it holds unless the caller has data to read through it, and posts
// the callback. The work area must be on no queue.
//
// The callback runs on the queue that started the operation. For a thread without a queue, and for
// the table flushers outside a file server, it runs on the RPC thread.
void CallAllCBs(RpcWorkArea* wa, int err);

}  // namespace vekt::fs
