// The reply side of ONC RPC over RDMA: the RPC layer's reply to a call goes back as the one
// placement of reply_placement.h decides, its data by RDMA write into the client's write chunk,
// the RPC reply in the send or by RDMA write into the reply chunk, and the transport header,
// written in place in front of the RPC reply, in the send with the connection's credits. A reply
// that fits nowhere the client allows is answered with RDMA_ERROR, and the RPC layer hears
// EMSGSIZE. The steps run on the RDMA server's queue, except where said.
#pragma once

#include <infiniband/verbs.h>
#include <sys/uio.h>

#include <cstdint>

#include "base/callback.h"

namespace vekt::fs {

struct RdmaWA;

// The hook through which the RPC layer replies to the call of `recvRdmaWA`: the first iovec starts
// at the call's reply buffer, with the call's header length reserved before the RPC reply
// header; the others hold the reply's data. `doneCb` runs once, when the send has completed or
// failed. Any thread; the work area is the transport's from now on.
void OncSendRdmaReply(void* recvRdmaWA, iovec* inIov, int iovlen, CallbackFunc* doneCb,
                      void* doneCbarg);
// The hook through which the RPC layer refuses the call of `recvRdmaWA`: an RDMA_ERROR reply
// (RDMA_ERR_BADHEADER), after which the work area ends without a callback. Any thread.
void OncSendRdmaErrReply(void* recvRdmaWA);
// The same from the transport itself, with the code of RFC 8166 that the error names.
void OncAnswerRdmaError(RdmaWA* wa, uint32_t code);

// Places the reply that the work area's iovecs hold: its header length and which chunks it uses.
// EMSGSIZE when it fits nowhere the client lets it go.
int OncCalRdmaHeaderSize(RdmaWA* wa);

// The write step and the send step, run by the endpoint for an ONC work area; the write step also
// sends an error reply at once when none of its writes could be posted (`err` -1).
void OncRdmaWrite(RdmaWA* wa);
void OncRdmaSend(RdmaWA* wa, int err);
// Posts one signalled RDMA write of the entries into the client's (`rkey`, `raddr`).
int OncRdmaWriteOne(RdmaWA* wa, ibv_sge* sgList, int numSge, uint32_t rkey, uint64_t raddr);
// Writes the transport header for the send, an error header when `err`, and fills `sg` (room
// for the work area's iovecs and one more) with what the send carries; returns the count.
int OncRdmaSendPrepareSgList(RdmaWA* wa, ibv_sge* sg, int err, uint8_t** header,
                             uint32_t* headerLength);
// The completion of one piece of a read or write of the work area `arg`, with its status. The
// last one turns written reply data into the send, and finished reads into the caller's callback.
void OncRdmaDone(void* arg, int err);

}  // namespace vekt::fs
