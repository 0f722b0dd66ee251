/*
 * Carries the RPC layer's reply, or an RDMA error, back to an ONC client. The entry points fill
 * the work area, choose its first step in opType and queue it to the endpoint. A reply that uses
 * the client's chunks starts in OncRdmaWrite; its completions gather in OncRdmaDone, and the last
 * of them moves the work area on to OncRdmaSend. Other replies, and errors, start at the send. A
 * non-zero svdErr in the work area turns that send into an error reply, and OncReplyEnded passes
 * the reason on at the end.
 */
#include "rdma/onc/onc_reply.h"

#include <arpa/inet.h>
#include <infiniband/verbs.h>
#include <rdma/rdma_cma.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dispatch/dispatch.h"
#include "rdma/connection/rdma_conn.h"
#include "rdma/endpoint/rdma_endpoint.h"
#include "rdma/endpoint/request.h"
#include "rdma/memory/buffer_pool.h"
#include "rdma/onc/onc_connection.h"
#include "rdma/onc/onc_request.h"
#include "rdma/onc/rdma_header.h"
#include "rdma/onc/reply_placement.h"
#include "rdma/server/rdma_server.h"
#include "rdma/trace/rdma_trace.h"
#include "rdma/work/error_header.h"
#include "rdma/work/work_areas.h"
#include "rdma/work/work_dump.h"

namespace vekt::fs {
namespace {

constexpr uint32_t kErrorHeader = sizeof(rdma_msg);

// Counts from iovec 1, because iovec 0 holds the reserved header room and the RPC reply header,
// not data.
size_t DataLength(const RdmaWA* wa) {
  size_t length = 0;
  for (int i = 1; i < wa->iovLen; i++) length += wa->inIov[i].iov_len;
  return length;
}

// The placement of the work area's reply; the same whenever it is asked for.
OncReplyPlacement Placement(const RdmaWA* wa, OncRdmaHeader* header) {
  // Worked out afresh from the call's header at each step instead of being stored. The call
  // buffer, replyNfsHSize and the iovecs must therefore stay unchanged until the send has been
  // built.
  const RdmaBuffer* call = wa->recvRdmaBuf;
  (void)OncWalkRdmaHeader(call->data, call->dataLen, header);  // Accepted at arrival.
  return OncPlaceRdmaReply(call->data, *header, wa->replyNfsHSize, DataLength(wa));
}

// The header is placed so that it ends exactly where the RPC reply begins. With 68 bytes reserved
// and a reply header of 28, it starts at offset 40 and the RPC reply follows at 68, so one gather
// entry can cover both.
uint8_t* ReplyHeaderAt(const RdmaWA* wa) {
  return static_cast<uint8_t*>(wa->inIov[0].iov_base) + wa->recvRdmaHSize - wa->replyRdmaHSize;
}

// A reply that went out as an error reply tells the RPC layer why, once that has gone, rather
// than that its reply was sent.
void OncReplyEnded(void* arg, int err) {
  auto* wa = static_cast<RdmaWA*>(arg);
  // A positive svdErr such as EMSGSIZE is passed on as it is; the -1 that marks a failure without
  // an errno becomes EIO.
  if (err == 0 && wa->svdErr != 0) err = wa->svdErr > 0 ? wa->svdErr : EIO;
  OncRdmaCallEnded(wa, err);
}

// Moves the work area from the caller's thread to its own instance and queue, where the endpoint
// runs the step that opType names. The caller must not touch the work area afterwards.
void Start(RdmaWA* wa) {
  GlobalDispatch::ExecuteAt(GlobalDispatch::GetMyInstanceId(), wa->iid, wa->qid, RdmaEPModify, wa,
                            0, 0, &wa->globalWA);
}

// Turns the work area into an error reply: one iovec over the reply buffer, and svdErr set so that
// OncRdmaSend builds an error header. It clears the callback, so a caller that still owes one must
// set doneCb, doneCbarg and its own svdErr after this call.
void PrepareError(RdmaWA* wa, uint32_t code) {
  wa->doneCb = nullptr;
  wa->doneCbarg = nullptr;
  wa->nfailed = 0;
  wa->svdErr = -1;
  wa->oncErrCode = code;
  wa->wrId.wrIdType = RdmaWa;
  wa->wrId.ptr = wa;
  wa->wrId.startTime = GlobalDispatch::CurrentTimeMillis();
  wa->opType = PostSend;
  wa->errIov = {wa->replyRdmaBuf->data, kErrorHeader};
  wa->inIov = &wa->errIov;
  wa->iovLen = 1;
  wa->replyRdmaHSize = kErrorHeader;
}

// Posts the writes of `segments` from the position, advancing it: false when a post failed.
bool WriteSegments(RdmaWA* wa, const std::vector<OncRdmaSegment>& segments, int* cIovec,
                   uint32_t* iovOffset) {
  // The position runs on from one segment to the next, so each write starts at the byte after the
  // previous one. The loop ends early once the iovecs are used up.
  for (const OncRdmaSegment& segment : segments) {
    if (*cIovec >= wa->iovLen) break;
    RdmaTrace(Debug, "Remote Buffer:%llx, legth:%u ",
              static_cast<unsigned long long>(segment.offset), segment.length);
    OncSgList sg(wa->iovLen);
    const int n = OncRdmaPrepareSgList(wa, sg.data(), cIovec, iovOffset, segment.length);
    if (n == 0) continue;
    if (const int ret = OncRdmaWriteOne(wa, sg.data(), n, segment.handle, segment.offset);
        ret != 0) {
      RdmaTrace(Err, "Rdma write failed wa:%llx", Hex(wa));
      // Writes posted before the failure still complete, and the last of them carries this error
      // to the send. If there were none, OncRdmaWrite sends the error itself.
      wa->svdErr = ret;
      return false;
    }
    wa->rdmaSubmittedCnt++;
  }
  return true;
}

}  // namespace

void OncSendRdmaReply(void* recvRdmaWA, iovec* inIov, int iovlen, CallbackFunc* doneCb,
                      void* doneCbarg) {
  auto* wa = static_cast<RdmaWA*>(recvRdmaWA);
  wa->doneCb = doneCb;
  wa->doneCbarg = doneCbarg;
  // Replaces OncRdmaCallEnded as the end of the work area, so that the reason for an error reply
  // can be reported first.
  wa->cb = OncReplyEnded;
  wa->nfailed = 0;
  wa->svdErr = 0;
  wa->wrId.wrIdType = RdmaWa;
  wa->wrId.ptr = wa;
  wa->wrId.startTime = GlobalDispatch::CurrentTimeMillis();
  wa->inIov = inIov;
  wa->iovLen = iovlen;
  // The length check keeps the subtraction for replyNfsHSize from wrapping; the address check
  // matters because the transport header is written in front of the RPC reply in this same buffer.
  const bool laidOut = iovlen >= 1 && inIov[0].iov_len >= wa->recvRdmaHSize &&
                       inIov[0].iov_base == wa->replyRdmaBuf->data;
  if (!laidOut) {
    PrepareError(wa, RDMA_ERR_BADHEADER);
    // The RPC layer still waits for its callback, so it is put back, and the positive svdErr
    // becomes the status reported once the error reply has gone.
    wa->doneCb = doneCb;
    wa->doneCbarg = doneCbarg;
    wa->svdErr = EINVAL;
    return Start(wa);
  }
  // What is left of the first iovec after the reserved room: 200 bytes with 68 reserved give an
  // RPC reply header of 132.
  wa->replyNfsHSize = static_cast<uint32_t>(inIov[0].iov_len - wa->recvRdmaHSize);
  if (const int err = OncCalRdmaHeaderSize(wa); err != 0) {
    RdmaTrace(Err, "ONC reply of %u and %zu bytes fits nowhere the client offered wa:%llx",
              wa->replyNfsHSize, DataLength(wa), Hex(wa));
    PrepareError(wa, RDMA_ERR_BADHEADER);
    wa->doneCb = doneCb;
    wa->doneCbarg = doneCbarg;
    wa->svdErr = err;
    return Start(wa);
  }
  // With either chunk in use the RDMA writes go first, and OncRdmaDone switches opType to PostSend
  // when they are done.
  wa->opType = wa->isWriteChunk || wa->isReplyChunk ? Write : PostSend;
  Start(wa);
}

int OncCalRdmaHeaderSize(RdmaWA* wa) {
  OncRdmaHeader header;
  const OncReplyPlacement placement = Placement(wa, &header);
  // The header is written in front of the RPC reply, in the room the call's header took.
  if (placement.error != 0 || placement.headerLength > wa->recvRdmaHSize) return EMSGSIZE;
  // These three results steer the later steps: where the header starts, whether the data leaves
  // the send, and whether the RPC reply leaves it too.
  wa->replyRdmaHSize = static_cast<uint32_t>(placement.headerLength);
  wa->isWriteChunk = !placement.dataWrites.empty();
  wa->isReplyChunk = placement.type == RDMA_NOMSG;
  return 0;
}

void OncSendRdmaErrReply(void* recvRdmaWA) {
  auto* wa = static_cast<RdmaWA*>(recvRdmaWA);
  PrepareError(wa, RDMA_ERR_BADHEADER);
  Start(wa);
}

void OncAnswerRdmaError(RdmaWA* wa, uint32_t code) {
  PrepareError(wa, code);
  Start(wa);
}

void OncRdmaWrite(RdmaWA* wa) {
  RdmaConn* conn = wa->rdmaConn;
  // The connection was reset after the call arrived, so its chunks can no longer be written and no
  // error reply is tried.
  if (conn->epoch != wa->epoch) {
    RdmaTrace(Err, "OncRdmaWrite connection is not in connected state wa:%llx", Hex(wa));
    return RdmaEPModifyDone(wa, -1);
  }
  if (wa->svdErr != 0) return RdmaEPModifyDone(wa, wa->svdErr);
  // An earlier read of the same call used these counters, so they start again from zero.
  wa->rdmaSubmittedCnt = wa->rdmaDoneCnt = 0;
  wa->dataInIov = wa->inIov;
  wa->dataIovLen = wa->iovLen;
  OncRdmaHeader header;
  const OncReplyPlacement placement = Placement(wa, &header);
  bool posted = true;
  if (!placement.dataWrites.empty()) {
    // Data begins at iovec 1; the RPC reply header in iovec 0 is no part of the write chunk.
    int cIovec = 1;
    uint32_t iovOffset = 0;
    posted = WriteSegments(wa, placement.dataWrites, &cIovec, &iovOffset);
  }
  if (posted && !placement.replyWrites.empty()) {
    // The RPC reply header, then the data unless the write chunk took it.
    const int iovLen = wa->iovLen;
    // Hides the data iovecs so that the reply chunk receives only the RPC reply header. The count
    // is restored below because the send step works out the placement again from the data length.
    if (wa->isWriteChunk) wa->iovLen = 1;
    int cIovec = 0;
    // Skips the room reserved for the transport header, which travels in the send and not in the
    // reply chunk.
    uint32_t iovOffset = wa->recvRdmaHSize;
    posted = WriteSegments(wa, placement.replyWrites, &cIovec, &iovOffset);
    wa->iovLen = iovLen;
  }
  // With no write outstanding no completion will come to start the send, so the error reply goes
  // out from here.
  if (wa->rdmaSubmittedCnt == 0) {
    wa->opType = PostSend;
    if (wa->svdErr == 0) wa->svdErr = -1;
    return OncRdmaSend(wa, -1);
  }
  wa->ep->ResumeNextWaiter();
}

int OncRdmaWriteOne(RdmaWA* wa, ibv_sge* sgList, int numSge, uint32_t rkey, uint64_t raddr) {
  return OncRdmaPostOne(wa, IBV_WR_RDMA_WRITE, sgList, numSge, rkey, raddr);
}

void OncRdmaDone(void* arg, int err) {
  auto* wa = static_cast<RdmaWA*>(arg);
  // Pieces may finish with others still outstanding; only the last one goes on. With three posted,
  // the first two return here.
  if (++wa->rdmaDoneCnt != wa->rdmaSubmittedCnt) return;
  // On a reliable connection every request after a failed one is flushed, so the last status
  // tells whether all went well.
  if (err != 0) wa->svdErr = err;
  // The pieces are kept until now because each posted request's id points back at its own piece.
  while (RdmaSubWA* sub = wa->subWaHead) {
    wa->subWaHead = sub->nextSubWa;
    RdmaSubWA::Free(sub);
  }
  // Failed writes take this path too: svdErr then makes the send an error reply. A finished read
  // leaves the work area to the caller, who still has to reply.
  if (wa->opType == Write) {
    wa->opType = PostSend;
    return RdmaEPModify(wa, 0);
  }
  wa->doneCb(wa->doneCbarg, wa->svdErr);
}

int OncRdmaSendPrepareSgList(RdmaWA* wa, ibv_sge* sg, int err, uint8_t** headerOut,
                             uint32_t* headerLengthOut) {
  const RdmaBuffer* call = wa->recvRdmaBuf;
  RdmaConn* conn = wa->rdmaConn;
  uint8_t* header = nullptr;
  uint32_t headerLength = 0;
  int n = 0;
  if (err != 0) {
    // Where the call's own header did not arrive whole, the reply still begins at the buffer.
    header = wa->replyRdmaBuf->data;
    headerLength = kErrorHeader;
    // Zeroed first, because a call shorter than 8 bytes fills only part of the id and version
    // copied from it. Both are copied in network order, unconverted.
    memset(header, 0, kErrorHeader);
    memcpy(header, call->data, std::min<uint32_t>(call->dataLen, 8));
    auto* msg = reinterpret_cast<rdma_msg*>(header);
    msg->rdma_credit = htonl(conn->credits);
    xdr_rdma_encode_error(msg,
                          wa->oncErrCode == RDMA_ERR_VERS ? RDMA_ERR_VERS : RDMA_ERR_BADHEADER);
    sg[n++] = {reinterpret_cast<uintptr_t>(header), headerLength, OncGetRdmaLKey(header, conn)};
  } else {
    OncRdmaHeader callHeader;
    const OncReplyPlacement placement = Placement(wa, &callHeader);
    header = ReplyHeaderAt(wa);
    headerLength =
        static_cast<uint32_t>(OncWriteReplyHeader(placement, callHeader, conn->credits, header));
    const uint32_t lkey = OncGetRdmaLKey(header, conn);
    // For RDMA_NOMSG the RPC reply is already in the reply chunk, so the send carries the
    // transport header alone.
    if (wa->isReplyChunk) {
      sg[n++] = {reinterpret_cast<uintptr_t>(header), headerLength, lkey};
    } else {
      sg[n++] = {reinterpret_cast<uintptr_t>(header), headerLength + wa->replyNfsHSize, lkey};
      // Inline: the data follows; the placement saw to it that all of it fits in one send.
      for (int i = 1; !wa->isWriteChunk && i < wa->iovLen; i++) {
        const iovec& piece = wa->inIov[i];
        if (piece.iov_len == 0) continue;
        sg[n++] = {reinterpret_cast<uintptr_t>(piece.iov_base),
                   static_cast<uint32_t>(piece.iov_len), OncGetRdmaLKey(piece.iov_base, conn)};
      }
    }
  }
  *headerOut = header;
  *headerLengthOut = headerLength;
  return n;
}

// Posts the send that ends each call answered here, be it a reply or an error. If the post fails
// there is no second attempt: the work area ends with that status.
void OncRdmaSend(RdmaWA* wa, int err) {
  RdmaConn* conn = wa->rdmaConn;
  RdmaServer* server = wa->rdmaServer;
  if (conn->epoch != wa->epoch) {
    RdmaTrace(Err, "RdmaSend connection is not in connected state wa:%llx", Hex(wa));
    return RdmaEPModifyDone(wa, -1);
  }
  // An error kept from an earlier step wins over the argument, since the endpoint may start this
  // step with err 0 after failed writes. The receive is posted before the header is built, so that
  // the credits it states include it.
  if (wa->svdErr != 0) err = wa->svdErr;
  (void)OncRdmaPublishCreditsN(conn, server, 1);
  // Room for every iovec and one more.
  OncSgList sg(wa->iovLen + 1);
  uint8_t* header = nullptr;
  uint32_t headerLength = 0;
  const int n = OncRdmaSendPrepareSgList(wa, sg.data(), err, &header, &headerLength);
  PrintRdmaWA(wa);
  wa->wr = ibv_send_wr{};
  wa->wr.wr_id = wa->wrId.AsWrId();
  wa->wr.sg_list = sg.data();
  wa->wr.num_sge = n;
  wa->wr.send_flags = IBV_SEND_SIGNALED;
  wa->wr.opcode = IBV_WR_SEND;
  DumpSgList(sg.data(), n);
  uint64_t bytes = 0;
  for (int i = 0; i < n; i++) bytes += sg.data()[i].length;
  wa->numBytes = static_cast<uint32_t>(bytes);
  OncPrintRdmaHeader(header, headerLength, "REPLY");
  rdma_cm_id* id = conn->ids[0];
  const int ret = id != nullptr ? conn->PostSend(id, &wa->wr, &wa->wrId, 1) : EINVAL;
  wa->wr.sg_list = nullptr;  // This frame's; the device took a copy.
  if (ret != 0) {
    RdmaTrace(Err, "Rdma Send failed WA:%llx", Hex(wa));
    return RdmaEPModifyDone(wa, ret);
  }
  wa->ep->ResumeNextWaiter();
}

}  // namespace vekt::fs
