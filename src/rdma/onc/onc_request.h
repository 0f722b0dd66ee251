// The request side of ONC RPC over RDMA: a call that arrived in a posted receive buffer goes, once
// its transport header has been walked, to the RPC server with a work area and a reply buffer;
// the RPC layer then pulls the call's read chunks into its own buffers by RDMA read. On the RDMA
// server's queue, except where said.
#pragma once

#include <infiniband/verbs.h>
#include <sys/uio.h>

#include <cstdint>

#include "base/callback.h"

namespace vekt::fs {

struct RdmaConn;
struct RdmaSubWA;
struct RdmaWA;

// The completion of a receive buffer, `err` its status. A buffer of an earlier incarnation of the
// connection goes back to its pool; any other spends a credit. A call whose header is refused is
// answered with RDMA_ERROR; a call the RPC server refuses, or one without a buffer for its reply,
// is dropped and its credit published again.
void OncRdmaDataArrived(void* buffer, int err);

// A work area for a call that arrived on the connection, taken on (`iid`, `qid`) and ending there,
// in OncRdmaCallEnded. The connection counts it among its calls until then.
RdmaWA* AllocateRdmaWA(int iid, int qid, RdmaConn* rdmaConn);
// The end of a call's work area (its `cb`): the work area is freed with its buffers, and a record
// whose peer has gone goes with its last call.
void OncRdmaCallEnded(void* wa, int err);

// The hook through which the RPC layer asks for the read-list data of the call of `recvRdmaWA`, in
// order, into `inIov`. `doneCb` runs once, later, on the RDMA queue: 0, -1 when the connection was
// reset since the call arrived, or the verbs error. Any thread; the work area is the transport's
// until then.
void OncSendRdmaRead(void* recvRdmaWA, iovec* inIov, int iovlen, CallbackFunc* doneCb,
                     void* doneCbarg);

// The read step, run by the endpoint for the work area. One RDMA read per read-list segment, each
// placed after the one before; the part of the iovecs that a non-empty list leaves uncovered is
// zeroed, so that a short list never hands on what the buffers held before.
void OncRdmaRead(RdmaWA* wa);

// Fills `sgList` with entries for `dsegLen` bytes from the position (`cIovec`, `iovOffset`) in the
// work area's iovecs, advancing it; at most the iovecs left. Returns the count.
int OncRdmaPrepareSgList(RdmaWA* wa, ibv_sge* sgList, int* cIovec, uint32_t* iovOffset,
                         uint32_t dsegLen);
// Posts one signalled RDMA read of the entries from the peer's (`rkey`, `raddr`): 0, or the
// post's error.
int OncRdmaReadOne(RdmaWA* wa, ibv_sge* sgList, int numSge, uint32_t rkey, uint64_t raddr);
// Posts one signalled RDMA read or write of the entries, as a piece of the work area: 0, or the
// post's error.
int OncRdmaPostOne(RdmaWA* wa, ibv_wr_opcode opcode, ibv_sge* sgList, int numSge, uint32_t rkey,
                   uint64_t raddr);
// A piece of the work area's read or write, whose completion runs OncRdmaDone on its queue.
RdmaSubWA* OncRdmaSubWA(RdmaWA* wa);
// The local key of the registration that holds `addr`: the server's memory map, else the
// connection's receive pool; 0, traced, when neither does.
uint32_t OncGetRdmaLKey(const void* addr, const RdmaConn* rdmaConn);

// A stack-friendly array of gather entries, one per iovec.
class OncSgList {
 public:
  explicit OncSgList(int n);
  ~OncSgList();
  OncSgList(const OncSgList&) = delete;
  OncSgList& operator=(const OncSgList&) = delete;
  ibv_sge* data() { return entries_; }

 private:
  static constexpr int kInline = 32;
  ibv_sge inline_[kInline];
  ibv_sge* entries_;
};

}  // namespace vekt::fs
