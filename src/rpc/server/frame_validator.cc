/*
 * Checks the two parts of an incoming frame, header first, and fills the call context from them.
 * Encrypted frames go to OpenHeader and OpenMessage; clear parts are compared with the XOR bytes
 * that the prefix carries. ValidateRequest reads the flags that ValidateRpcHeader put in
 * `ctx->hdr`, so it must run second.
 */
#include "rpc/server/frame_validator.h"

#include "rpc/frame/header_codec.h"
#include "rpc/rpc_log.h"
#include "rpc/secure/frame_opener.h"
#include "rpc/server/call_context.h"
#include "rpc/server/server.h"

namespace vekt::fs {
namespace {

bool IsComplete(const RpcHeader& header) {
  return header.version() == kRpcVersion && header.has_epoch() && header.has_request() &&
         header.has_sequence() && header.has_callid() && header.has_program_proc();
}

HeaderVerdict ParseClearHeader(const RpcServer& server, const FramePrefix& prefix,
                               std::span<const uint8_t> bytes, RpcHeader* header) {
  if (ComputeXor(bytes) != prefix.hdrXor) {
    VEKT_RPC_LOG(server, 2, "hdr xor failed");
    return HeaderVerdict::kBad;
  }
  // A header of the shape that plain frames have is read without the general parser.
  if (ParsePlainHeader(bytes, header)) return HeaderVerdict::kValid;
  // ParseFromArray clears the header before filling it, so nothing stays of a quick read that gave
  // up halfway.
  if (!header->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    VEKT_RPC_LOG(server, 2, "hdr parse failed");
    return HeaderVerdict::kBad;
  }
  return HeaderVerdict::kValid;
}

}  // namespace

HeaderVerdict ValidateRpcHeader(RpcSocket& socket, const FramePrefix& prefix,
                                std::span<const uint8_t> ticket, std::span<const uint8_t> header,
                                RpcCallContext* ctx) {
  const HeaderVerdict verdict = prefix.encrypted
                                    ? OpenHeader(socket, ticket, header, ctx)
                                    : ParseClearHeader(socket.server(), prefix, header, &ctx->hdr);
  // Opened and clear headers meet the same test: one that parsed without, say, a call id turns
  // from kValid to kBad. Other verdicts pass through, so the authentication failures keep their
  // own meaning.
  if (verdict != HeaderVerdict::kValid || IsComplete(ctx->hdr)) return verdict;
  VEKT_RPC_LOG(socket.server(), 2, "Rpc header is incorrect");
  return HeaderVerdict::kBad;
}

bool ValidateRequest(RpcSocket& socket, const FramePrefix& prefix, std::span<uint8_t> message,
                     RpcCallContext* ctx) {
  // An encrypted frame can still carry its message in the clear, as its header's flag says; that
  // message gets the XOR check.
  if (prefix.encrypted && !(ctx->hdr.flags() & kHeaderFlagClearMessage)) {
    return OpenMessage(socket, message, ctx);
  }
  if (const uint8_t found = ComputeXor(message); found != prefix.msgXor) {
    VEKT_RPC_LOG(socket.server(), 2, "proto xor failed, msgLen %u expected %u found %u ",
                 message.size(), prefix.msgXor, found);
    return false;
  }
  ctx->SetMessage(message);
  return true;
}

}  // namespace vekt::fs
