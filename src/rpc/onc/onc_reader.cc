/*
 * Reads ONC calls in two alternating steps: a four-byte mark that gives the length, then the
 * header part of the record. inRecord_ tells which step is due and totalLen_ carries the length
 * across, so a step that lacks input can simply be repeated later. A record that passes the checks
 * becomes a call context, tied to the socket's connection, and goes to DispatchNewCall.
 */
#include "rpc/onc/onc_reader.h"

#include <algorithm>
#include <cerrno>

#include "rpc/binding/binding.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/binding/incoming.h"
#include "rpc/onc/onc_record.h"
#include "rpc/rpc_log.h"
#include "rpc/server/call_context.h"
#include "rpc/server/frame_dispatch.h"
#include "rpc/server/server.h"

namespace vekt::fs {

ReadResult OncRecordReader::Step() { return inRecord_ ? ReadHeader() : ReadMark(); }

ReadResult OncRecordReader::ReadMark() {
  std::span<const uint8_t> bytes;
  const ReadResult result = socket_.input().Take(kOncMarkLen, &bytes);
  if (result != ReadResult::kDone) return result;
  totalLen_ = OncRecordLen(bytes.first<kOncMarkLen>());
  // The length is checked before anything is read on the strength of it: 131571 bytes pass, 131572
  // close the socket.
  if (totalLen_ > kMaxOncRecordLen) {
    VEKT_LOG("*****ONC: total Len too long, %d", totalLen_);
    return socket_.CloseSocket(E2BIG);
  }
  // Decode reads 24 bytes unconditionally, so a shorter record must not reach ReadHeader.
  if (totalLen_ < kOncCallHeaderLen) {
    VEKT_LOG("*****ONC: total Len too short, %d", totalLen_);
    return socket_.CloseSocket(ESPIPE);
  }
  inRecord_ = true;
  return result;
}

ReadResult OncRecordReader::ReadHeader() {
  const uint32_t hdrLen = std::min<uint32_t>(totalLen_, RpcCallContext::TmpAreaLen);
  std::span<const uint8_t> bytes;
  const ReadResult result = socket_.input().Take(hdrLen, &bytes);
  if (result != ReadResult::kDone) return result;
  inRecord_ = false;

  RpcServer& server = socket_.server();
  const OncCallHeader call = OncCallHeader::Decode(bytes);
  VEKT_RPC_LOG(server, 5, "ONC: len %d, msgtype %d, rpcvers %d, prog %d, proc %d", totalLen_,
               call.msgType, call.rpcVersion, call.program, call.procedure);
  if (!call.IsCall()) {
    VEKT_LOG("***ONC bad call, len %d, msgtype %d, rpcvers %d, prog %d, proc %d", totalLen_,
             call.msgType, call.rpcVersion, call.program, call.procedure);
    return socket_.CloseSocket(ENOSYS);
  }
  RpcProgram* program = server.LookupProgram(call.program);
  if (program == nullptr) {
    VEKT_LOG("***ONC prog not found, len %d, msgtype %d, rpcvers %d, prog %d, proc %d", totalLen_,
             call.msgType, call.rpcVersion, call.program, call.procedure);
    return socket_.CloseSocket(ENOSYS);
  }
  // What was not taken from the input: a record of TmpAreaLen + 100 bytes leaves 100 here, and one
  // of up to TmpAreaLen leaves 0.
  const uint32_t dataLen = totalLen_ - hdrLen;
  if (dataLen != 0 && !call.IsNfs3Write()) {
    VEKT_LOG("***ONC: no support for >1k packets, except NFSv3 write");
    return socket_.CloseSocket(E2BIG);
  }
  RpcConnection* conn = socket_.conn();
  // The connection is made with the first call that passes the checks above, so a socket whose
  // first record is refused gets none.
  if (conn == nullptr) {
    conn = CreateAnon(socket_, /*isONCOrKafka=*/true);
    if (conn == nullptr) return socket_.CloseSocket(EMULTIHOP);
    conn->binding_->isONC_ = true;
  }

  RpcCallContext* ctx = server.bindings().contexts().Alloc();
  ctx->sock = socket_.fd();
  ctx->program = program;
  ctx->procedureId = static_cast<uint16_t>(call.procedure);
  ctx->hdr.set_request(true);
  ctx->SetMessage(ctx->msg.Reset(hdrLen));
  // `bytes` is only a view of the input, so the call gets its own copy. SetMessage must come
  // first, as the copy goes through decryptedMsg.
  std::ranges::copy(bytes, ctx->decryptedMsg);
  ctx->dataLen = dataLen;
  ctx->Attach(*conn);
  // Counts the whole record, data still in the socket included, but not the four bytes of the
  // mark.
  conn->binding_->inBytes_ += totalLen_;
  if (dataLen == 0) {
    ctx->state = RpcCallContext::HaveONCPacket;
  } else {
    socket_.bulk().Hold(ctx);
  }
  Count(server.bindings().stats().callsRecd);
  DispatchNewCall(ctx);
  return result;
}

}  // namespace vekt::fs
