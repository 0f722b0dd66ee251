#include "rpc/binding/data_in_hand.h"

#include <cerrno>

#include "rpc/binding/binding.h"
#include "rpc/frame/iovec_cursor.h"
#include "rpc/rpc_log.h"
#include "rpc/server/call_context.h"
#include "rpc/server/server.h"

namespace vekt::fs {
namespace {

// Copies data that is already in memory: in the context, or in an in-process sender's buffers.
void CopyData(const RpcCallContext& ctx, std::span<const iovec> buffers) {
  IovecCursor to(buffers, ctx.dataLen);
  if (ctx.localWA == nullptr) {
    to.Fill(ctx.data);
  } else {
    to.FillFrom(IovecSpan(ctx.localWA->iov, ctx.localWA->iovlen));
  }
}

}  // namespace

std::optional<int> ReadDataInHand(RpcBinding& binding, RpcCallContext* ctx,
                                  std::span<const iovec> buffers) {
  // An in-process sender's buffers are those of a call made in the binding's life that the
  // context records; a later life may have lent them to another call since.
  if (binding.IsInProcess() && ctx->bindingEpoch != binding.epoch()) {
    VEKT_RPC_LOG(binding.server(), 1,
                 "Epoch mistmach: Dropping reply (binding reused as local), seqno %lld binding "
                 "epoch %u epoch %u ",
                 ctx->hdr.sequence(), ctx->bindingEpoch, binding.epoch());
    return ESTALE;
  }
  if (ctx->state == RpcCallContext::CallFailed) {
    VEKT_RPC_LOG(binding.server(), 2, "ctx %p, state CallFailed, sock %d", ctx, ctx->sock);
    return ENOTCONN;
  }
  if (ComputeLenFromVecs(buffers) < ctx->dataLen) return EPROTO;
  if (ctx->dataSocket != nullptr) return std::nullopt;
  if (ctx->state == RpcCallContext::HaveRequest && ctx->dataLen != 0) return EINVAL;
  CopyData(*ctx, buffers);
  return 0;
}

std::optional<int> TakeReplyDataInHand(RpcBinding& binding, RpcCallContext* ctx,
                                       std::span<const iovec> buffers) {
  if (binding.isRdmaOnc_ || ctx->hdr.request()) return std::nullopt;
  ctx->Touch();
  const std::optional<int> err = ReadDataInHand(binding, ctx, buffers);
  if (err.has_value()) ctx->Free();
  return err;
}

}  // namespace vekt::fs
