/*
 * Moves the bulk data that follows a message from the socket into the buffers of whoever asks for
 * it. Hold ties the data to a context, StartRead supplies the buffers, and Step, run while data is
 * pending, does the reading. Disown turns the rest into bytes to be discarded. The context and the
 * reader point at each other, and Detach cuts both links together.
 */
#include "rpc/server/bulk_reader.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <utility>

#include "rpc/binding/binding.h"
#include "rpc/rpc_log.h"
#include "rpc/server/call_context.h"
#include "rpc/server/server.h"

namespace vekt::fs {

void BulkReader::Hold(RpcCallContext* ctx) {
  callContext_ = ctx;
  remaining_ = ctx->dataLen;
  ctx->state = RpcCallContext::WaitingForDataRead;
  ctx->dataSocket = &socket_;
}

void BulkReader::StartRead(RpcWorkArea* wa) {
  const RpcCallContext& ctx = *callContext_;
  VEKT_RPC_LOG(
      socket_.server(), 3,
      "GetData ip %s proc %d.%d seq %lld callid %u connid %u sock %d len %d datalen %d ctx %p",
      ctx.conn->ip_, wa->programId, wa->procedureId, ctx.hdr.sequence(), ctx.hdr.callid(),
      ctx.hdr.connid(), ctx.sock, ctx.decryptedMsgLen, ctx.dataLen, &ctx);
  getdataWA_ = wa;
  // The cursor is limited to the held length, so larger buffers do not draw in bytes of the next
  // frame.
  cursor_ = IovecCursor(IovecSpan(wa->iov, wa->iovlen), remaining_);
  callContext_->state = RpcCallContext::DataReadStarted;
  socket_.ScheduleRead();
}

void BulkReader::Disown() {
  // Leaves remaining_ as it is: if 400 of 1000 bytes were read, Step still has 600 to discard.
  Detach();
  socket_.ScheduleRead();
}

void BulkReader::Detach() {
  std::exchange(callContext_, nullptr)->dataSocket = nullptr;
  getdataWA_ = nullptr;
}

ReadResult BulkReader::Step() {
  if (callContext_ == nullptr) return socket_.input().Discard(remaining_);
  // With an owner but no buffers yet, the data stays put, and so does all that follows it.
  return getdataWA_ != nullptr ? ReadData() : ReadResult::kBlocked;
}

ReadResult BulkReader::ReadData() {
  const ReadResult result = socket_.input().ReadInto(cursor_);
  if (result == ReadResult::kClosed) return result;
  remaining_ = cursor_.remaining();
  if (result == ReadResult::kBlocked) {
    // The sender may be waiting for an acknowledgement that the kernel would delay.
    VEKT_RPC_LOG(socket_.server(), 1, "Getdata TCP_CORK attempted for socket %d ctx %p",
                 socket_.fd(), callContext_);
    const int on = 1;
    // Set at every stall, because the kernel does not keep this option on permanently.
    setsockopt(socket_.fd(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof(on));
    return result;
  }
  VEKT_RPC_LOG(socket_.server(), 3, "GetData got final %d bytes, ctx %p", callContext_->dataLen,
               callContext_);
  RpcWorkArea* wa = getdataWA_;
  callContext_->state = RpcCallContext::HaveRequest;
  // Comes before the completion, which may free the context: Free would otherwise find dataSocket
  // set and call Disown.
  Detach();
  RpcBinding::FinishDataRead(wa, 0);
  return result;
}

void BulkReader::SocketClosed(int err) {
  if (callContext_ == nullptr) return;
  RpcWorkArea* wa = getdataWA_;
  if (wa != nullptr) {
    VEKT_RPC_LOG(socket_.server(), 1, "Getdata read failed. socket %d closed. ctx %p", socket_.fd(),
                 callContext_);
  }
  // Without a read there is nothing to complete, so this state is how the owner learns of the
  // loss.
  callContext_->state = RpcCallContext::CallFailed;
  callContext_->sock = -1;
  Detach();
  if (wa != nullptr) RpcBinding::FinishDataRead(wa, err);
}

}  // namespace vekt::fs
