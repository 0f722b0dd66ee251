/*
 * Takes in calls from ONC clients and fetches the data they offer in read chunks.
 * OncRdmaDataArrived gives a received buffer a reply buffer and a work area and hands the call to
 * the RPC server. If the call has read chunks, the RPC layer asks for them with OncSendRdmaRead,
 * which queues OncRdmaRead; each segment becomes a piece posted by OncRdmaPostOne. The reply side
 * shares the gather-list, posting and key helpers. The work area counts as a held call on
 * connection and server until OncRdmaCallEnded, and its epoch shows later steps whether the
 * connection was reset.
 */
#include "rdma/onc/onc_request.h"

#include <rdma/rdma_cma.h>

#include <cstring>
#include <utility>

#include "dispatch/dispatch.h"
#include "rdma/connection/rdma_conn.h"
#include "rdma/endpoint/rdma_endpoint.h"
#include "rdma/endpoint/request.h"
#include "rdma/memory/buffer_pool.h"
#include "rdma/memory/memory_region.h"
#include "rdma/onc/onc_connection.h"
#include "rdma/onc/onc_reply.h"
#include "rdma/onc/onc_rpc.h"
#include "rdma/onc/rdma_header.h"
#include "rdma/server/quiesce.h"
#include "rdma/server/rdma_server.h"
#include "rdma/trace/rdma_trace.h"
#include "rdma/work/work_areas.h"
#include "rpc/binding/connection.h"

namespace vekt::fs {
namespace {

bool Holds(const ibv_mr* mr, const void* addr) {
  if (mr == nullptr) return false;
  const auto at = reinterpret_cast<uintptr_t>(addr);
  const auto base = reinterpret_cast<uintptr_t>(mr->addr);
  // Subtracting instead of adding the length to the base avoids overflow at the top of the address
  // range. The end is exclusive: a base of 0x1000 with length 0x1000 holds 0x1fff but not 0x2000.
  return at >= base && at - base < mr->length;
}

// Zeroes the iovecs from the position to their end.
void ZeroFrom(const iovec* iov, int iovLen, int cIovec, uint32_t iovOffset) {
  for (int i = cIovec; i < iovLen; i++) {
    // The offset applies only to the iovec where the position stands; those after it are cleared
    // from their start.
    const size_t from = i == cIovec ? iovOffset : 0;
    if (from < iov[i].iov_len)
      memset(static_cast<char*>(iov[i].iov_base) + from, 0, iov[i].iov_len - from);
  }
}

// The server's count of held calls, and the end of a destruction that waits for the last.
void CountOncCallEnded(RdmaServer* server) {
  if (server->oncCallsHeld > 0) server->oncCallsHeld--;
  if (server->oncCallsHeld == 0 && server->oncCallsEnded != nullptr) {
    // The pointer is cleared before the signal, so one waiter is signalled once even if the count
    // reaches zero again.
    std::exchange(server->oncCallsEnded, nullptr)->Signal();
  }
}

}  // namespace

// Up to 32 entries use the array inside the object; 33 or more go to the heap. The entries start
// uninitialised, so only those that have been filled may be read.
OncSgList::OncSgList(int n) : entries_(n <= kInline ? inline_ : new ibv_sge[n]) {}

OncSgList::~OncSgList() {
  if (entries_ != inline_) delete[] entries_;
}

void OncRdmaCallEnded(void* arg, int err) {
  auto* wa = static_cast<RdmaWA*>(arg);
  // Connection and server are read out first because FreeRdmaWA ends the work area.
  // OncRdmaFreeIfDone comes last because it may destroy the connection's record.
  RdmaConn* conn = wa->rdmaConn;
  RdmaServer* server = wa->rdmaServer;
  FreeRdmaWA(wa, err);
  if (conn->oncCalls > 0) conn->oncCalls--;
  CountOncCallEnded(server);
  OncRdmaFreeIfDone(conn);
}

// Raises both call counts, so each work area made here must lower them once: in OncRdmaCallEnded,
// or by hand where the RPC server refuses the call.
RdmaWA* AllocateRdmaWA(int iid, int qid, RdmaConn* rdmaConn) {
  RdmaWA* wa = RdmaWA::Allocate();
  wa->Init();
  wa->alloc = true;
  wa->isRdmaOnc = true;
  wa->iid = iid;
  wa->srcCpuQid = static_cast<uint16_t>(qid);
  // Every later step runs on the RDMA queue, whichever queue the call was taken on; that one is
  // kept in srcCpuQid.
  wa->qid = CpuQ_Rdma;
  wa->cb = OncRdmaCallEnded;
  rdmaConn->oncCalls++;
  rdmaConn->ep->rdmaServer->oncCallsHeld++;
  wa->cbarg = wa;
  // A copy of the connection's epoch at arrival. The read, write and send steps compare it and
  // give up when the connection has moved on.
  wa->epoch = rdmaConn->epoch;
  wa->ep = rdmaConn->ep;
  wa->conn = rdmaConn->conn;
  wa->rdmaServer = rdmaConn->ep->rdmaServer;
  wa->rdmaConn = rdmaConn;
  wa->startTime = GlobalDispatch::CurrentTimeMillis();
  wa->wrId.wrIdType = RdmaWa;
  wa->wrId.ptr = wa;
  return wa;
}

void OncRdmaDataArrived(void* arg, int err) {
  auto* buffer = static_cast<RdmaBuffer*>(arg);
  int iid = 0;
  const CpuQid qid = GlobalDispatch::GetMyQid(&iid);
  RdmaServer* server = buffer->rdmaServer;
  RdmaConn* conn = buffer->rdmaConn;
  if (conn == nullptr) return buffer->rdmaBufferPool->putRdmaBuffer(buffer);
  if (conn->epoch != buffer->epoch) {
    // The buffer goes back before the record is looked at, since the last such receive may destroy
    // the record below.
    buffer->rdmaBufferPool->putRdmaBuffer(buffer);
    // A receive of the connection that went, flushed or come too late: the record waits for the
    // last of them before it goes.
    if (conn->oncGone && conn->credits > 0) {
      conn->credits--;
      OncRdmaFreeIfDone(conn);
    }
    return;
  }
  // The receive is used up whatever its status, so the credit goes before any check.
  conn->credits--;
  // A closing server takes no new call: it waits only for those it handed on before.
  if (err != 0 || server->closing) return buffer->rdmaBufferPool->putRdmaBuffer(buffer);

  // Taken before the call is handed on, so that an accepted call has somewhere to put its reply.
  RdmaBuffer* reply = conn->rdmaBufferPool->getRdmaBuffer();
  if (reply == nullptr) {
    RdmaTrace(Err, "RdmaServer iid:%d cm_id:%llx no buffer for a reply, call dropped", server->iid,
              Hex(conn->ids[0]));
    // Returned before the credit is published, so that the pool has at least this buffer to post
    // again.
    buffer->rdmaBufferPool->putRdmaBuffer(buffer);
    (void)OncRdmaPublishCreditsN(conn, server, 1);
    return;
  }
  RdmaWA* wa = AllocateRdmaWA(iid, qid, conn);
  // From here the work area holds both buffers, and they are given back when it ends.
  wa->recvRdmaBuf = buffer;
  wa->replyRdmaBuf = reply;
  OncPrintRdmaHeader(buffer->data, buffer->dataLen, "REQUEST");

  OncRdmaHeader header;
  if (const int code = OncParseRdmaHeader(buffer->data, buffer->dataLen, &header); code != 0) {
    RdmaTrace(Err, "RdmaServer iid:%d cm_id:%llx refuses a call of %u bytes with error %d",
              server->iid, Hex(conn->ids[0]), buffer->dataLen, code);
    // No credit is published here, because the send of the error reply posts one.
    return OncAnswerRdmaError(wa, static_cast<uint32_t>(code));
  }
  uint8_t* msg = buffer->data;
  // The parser gives offsets from the start of the message; they become pointers into the receive
  // buffer, which must therefore stay with the work area.
  wa->read_chunk = msg + header.readList;
  wa->write_chunk = msg + header.writeList;
  wa->reply_chunk = msg + header.replyChunk;
  wa->call_data = msg + header.length;
  // The length of the call's header is also the room kept free in front of the RPC reply. A
  // 200-byte message with a 28-byte header hands on 172 bytes of call and reserves 28 in the reply
  // buffer.
  wa->recvRdmaHSize = wa->replyRdmaHSize = static_cast<uint32_t>(header.length);

  const int taken =
      g_OncRdmaRpc.callArrived != nullptr
          ? g_OncRdmaRpc.callArrived(wa->iid, server->serverId, conn->oncSock, wa->call_data,
                                     static_cast<int>(buffer->dataLen - header.length), reply->data,
                                     reply->size, wa->recvRdmaHSize, wa)
          : -1;
  // Zero means that the RPC layer took the call and now holds the work area, so nothing here may
  // touch it again. Any other value, or no hook at all, is a refusal.
  if (taken == 0) return;
  // A refused call is undone by hand, without its end callback: the work area goes, both counts
  // drop, and the buffers return before the credit is published again.
  wa->alloc = false;
  RdmaWA::Free(wa);
  conn->oncCalls--;
  CountOncCallEnded(server);
  buffer->rdmaBufferPool->putRdmaBuffer(buffer);
  reply->rdmaBufferPool->putRdmaBuffer(reply);
  (void)OncRdmaPublishCreditsN(conn, server, 1);
}

void OncSendRdmaRead(void* recvRdmaWA, iovec* inIov, int iovlen, CallbackFunc* doneCb,
                     void* doneCbarg) {
  auto* wa = static_cast<RdmaWA*>(recvRdmaWA);
  wa->doneCb = doneCb;
  wa->doneCbarg = doneCbarg;
  wa->nfailed = 0;
  wa->svdErr = 0;
  wa->wrId.wrIdType = RdmaWa;
  wa->wrId.ptr = wa;
  wa->wrId.startTime = GlobalDispatch::CurrentTimeMillis();
  wa->opType = Read;
  // Only the pointer is kept and the read step runs later, so the iovec array and its buffers must
  // stay valid until doneCb has run.
  wa->inIov = inIov;
  wa->iovLen = iovlen;
  GlobalDispatch::ExecuteAt(GlobalDispatch::GetMyInstanceId(), wa->iid, wa->qid, RdmaEPModify, wa,
                            0, 0, &wa->globalWA);
}

void OncRdmaRead(RdmaWA* wa) {
  RdmaConn* conn = wa->rdmaConn;
  // Kept aside because doneCb may end the work area, while the endpoint must still be told to go
  // on.
  RdmaEndPoint* ep = wa->ep;
  if (conn->epoch != wa->epoch) {
    RdmaTrace(Err, "OncRdmaRead connection is not in connected state wa:%llx", Hex(wa));
    wa->doneCb(wa->doneCbarg, -1);
    return ep->ResumeNextWaiter();
  }
  wa->isReadChunk = true;
  wa->rdmaSubmittedCnt = wa->rdmaDoneCnt = 0;
  wa->dataInIov = wa->inIov;
  wa->dataIovLen = wa->iovLen;
  const RdmaBuffer* buffer = wa->recvRdmaBuf;
  OncRdmaHeader header;
  (void)OncWalkRdmaHeader(buffer->data, buffer->dataLen, &header);  // Accepted at arrival.
  // The position moves on across segments and ends at the first byte that no read covers. With two
  // iovecs of 4096 and segments of 4096 and 1000, it stops at iovec 1, offset 1000, and the last
  // 3096 bytes are zeroed.
  int cIovec = 0;
  uint32_t iovOffset = 0;
  for (uint32_t i = 0; i < header.numReads && cIovec < wa->iovLen; i++) {
    const OncRdmaSegment segment = OncReadSegment(buffer->data, header, i);
    RdmaTrace(Debug, "Remote Buffer:%llx, legth:%u ",
              static_cast<unsigned long long>(segment.offset), segment.length);
    OncSgList sg(wa->iovLen);
    const int n = OncRdmaPrepareSgList(wa, sg.data(), &cIovec, &iovOffset, segment.length);
    if (n == 0) continue;
    if (const int ret = OncRdmaReadOne(wa, sg.data(), n, segment.handle, segment.offset);
        ret != 0) {
      RdmaTrace(Err, "Rdma read failed wa:%llx", Hex(wa));
      wa->svdErr = ret;
      // Later segments are not tried. Reads already posted still complete, and the last of them
      // reports this error.
      break;
    }
    wa->rdmaSubmittedCnt++;
  }
  // A list short by the XDR round-up is sound; the round-up, like any byte it leaves, is zero.
  if (header.numReads != 0 && wa->svdErr == 0) ZeroFrom(wa->inIov, wa->iovLen, cIovec, iovOffset);
  // With nothing posted no completion will call back, so it happens here: 0 for an empty read
  // list, else the error of the failed post.
  if (wa->rdmaSubmittedCnt == 0) wa->doneCb(wa->doneCbarg, wa->svdErr);
  ep->ResumeNextWaiter();
}

int OncRdmaPrepareSgList(RdmaWA* wa, ibv_sge* sgList, int* cIovec, uint32_t* iovOffset,
                         uint32_t dsegLen) {
  int index = *cIovec;
  uint32_t offset = *iovOffset;
  if (index >= wa->iovLen || dsegLen == 0) return 0;
  const iovec* iov = wa->inIov;
  // Counted in 64 bits, so that adding a large iovec to it does not wrap before the comparison
  // with the 32-bit segment length.
  uint64_t covered = 0;
  int n = 0;
  while (index < wa->iovLen && covered < dsegLen) {
    const uint64_t left = iov[index].iov_len > offset ? iov[index].iov_len - offset : 0;
    char* at = static_cast<char*>(iov[index].iov_base) + offset;
    ibv_sge& entry = sgList[n++];
    entry.addr = reinterpret_cast<uintptr_t>(at);
    entry.lkey = OncGetRdmaLKey(at, wa->rdmaConn);
    // Strictly greater, so an exact fit moves on to the next iovec. For one iovec of 6000 bytes
    // and two segments of 4096, the first call takes 4096 and stays at offset 4096; the second
    // takes the remaining 1904 and steps past the iovec.
    if (covered + left > dsegLen) {
      // The segment ends inside this iovec.
      entry.length = static_cast<uint32_t>(dsegLen - covered);
      offset += entry.length;
      covered = dsegLen;
    } else {
      entry.length = static_cast<uint32_t>(left);
      covered += left;
      index++;
      offset = 0;
    }
    RdmaTrace(Debug, "Rdma: sg addr:%llx, length:%d, lkey:%u",
              static_cast<unsigned long long>(entry.addr), static_cast<int>(entry.length),
              entry.lkey);
  }
  *cIovec = index;
  *iovOffset = offset;
  return n;
}

// The piece has its own request id, so its completion finds the piece, while cbarg leads
// OncRdmaDone to the parent work area where the pieces are counted.
RdmaSubWA* OncRdmaSubWA(RdmaWA* wa) {
  RdmaSubWA* sub = RdmaSubWA::Allocate();
  sub->Init();
  sub->cbarg = wa;
  sub->qid = wa->qid;
  sub->pRdmaWa = wa;
  sub->wrId.wrIdType = RdmaSubWa;
  sub->wrId.ptr = sub;
  sub->wrId.startTime = GlobalDispatch::CurrentTimeMillis();
  sub->cb = OncRdmaDone;
  return sub;
}

// Shared by reads and writes. The caller raises rdmaSubmittedCnt only when this returns 0, because
// OncRdmaDone waits for exactly that many completions.
int OncRdmaPostOne(RdmaWA* wa, ibv_wr_opcode opcode, ibv_sge* sgList, int numSge, uint32_t rkey,
                   uint64_t raddr) {
  RdmaSubWA* sub = OncRdmaSubWA(wa);
  sub->opType = opcode == IBV_WR_RDMA_READ ? Read : Write;
  sub->wr = ibv_send_wr{};
  sub->wr.wr_id = sub->wrId.AsWrId();
  sub->wr.sg_list = sgList;
  sub->wr.num_sge = numSge;
  sub->wr.send_flags = IBV_SEND_SIGNALED;
  sub->wr.opcode = opcode;
  sub->wr.wr.rdma.rkey = rkey;
  sub->wr.wr.rdma.remote_addr = raddr;
  uint64_t bytes = 0;
  for (int i = 0; i < numSge; i++) bytes += sgList[i].length;
  sub->numBytes = static_cast<uint32_t>(bytes);
  RdmaConn* conn = wa->rdmaConn;
  rdma_cm_id* id = conn->ids[0];
  const int ret = id != nullptr ? conn->PostSend(id, &sub->wr, &sub->wrId, 1) : EINVAL;
  sub->wr.sg_list = nullptr;  // The caller's; the device took a copy.
  if (ret != 0) {
    if (opcode == IBV_WR_RDMA_READ) {
      RdmaTrace(Err, "Rdma Read failed WA:%llx", Hex(wa));
    } else {
      RdmaTrace(Err, "Rdma Write failed WA:%llx", Hex(wa));
    }
    // A request that was not posted brings no completion, so its piece is freed here and never
    // joins the list.
    RdmaSubWA::Free(sub);
    return ret;
  }
  // Linked only once posted; OncRdmaDone frees the whole list after the last completion.
  sub->nextSubWa = wa->subWaHead;
  wa->subWaHead = sub;
  return 0;
}

int OncRdmaReadOne(RdmaWA* wa, ibv_sge* sgList, int numSge, uint32_t rkey, uint64_t raddr) {
  return OncRdmaPostOne(wa, IBV_WR_RDMA_READ, sgList, numSge, rkey, raddr);
}

uint32_t OncGetRdmaLKey(const void* addr, const RdmaConn* rdmaConn) {
  if (rdmaConn == nullptr) return 0;
  // The memory map is tried before the connection's own pool, so it wins if both hold the address.
  if (rdmaConn->map != nullptr && Holds(rdmaConn->map->curr, addr))
    return rdmaConn->map->curr->lkey;
  if (Holds(rdmaConn->mr, addr)) return rdmaConn->mr->lkey;
  RdmaTrace(Err, "Failed to get lkey for add:%llx", Hex(addr));
  return 0;
}

}  // namespace vekt::fs
