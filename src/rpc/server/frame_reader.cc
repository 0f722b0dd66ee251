/*
 * Reads frames as a resumable state machine: each Step runs the current stage, and a stage that
 * lacks input returns without advancing, so the next Step takes it up again. A frame goes from
 * prefix to header to message and is then dispatched, or from header to rejection if
 * authentication fails. The context is allocated once the prefix is accepted, filled in stage by
 * stage through ctx_, and given away by FinishFrame. Paths that close the socket before that leave
 * it in ctx_ for the destructor.
 */
#include "rpc/server/frame_reader.h"

#include <cerrno>
#include <utility>

#include "proto/rdma.pb.h"
#include "rpc/binding/binding.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/binding/incoming.h"
#include "rpc/rdma_hooks.h"
#include "rpc/rpc_log.h"
#include "rpc/secure/frame_opener.h"
#include "rpc/server/call_context.h"
#include "rpc/server/frame_dispatch.h"
#include "rpc/server/frame_validator.h"
#include "rpc/server/server.h"

namespace vekt::fs {
namespace {

// What the statistics add to a frame's contents for its prefix.
constexpr size_t kCountedOverhead = 13;

}  // namespace

// Non-null only if a frame was cut short: FinishFrame clears ctx_ when it hands a context on, so
// none is freed twice.
FrameReader::~FrameReader() {
  if (ctx_ != nullptr) ctx_->Free();
}

// Here kDone means that a stage is complete, not necessarily a frame.
ReadResult FrameReader::Step() {
  switch (stage_) {
    case Stage::kPrefix:
      return ReadPrefix();
    case Stage::kHeader:
      return ReadHeader();
    case Stage::kMessage:
      return ReadMessage();
    case Stage::kRejected:
      return RejectFrame();
  }
  // Each stage returns above. A new Stage without a case would end here, which is undefined
  // behaviour.
  __builtin_unreachable();
}

ReadResult FrameReader::ReadPrefix() {
  // Sampled once per frame, because the prefix size, the data length and the encryption check must
  // all go by the same answer.
  secure_ = socket_.secure();
  std::span<const uint8_t> bytes;
  const ReadResult result = socket_.input().Take(FramePrefix::Size(secure_), &bytes);
  if (result != ReadResult::kDone) return result;
  prefix_ = FramePrefix::Decode(bytes.data(), secure_);
  if (prefix_.totalLen == 0) return result;  // A poke has done its work by arriving.
  if (!CheckLengths()) return socket_.CloseSocket(E2BIG);
  VEKT_RPC_LOG(socket_.server(), 5,
               "*** <Start: tLen %d, ticketLen %d, hdrLen %d, reqLen %d, received from %s",
               prefix_.totalLen, prefix_.ticketLen, prefix_.hdrLen, prefix_.msgLen,
               socket_.PeerText());

  ctx_ = socket_.server().bindings().contexts().Alloc();
  ctx_->state = RpcCallContext::ReadingHdr;
  ctx_->sock = socket_.fd();
  ctx_->isSecure = secure_;
  ctx_->fromSecureConnection = prefix_.encrypted;
  // CheckLengths has already refused a negative length, which this cast would turn into a huge
  // one.
  ctx_->dataLen = static_cast<uint32_t>(prefix_.DataLen(secure_));
  stage_ = Stage::kHeader;
  return result;
}

// The data length is derived from the prefix and comes out signed, so that lengths which
// contradict each other show up as a negative value. It must pass before a context is allocated.
bool FrameReader::CheckLengths() const {
  if (prefix_.totalLen < kMinTotalLen || prefix_.totalLen > MaxTotalLen) {
    VEKT_LOG("totalLen bad, %d, received from %s", prefix_.totalLen, socket_.PeerText());
  } else if (prefix_.hdrLen < kMinHdrLen || prefix_.hdrLen > kMaxHdrLen) {
    VEKT_LOG("hdrlen bad, %d, secure %d, received from %s", prefix_.hdrLen, prefix_.encrypted,
             socket_.PeerText());
  } else if (const int64_t dataLen = prefix_.DataLen(secure_);
             dataLen < 0 || dataLen > MaxMsgPayloadLen) {
    VEKT_LOG("lengths all wrong total=%d, ticket=%d, hdr=%d, msg=%d, received from %s",
             prefix_.totalLen, prefix_.ticketLen, prefix_.hdrLen, prefix_.msgLen,
             socket_.PeerText());
  } else {
    return true;
  }
  return false;
}

// The header is checked before any memory is given to the message.
ReadResult FrameReader::ReadHeader() {
  std::span<const uint8_t> bytes;
  const ReadResult result = socket_.input().Take(prefix_.ticketLen + prefix_.hdrLen, &bytes);
  if (result != ReadResult::kDone) return result;
  // Widened before the addition, so the sum cannot wrap in 32 bits. With a ticket of 100 bytes, a
  // header of 60, a message of 200 and data of 300, 160 bytes are taken above and 500 are left.
  const size_t rest = size_t{prefix_.msgLen} + ctx_->dataLen;
  const HeaderVerdict verdict = ValidateRpcHeader(socket_, prefix_, bytes.first(prefix_.ticketLen),
                                                  bytes.last(prefix_.hdrLen), ctx_);
  if (verdict == HeaderVerdict::kBad) return socket_.CloseSocket(EFAULT);
  // Failed authentication does not close the socket: the context is kept for the answer, and
  // RejectFrame first skips the rest of the frame.
  if (verdict != HeaderVerdict::kValid) {
    rejectReason_ = verdict == HeaderVerdict::kAuthnRetry ? kRejectAuthnRetry : kRejectAuthnFailed;
    toDiscard_ = rest;
    stage_ = Stage::kRejected;
    return result;
  }

  ctx_->procedureId = ProcedureOf(ctx_->hdr.program_proc());
  // Only a request needs a program; a reply is matched by its call id later.
  if (ctx_->hdr.request()) {
    const uint16_t programId = ProgramOf(ctx_->hdr.program_proc());
    ctx_->program = socket_.server().LookupProgram(programId);
    if (ctx_->program == nullptr) {
      VEKT_LOG("prog: %d, proc %d, RpcProgram not found", programId, ctx_->procedureId);
      return socket_.CloseSocket(ENOSYS);
    }
  }
  // The ticket and header count towards the limit although they have been read. In the example
  // above the frame is 660 bytes: if that fits in TmpAreaLen, message and data are read as one run
  // of 500 bytes, otherwise only the 200 of the message are read here.
  wholeFrame_ = bytes.size() + rest <= RpcCallContext::TmpAreaLen;
  const std::span<uint8_t> buffer = ctx_->msg.Reset(wholeFrame_ ? rest : prefix_.msgLen);
  // Kept in a member, since the cursor is built over it and reading the message may take several
  // Steps.
  messageBuffer_ = {buffer.data(), buffer.size()};
  messageCursor_ = IovecCursor({&messageBuffer_, 1}, buffer.size());
  ctx_->state = RpcCallContext::ReadingRequest;
  stage_ = Stage::kMessage;
  return result;
}

namespace {

// The peer's access information goes to the RDMA transport whole, or not at all.
void TakeRdmaAccessInfo(RpcBinding* binding, const std::string& bytes) {
  RdmaHelper::AccessInfoHook* hook = g_RdmaHelper->SetRdmaAccessInfoFunc;
  if (hook == nullptr) return;
  RdmaAccessInfo info;
  // Information that does not parse is ignored, and the frame is dispatched all the same.
  if (!info.ParseFromString(bytes)) return;
  hook(binding, &info);
}

}  // namespace

ReadResult FrameReader::ReadMessage() {
  const ReadResult result = socket_.input().ReadInto(messageCursor_);
  if (result != ReadResult::kDone) return result;
  if (Admit() != ReadResult::kDone) return ReadResult::kClosed;
  PlaceData();

  // Done before the dispatch, which may free the context or close the socket: the reader must no
  // longer hold the context by then. PlaceData still needs ctx_, so it comes first.
  RpcCallContext* ctx = FinishFrame();
  RpcConnection& conn = *ctx->conn;
  const RpcHeader& header = ctx->hdr;
  RpcServer& server = socket_.server();
  RpcStats& stats = server.bindings().stats();
  const uint64_t bodyLen = uint64_t{prefix_.msgLen} + ctx->dataLen;
  // The example frame adds 160 + 500 + 13 = 673 bytes here, but only its 500 body bytes to the
  // binding's count.
  Count(stats.bytesRecd, prefix_.ticketLen + prefix_.hdrLen + bodyLen + kCountedOverhead);
  conn.binding_->inBytes_ += bodyLen;
  if (header.has_rdmaaccessinfo()) TakeRdmaAccessInfo(conn.binding_, header.rdmaaccessinfo());
  VEKT_RPC_LOG(server, 3,
               "[%s]:%u seenrequests %llu seenreplies %llu handshake %llu ctx_cap %u bind_cap %u "
               "disable encryption %u sock %d",
               conn.ip_, conn.binding_->port_, conn.seenRequests_, conn.seenReplies_,
               conn.handshake_, header.capabilities(), conn.binding_->peerCapabilities_,
               (header.flags() & kHeaderFlagClearMessage) != 0, ctx->sock);
  // For a reply the connection's counters are left to MatchReply, which updates them only once the
  // reply has proved to fit its call.
  if (!header.request()) {
    MatchReply(socket_, ctx);
    return result;
  }

  Count(stats.callsRecd);
  conn.updateCounters(header.capabilities(), /*isRequest=*/true);
  if (const int programId = ProgramOf(header.program_proc());
      !traceIsHeartBeat(programId, ctx->procedureId)) {
    VEKT_RPC_LOG(
        server, 3,
        "<RequestArrived ip %s proc %d.%d seq %lld callid %u connid %u sock %d len %d mtr %d "
        "peerEpoch %u rdmapayload %d",
        conn.ip_, programId, ctx->procedureId, header.sequence(), header.callid(), header.connid(),
        ctx->sock, prefix_.msgLen, ctx->dataLen, header.epoch(), header.hasrdmapayload());
  }
  DispatchNewCall(ctx);
  return result;
}

// Checks the message, and that the frame belongs on its connection, which a first frame gets here.
ReadResult FrameReader::Admit() {
  // First, so that a frame without any proof never gets near the binding that it names.
  if (!EncryptionFits()) return socket_.CloseSocket(EFAULT);
  // The buffer may hold the data as well, so just its message part is checked.
  if (!ValidateRequest(socket_, prefix_, ctx_->msg.bytes().first(prefix_.msgLen), ctx_)) {
    return socket_.CloseSocket(EFAULT);
  }
  RpcConnection* conn = GetConnectionTo(socket_, *ctx_);
  if (conn == nullptr) {
    IpAddr ip;
    RpcBinding::GetPeerIp(socket_.fd(), &ip);
    VEKT_LOG("Unable to obtain binding for request from [%s]:%u. Closing connection", ip,
             ctx_->hdr.port());
    return socket_.CloseSocket(EMULTIHOP);
  }
  if (IsWrongPeer(*conn)) {
    // RemoveIP has to follow the close, hence the result is returned by hand.
    socket_.CloseSocket(ECONNRESET);
    conn->binding_->RemoveIP(*conn);
    return ReadResult::kClosed;
  }
  // Everything after Admit reaches the binding through ctx->conn, which is set here.
  ctx_->Attach(*conn);
  if (prefix_.encrypted && !AdmitSealedFrame(ctx_)) return socket_.CloseSocket(EFAULT);
  return ReadResult::kDone;
}

// On a secure socket everything is encrypted, except a rejection of one of our own calls. A plain
// frame cannot claim to be.
bool FrameReader::EncryptionFits() const {
  if (!secure_ || prefix_.encrypted) return true;
  const RpcHeader& header = ctx_->hdr;
  const uint16_t programId = ProgramOf(header.program_proc());
  if (header.request()) {
    VEKT_LOG(
        "Received an unencrypted request (%d.%d) on secure binding from %s. Closing connection",
        programId, ctx_->procedureId, socket_.PeerText());
    return false;
  }
  // A plain rejection can only answer a call that we made, so the socket must already have a
  // connection.
  if (programId == ReservedProgramId && socket_.conn() != nullptr) return true;
  VEKT_LOG(
      "Received an unencrypted response for %d.%d on secure binding from %s. Closing connection",
      programId, ctx_->procedureId, socket_.PeerText());
  return false;
}

// Another server may have taken over the address of the one that the binding was made for.
bool FrameReader::IsWrongPeer(const RpcConnection& conn) const {
  const RpcBinding& binding = *conn.binding_;
  const uint64_t myId = ctx_->hdr.myid();
  // Zero means that an id is not known, so only two different nonzero ids can clash: 7 against 0
  // passes, 7 against 9 goes on to the next test.
  if (myId == 0 || binding.peerId() == 0 || myId == binding.peerId()) return false;
  if (binding.flags() == 0 || binding.anon_) return false;
  VEKT_LOG(
      "peerid %llx in binding %llx, conn %llx, ip [%s]:%u doesn't match peerid %llx in rpc hdr "
      "from "
      "%s",
      binding.peerId(), &binding, &conn, conn.ip_, binding.port_, myId, socket_.PeerText());
  return true;
}

void FrameReader::PlaceData() {
  if (ctx_->dataLen == 0) {
    ctx_->state = ctx_->hdr.hasrdmapayload() ? RpcCallContext::WaitingForRdmaDataRead
                                             : RpcCallContext::HaveWholeMsg;
  } else if (wholeFrame_) {
    ctx_->state = RpcCallContext::HaveWholeMsg;
    // A view of the buffer's tail, not a copy: in the example, bytes 200 to 499.
    ctx_->data = ctx_->msg.bytes().last(ctx_->dataLen);
  } else {
    // The data has not been read yet; the context is handed to the socket's bulk side, with its
    // state left as it was.
    socket_.bulk().Hold(ctx_);
  }
}

// The frame is skipped, so that the connection stays in step and the peer can read why it failed.
ReadResult FrameReader::RejectFrame() {
  const ReadResult result = socket_.input().Discard(toDiscard_);
  if (result != ReadResult::kDone) return result;
  RpcConnection* conn = socket_.conn();
  // A first frame may fail before its socket has a connection, yet the rejection needs a binding
  // to be sent through.
  if (conn == nullptr) conn = CreateAnon(socket_, /*isONCOrKafka=*/false);
  if (conn == nullptr) return socket_.CloseSocket(EMULTIHOP);

  RpcCallContext* ctx = FinishFrame();
  ctx->Attach(*conn);
  // The answer reuses the context, so the fields of the refused header are wiped before a new
  // epoch is set.
  ctx->hdr.Clear();
  ctx->hdr.set_epoch(socket_.server().bindings().NextEpoch());
  // Sent in the clear, which is the one kind of plain frame that EncryptionFits accepts on a
  // secure socket.
  conn->binding_->RejectCall(ctx, rejectReason_, /*encryptMsg=*/false);
  return result;
}

// Resets only the stage and the context. ReadMessage still uses prefix_ afterwards; the next frame
// overwrites it.
RpcCallContext* FrameReader::FinishFrame() {
  stage_ = Stage::kPrefix;
  return std::exchange(ctx_, nullptr);
}

}  // namespace vekt::fs
