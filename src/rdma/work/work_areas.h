// The records with which RDMA work travels between queues: one operation on an endpoint, a piece
// of a read or write, and the request to destroy a connection-manager id.
#pragma once

#include <infiniband/verbs.h>
#include <sys/uio.h>

#include <cstdint>

#include "base/callback.h"
#include "base/wa_debug_info.h"
#include "dispatch/dispatch_wa.h"
#include "dispatch/work_area/async_wa_slabs.h"
#include "proto/rdma.pb.h"
#include "rdma/work/id_owner.h"
#include "rdma/work/wr_id.h"

struct rdma_cm_event;

namespace vekt::fs {

struct RdmaWA;
struct RdmaSubWA;
struct RdmaConn;
struct RdmaServer;
struct RdmaBuffer;
struct RdmaEndPoint;
class RpcConnection;

// What a work area does; the endpoint runs it by this value. 10 and above are no type.
enum RdmaOpType : uint32_t {
  None = 0,
  AddConnection = 1,
  DeleteConnection = 2,
  Connect = 3,
  Disconnect = 4,
  Read = 5,
  Write = 6,
  SetRdmaAccessInfo = 7,
  PostRecv = 8,
  PostSend = 9,
};

// One operation on an endpoint, from the requester's queue to the endpoint's and back. Whoever
// takes one from its pool resets it with Init; `cb` runs on `srcCpuQid` with `cbarg` and the
// result once it is done, and hands the result on to `doneCb`. Its header's `dbgInfo` records where
// it was last handed on.
struct RdmaWA : PooledWA<RdmaWA, WAPool::kRdmaWA> {
  static constexpr int kMaxSegments = 81;

  void Init();

  GlobalDispatchWA globalWA;
  bool alloc = false;  // It came from a pool, and its callback gives it back.
  bool isRdmaOnc = false;
  uint16_t srcCpuQid = 0;
  uint16_t qid = 0;
  uint16_t port = 0;  // The peer's RDMA port, for AddConnection.
  uint32_t nvec = 0;  // Segment pairs in localAddr and remoteAddr.
  uint32_t nfailed = 0;
  uint64_t epoch = 0;
  uint64_t sessionId = 0;
  int iid = 0;
  int svdErr = 0;
  RdmaWrId wrId;
  ibv_send_wr wr{};
  CallbackFunc* cb = nullptr;  // Runs with the header's `cbarg`.
  void* doneCbarg = nullptr;
  CallbackFunc* doneCb = nullptr;
  CallbackFunc* waiterCb = nullptr;  // Resumes it when it leaves the endpoint's wait queue.
  RdmaEndPoint* ep = nullptr;
  RpcConnection* conn = nullptr;
  RdmaConn* rdmaConn = nullptr;
  RdmaServer* rdmaServer = nullptr;
  RdmaAccessInfo rdmaAccessInfo;
  rdma_cm_id* id = nullptr;
  rdma_cm_event* event = nullptr;
  uint64_t startTime = 0;  // Milliseconds.
  iovec localAddr[kMaxSegments] = {};
  iovec remoteAddr[kMaxSegments] = {};  // Pairwise with localAddr; only the addresses are posted.
  RdmaOpType opType = None;
  RdmaWA* nextWaiter = nullptr;
  // State of ONC RPC over RDMA, which its own code owns.
  bool isWriteChunk = false;
  bool isReplyChunk = false;
  bool isReadChunk = false;
  uint32_t recvRdmaHSize = 0;
  uint32_t replyRdmaHSize = 0;
  uint32_t replyNfsHSize = 0;
  uint32_t rdmaSubmittedCnt = 0;
  uint32_t rdmaDoneCnt = 0;
  uint32_t numBytes = 0;
  uint32_t oncErrCode = 0;  // What an error reply names: RDMA_ERR_VERS, else RDMA_ERR_BADHEADER.
  int iovLen = 0;
  int dataIovLen = 0;
  void* read_chunk = nullptr;
  void* write_chunk = nullptr;
  void* reply_chunk = nullptr;
  void* call_data = nullptr;
  RdmaBuffer* recvRdmaBuf = nullptr;
  RdmaBuffer* replyRdmaBuf = nullptr;
  iovec* inIov = nullptr;
  iovec* dataInIov = nullptr;
  iovec errIov = {};  // The one entry of an error reply, which has no reply of the caller's.
  RdmaSubWA* subWaHead = nullptr;
  bool connectInProgress = false;  // A failing completion then makes the connection unusable.
  RdmaIdOwner idOwner{RdmaIdOwner::ConnectWA, this};  // The context of a connect attempt's `id`.
};

// One piece of a read or write; its signalled completion goes to `cb` on `qid`.
struct RdmaSubWA : PooledWA<RdmaSubWA, WAPool::kRdmaSubWA> {
  void Init() {
    opType = None;
    qid = 0;
    cbarg = nullptr;
    cb = nullptr;
    wrId.Init();
    wr = ibv_send_wr{};
    pRdmaWa = nullptr;
    nextSubWa = nullptr;
  }

  GlobalDispatchWA globalWA;
  RdmaOpType opType = None;
  uint16_t qid = 0;  // The parent's queue.
  CallbackFunc* cb = nullptr;
  RdmaWrId wrId;
  ibv_send_wr wr{};  // Kept here so that it outlives the post.
  uint32_t numBytes = 0;
  RdmaWA* pRdmaWa = nullptr;
  RdmaSubWA* nextSubWa = nullptr;
};

// Asks the queue that destroys ids to destroy `id`, then runs `cb` back on `cpuQid`.
struct RdmaFreeIdWA : PooledWA<RdmaFreeIdWA, WAPool::kRdmaFreeIdWA> {
  void Init() {
    id = nullptr;
    iid = 0;
    cpuQid = 0;
    cbarg = nullptr;
    cb = nullptr;
  }

  GlobalDispatchWA globalWA;
  rdma_cm_id* id = nullptr;
  int iid = 0;
  uint16_t cpuQid = 0;
  CallbackFunc* cb = nullptr;
};

}  // namespace vekt::fs
