// How a request of the RPC layer becomes endpoint work: a work area filled on the requester's
// thread and queued to the RDMA queue of its instance, whose end reaches the requester's callback
// on the requester's queue. The RPC layer comes here only through the hook table.
#pragma once

#include <sys/uio.h>

#include <cstddef>

#include "base/callback.h"
#include "rdma/work/work_areas.h"

namespace vekt::fs {

class RpcBinding;
class RpcConnection;
struct RdmaEndPoint;
struct RdmaServer;

// Turns a request on the connection's binding into a work area of `opType` and queues it. The
// pairs are the non-empty entries of the two lists, in order. `doneCb`, which may be null, gets
// the outcome: EPERM at once when the binding has no RDMA port or its instance and module no
// server; EINVAL at once when the lists hold different numbers of non-empty entries, more than a
// work area can hold, or a local length over 32 bits; 0 at once for a read or write of nothing;
// otherwise the result of the work, on this thread's queue. The binding's endpoint is made by its
// first AddConnection.
void PrepareAndDispatchRdmaWA(RpcConnection* connection, RdmaOpType opType, int iovLen,
                              const iovec* localIov, const iovec* remoteIov, CallbackFunc* doneCb,
                              void* doneCbarg);

// Packs the non-empty entries of the two lists into the work area's pairs and sets `nvec`.
// EINVAL, with nothing packed that matters, when the counts differ, exceed the work area's room,
// or a local length does not fit in 32 bits.
[[nodiscard]] int PackRdmaSegments(RdmaWA* wa, int iovLen, const iovec* localIov,
                                   const iovec* remoteIov);

// The end of a work area made above, on its requester's queue: the requester's callback, then the
// receive buffers it held go back to their pools, on the server's queue, and the work area is
// freed.
void FreeRdmaWA(void* wa, int err);

// The binding's endpoint, or null before its first AddConnection. Any thread.
RdmaEndPoint* RdmaEndPointOf(const RpcBinding* binding);

// A new endpoint of the server for the binding, kept until the server's teardown; one made before
// for the binding is destroyed. On the server's queue.
RdmaEndPoint* MakeRdmaEndPoint(RdmaServer* server, RpcBinding* binding);

// Destroys the endpoints made for the server; nothing may use them any more. Part of the server's
// teardown.
void DestroyRdmaEndPoints(const RdmaServer* server);
// Destroys one endpoint before its server goes; nothing may use it any more. On the server's
// queue.
void DestroyRdmaEndPoint(RdmaEndPoint* ep);
// How many endpoints the server has. Any thread.
size_t RdmaEndPointCount(const RdmaServer* server);

}  // namespace vekt::fs
