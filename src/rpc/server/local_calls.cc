/*
 * Carries a call and its reply between two work areas of the same process by way of an
 * RpcCallContext. LocalRequest flattens the request into the context, parks the caller's work area
 * in `localWA` and dispatches. LocalReply takes that work area back, delivers the answer and
 * completes both ends, unless bulk data remains: then the context turns round, with the reply
 * parked in `localWA` for the reader.
 */
#include "rpc/server/local_calls.h"

#include <cerrno>
#include <utility>
#include <vector>

#include "rpc/binding/binding.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/binding/completion.h"
#include "rpc/frame/frame_layout.h"
#include "rpc/frame/frame_prefix.h"
#include "rpc/rpc_log.h"
#include "rpc/server/call_context.h"
#include "rpc/server/frame_dispatch.h"
#include "rpc/server/server.h"

namespace vekt::fs {
namespace {

// What both ends of a call get when its reply cannot be handed over.
constexpr int kReplyNotSerialized = -1;
constexpr int kReplyNotParsed = -2;

// Serializes only the message; the bulk buffers are just measured, and `dataLen` records how much
// there is to read from them.
bool FlattenMessage(const RpcWorkArea& call, RpcCallContext* ctx) {
  const FrameBody body(call.requestMsg, std::nullopt, {});
  const uint64_t dataLen = ComputeLenFromVecs(IovecSpan(call.iov, call.iovlen));
  if (body.messageLen() >= MaxMsgLenExtended || dataLen > MaxMsgPayloadLen) {
    VEKT_LOG("localrpc: msglen %d too large", body.messageLen());
    return false;
  }
  // The space must be in the context before SerializeMessage runs, since that writes through
  // `decryptedMsg`.
  ctx->SetMessage(ctx->msg.Reset(body.messageLen()));
  ctx->dataLen = static_cast<uint32_t>(dataLen);
  if (body.SerializeMessage(ctx->decryptedMsg)) return true;
  VEKT_LOG("localrpc: body serialize failed");
  return false;
}

// Without a message object, all the buffers together are the message.
bool FlattenBuffers(const RpcWorkArea& call, RpcCallContext* ctx) {
  const std::span<const iovec> buffers = IovecSpan(call.iov, call.iovlen);
  const uint64_t length = ComputeLenFromVecs(buffers);
  if (length > MaxMsgLenExtended) {
    VEKT_LOG("localrpc: iov data len %d too large", length);
    return false;
  }
  ctx->SetMessage(ctx->msg.Reset(length));
  const iovec message = {ctx->decryptedMsg, length};
  IovecCursor({&message, 1}, length).FillFrom(buffers);
  return true;
}

// Gives the caller the answer in one of two ways: parsed into `replyMsg`, or as raw bytes to
// `envCB`, which must not keep the pointer because `bytes` dies on return. With neither, the
// answer is dropped and the result is still 0.
int DeliverMessage(const FrameBody& body, const RpcWorkArea& call) {
  std::vector<uint8_t> bytes(body.messageLen());
  if (!body.SerializeMessage(bytes.data())) {
    VEKT_LOG("******* local serialize failed");
    return kReplyNotSerialized;
  }
  const auto length = static_cast<int>(bytes.size());
  if (call.replyMsg == nullptr) {
    if (call.envCB != nullptr) call.envCB(length, bytes.data(), call.envCBArg);
  } else if (!call.ParseReply(bytes.data(), length)) {
    VEKT_LOG("local reply: parse from IOV failed");
    return kReplyNotParsed;
  }
  return 0;
}

}  // namespace

void LocalRequest(RpcWorkArea* call) {
  RpcBinding& binding = *call->callBinding;
  RpcCallContext* ctx = binding.instance().contexts().Alloc();
  ctx->program = binding.server().LookupProgram(call->programId);
  const auto flatten = call->requestMsg != nullptr ? FlattenMessage : FlattenBuffers;
  if (ctx->program == nullptr || !flatten(*call, ctx)) {
    ctx->Free();
    return CallAllCBs(call, ENOSYS);
  }
  VEKT_RPC_LOG(binding.server(), 4, ">LRpc %s %d.%d len:%d dlen:%d", binding.GetPeerSockAddr(),
               call->programId, call->procedureId, ctx->decryptedMsgLen, ctx->dataLen);
  ctx->procedureId = call->procedureId;
  ctx->hdr.set_request(true);
  ctx->hdr.set_program_proc(ProgramProc(call->programId, call->procedureId));
  ctx->state = ctx->dataLen != 0 ? RpcCallContext::WaitingForDataRead : RpcCallContext::HaveRequest;
  ctx->localWA = call;
  ctx->Attach(*binding.Peer(0));
  Count(binding.instance().stats().localCallsRecd);
  // Comes last, since the program owns the context from here on.
  DispatchNewCall(ctx);
}

void LocalReply(RpcWorkArea* reply) {
  RpcCallContext* ctx = reply->context;
  RpcWorkArea* call = std::exchange(ctx->localWA, nullptr);
  const RpcBinding& binding = *reply->callBinding;
  VEKT_RPC_LOG(binding.server(), 4, ">Lreply %s %d.%d", binding.GetPeerSockAddr(), call->programId,
               call->procedureId);
  const FrameBody body(reply->answerMsg, reply->serializedMsg,
                       IovecSpan(reply->iov, reply->iovlen));
  const uint64_t dataLen = ComputeLenFromVecs(body.data());
  // A reply under the reserved id skips delivery and fails both ends with ENOSYS. An error from
  // delivery wins over E2BIG.
  int err = reply->programId == ReservedProgramId ? ENOSYS : DeliverMessage(body, *call);
  if (err == 0 && dataLen > MaxMsgPayloadLen) err = E2BIG;
  // Nothing is left to read, so both ends finish now with the same result.
  if (err != 0 || dataLen == 0) {
    CallAllCBs(call, err);
    return CallAllCBs(reply, err);
  }

  // The request's context becomes the reply's, and holds the reply until its data is taken.
  ctx->hdr.set_request(false);
  ctx->state = RpcCallContext::WaitingForDataRead;
  // With 4096 bytes of data, the caller completes with 0 and a `moreToRead` of 4096, while the
  // reply stays open.
  ctx->dataLen = call->moreToRead = static_cast<uint32_t>(dataLen);
  ctx->localWA = reply;
  // The context changes hands: the caller reads the data through it, and the reply must no longer
  // refer to it.
  call->context = std::exchange(reply->context, nullptr);
  CallAllCBs(call, 0);
}

}  // namespace vekt::fs
