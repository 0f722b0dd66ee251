/*
 * Queues the frames of one connection and writes them in order. Enqueue merely schedules a write;
 * Flush then frames the new requests, gathers what one system call can carry and advances over
 * what was written, until the queue is empty or the socket is full. In the second case it watches
 * for room, and the next writable event brings Flush back. Once written, a reply is finished,
 * while a request waits for its answer.
 */
#include "rpc/binding/connection_writer.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "rpc/binding/binding.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/binding/completion.h"
#include "rpc/binding/frame_writer.h"
#include "rpc/rdma_hooks.h"
#include "rpc/rpc_errors.h"
#include "rpc/rpc_log.h"
#include "rpc/server/server.h"

namespace vekt::fs {

// The unwritten bytes of the queue, as far as one system call can take them: either whole pages to
// splice or anything else.
class ConnectionWriter::Gather {
 public:
  Gather(const CallQueue& frames, bool doVmSplice) {
    const auto addPlain = [this](iovec piece) { return Add(piece, false); };
    const auto addSplit = [this](iovec buffer) {
      iovec split[3];
      return std::all_of(split, split + SplitVec(buffer, split),
                         [this](iovec piece) { return Add(piece, IsWholePages(piece)); });
    };
    // Spliced pages are read after the write returns. Only a request keeps its buffers that long.
    complete_ = std::all_of(frames.begin(), frames.end(), [&](const RpcWorkArea& wa) {
      if (!wa.frame.front().ForEach(addPlain)) return false;
      const IovecCursor& data = wa.frame.data();
      return doVmSplice && !wa.isReply() ? data.ForEach(addSplit) : data.ForEach(addPlain);
    });
  }

  std::span<iovec> pieces() { return {pieces_, count_}; }
  bool wholePages() const { return wholePages_; }
  bool complete() const { return complete_; }

 private:
  // The first piece sets the kind, and a piece of the other kind ends the run. A 100-byte front
  // followed by whole pages to splice thus takes two writes: sendmsg for the front, then the pipe
  // for the pages.
  bool Add(iovec piece, bool wholePages) {
    if (count_ == IOV_MAX || (count_ > 0 && wholePages != wholePages_)) return false;
    wholePages_ = wholePages;
    pieces_[count_++] = piece;
    return true;
  }

  size_t count_ = 0;
  bool wholePages_ = false;
  bool complete_ = false;
  iovec pieces_[IOV_MAX];
};

void ConnectionWriter::Enqueue(RpcWorkArea* wa) {
  VEKT_RPC_LOG(conn_.binding_->server(), 5, ">>> xmit to [%s]:%u, pkt %p", conn_.ip_,
               conn_.binding_->port_, wa);
  wa->state_ = RpcWorkArea::Xmitting;
  wa->conn = &conn_;
  wa->firsttimeXmit_ = !wa->isReply();
  // A request is not framed until InitiateCall, so its size is taken from the caller's buffers.
  queuedData_ +=
      wa->isReply() ? wa->frame.size() : ComputeLenFromVecs(IovecSpan(wa->iov, wa->iovlen));
  xmitQ_.PushBack(wa);
  if (wa->writeAtOnce_) {
    conn_.socket()->ScheduleWriteBeforeData();
  } else {
    conn_.socket()->ScheduleWrite();
  }
}

void ConnectionWriter::Flush() {
  InitiateCalls();
  // InitiateCalls may have closed the connection over a ticket or an expired key.
  if (!conn_.hasSocket()) return;
  for (Advance(0); !xmitQ_.empty();) {
    const ssize_t written = WriteSome();
    if (written == -EAGAIN) return WatchForRoom(true);
    if (written < 0) {
      VEKT_LOG("ntrw: Hard error %d, sock %d ", -written, conn_.sock());
      return conn_.CloseConnection(static_cast<int>(-written));
    }
    conn_.binding_->outBytes_ += static_cast<size_t>(written);
    Advance(static_cast<size_t>(written));
  }
  queuedData_ = 0;
  WatchForRoom(false);
  conn_.binding_->ServeQueue();
}

// Frames the requests in their order on the wire, which sequence numbers and keys depend on.
void ConnectionWriter::InitiateCalls() {
  for (RpcWorkArea& wa : xmitQ_) {
    // False for a reply, which arrives framed, and for a request that an earlier Flush has framed
    // already.
    if (std::exchange(wa.firsttimeXmit_, false)) {
      if (const int err = InitiateCall(&wa)) {
        xmitQ_.Remove(&wa);
        CallAllCBs(&wa, err);
        // These two errors end the whole connection. Another error ends just this call and skips
        // the line below, so that the next request can still go out as the first.
        if (err == kErrNoTicket || err == EKEYEXPIRED) return conn_.CloseConnection(err);
        continue;
      }
    }
    conn_.sentRequest_ = true;
  }
}

int ConnectionWriter::InitiateCall(RpcWorkArea* wa) {
  RpcBinding& binding = *conn_.binding_;
  RpcStats& stats = binding.instance().stats();
  Count(stats.callsMade);
  if (!traceIsHeartBeat(wa->programId, wa->procedureId)) {
    VEKT_RPC_LOG(binding.server(), 4, ">Rpc %s  %d.%d e:%u callid:%lld, in pkt %p",
                 binding.GetPeerSockAddr(), wa->programId, wa->procedureId, binding.epoch(),
                 wa->callId, wa);
  }
  wa->seqNo = ++conn_.sequence_;
  wa->connId = conn_.myConnId_;
  wa->callEpoch = binding.epoch();
  if (const int err = FormatMsg(wa, {.firstRequest = !conn_.sentRequest_})) return err;
  Count(stats.bytesSent, wa->frame.size());
  return 0;
}

// Returns the bytes written, which may be none, or a negative errno.
ssize_t ConnectionWriter::WriteSome() {
  Gather gather(xmitQ_, doVmSplice_ && !conn_.binding_->anon_);
  // Bytes still in the pipe come earlier in the stream, so plain pieces go through it too until it
  // is empty.
  if (gather.wholePages() || !pipe_.empty()) {
    const ssize_t sent = pipe_.ConnWriteViaSplice(conn_, gather.pieces());
    if (sent >= 0 || sent == -EAGAIN) return sent;
    // Splicing is given up for this socket. The 0 makes Flush try again from the same place with
    // plain pieces, and sendmsg then reports the error if the socket itself has failed.
    pipe_.ClosePipes();
    doVmSplice_ = false;
    return 0;
  }
  const msghdr message = {.msg_iov = gather.pieces().data(), .msg_iovlen = gather.pieces().size()};
  // MSG_MORE lets the kernel hold back a short segment when more of the queue follows;
  // MSG_NOSIGNAL turns a broken pipe into EPIPE instead of a signal.
  const int flags = MSG_NOSIGNAL | (gather.complete() ? 0 : MSG_MORE);
  const ssize_t sent = sendmsg(conn_.sock(), &message, flags);
  if (sent >= 0) return sent;
  return errno == EINTR ? 0 : -errno;
}

// With 300 and 400 bytes left in two frames, 500 written bytes finish the first and leave 200 of
// the second. A frame is unqueued before FrameWritten, since CallAllCBs accepts none that is still
// on a queue.
void ConnectionWriter::Advance(size_t bytes) {
  while (RpcWorkArea* wa = xmitQ_.front()) {
    const size_t ofThis = std::min(bytes, wa->frame.remaining());
    wa->frame.Advance(ofThis);
    bytes -= ofThis;
    if (wa->frame.remaining() > 0) return;
    FrameWritten(xmitQ_.PopFront());
  }
}

void ConnectionWriter::FrameWritten(RpcWorkArea* wa) {
  const RpcBinding& binding = *conn_.binding_;
  if (wa->isReply()) {
    VEKT_RPC_LOG(
        binding.server(), 3,
        "<ReplySent ip [%s]:%u proc %d.%d seq %lld callId %u peerconnid %u sock %d epoch %u "
        "rdmapayload %d",
        conn_.ip_, binding.port_, wa->programId, wa->procedureId, wa->seqNo, wa->callId,
        conn_.peerConnId_, conn_.sock(), wa->callEpoch, wa->hasRdmaPayload_);
    return CallAllCBs(wa, 0);
  }
  wa->state_ = RpcWorkArea::WaitingForReply;
  VEKT_RPC_LOG(binding.server(), 3,
               "<RequestSent ip [%s]:%u proc %d.%d seq %lld callId %u connid %u sock %d epoch %u "
               "rdmapayload %d",
               conn_.ip_, binding.port_, wa->programId, wa->procedureId, wa->seqNo, wa->callId,
               wa->connId, conn_.sock(), wa->callEpoch, wa->hasRdmaPayload_);
  if (conn_.CanRdmaConnect(*wa)) CallRdmaHook(g_RdmaHelper->RdmaConnectFunc, &conn_);
  // The reply can overtake the last bytes of its request; the call then ends here, once the frame
  // no longer needs its buffers.
  if (wa->responseReceived_) CallAllCBs(wa, wa->err);
}

void ConnectionWriter::WatchForRoom(bool watch) {
  if (std::exchange(writeNotifyEnabled_, watch) == watch) return;
  const int err = conn_.socket()->Watch(watch ? Interest::kAddWrite : Interest::kRemoveWrite);
  if (err != 0) conn_.CloseConnection(err);
}

// Hands the unfinished frames to the caller and resets the counters for the next socket.
CallQueue ConnectionWriter::Close() {
  pipe_.ClosePipes();
  queuedData_ = 0;
  writeNotifyEnabled_ = false;
  return std::move(xmitQ_);
}

}  // namespace vekt::fs
