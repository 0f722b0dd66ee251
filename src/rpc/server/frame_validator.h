// The checks that turn the bytes of a frame into a header and a message that can be trusted.
// RPC thread only.
#pragma once

#include <cstdint>
#include <span>

#include "rpc/frame/frame_prefix.h"

namespace vekt::fs {

class RpcCallContext;
class RpcSocket;

enum class HeaderVerdict {
  kValid,
  kBad,          // The socket is closed.
  kAuthnFailed,  // For these two the frame is skipped and the call rejected.
  kAuthnRetry,
};

// Fills `ctx->hdr` from the ticket and the header as they came.
HeaderVerdict ValidateRpcHeader(RpcSocket& socket, const FramePrefix& prefix,
                                std::span<const uint8_t> ticket, std::span<const uint8_t> header,
                                RpcCallContext* ctx);

// Sets the context's message from `message` as it came. False closes the socket.
bool ValidateRequest(RpcSocket& socket, const FramePrefix& prefix, std::span<uint8_t> message,
                     RpcCallContext* ctx);

}  // namespace vekt::fs
