// Opens the encrypted frames that arrive, and decides whether their sender may be heard. A frame is
// sealed under the user key of the ticket that it carries, or else under a session key of its
// connection's binding. RPC thread only.
#pragma once

#include <cstdint>
#include <span>

#include "rpc/server/frame_validator.h"

namespace vekt::fs {

// Fills `ctx->hdr`, and `ctx->ticket` if there is one.
HeaderVerdict OpenHeader(RpcSocket& socket, std::span<const uint8_t> ticket,
                         std::span<const uint8_t> header, RpcCallContext* ctx);

// Sets the context's message.
bool OpenMessage(RpcSocket& socket, std::span<const uint8_t> message, RpcCallContext* ctx);

// For an opened frame that has its connection: refuses a replayed request, and one that comes with
// a ticket but not with the session key. Otherwise follows the sender in what it has proved and
// proposed. False closes the socket.
bool AdmitSealedFrame(RpcCallContext* ctx);

}  // namespace vekt::fs
