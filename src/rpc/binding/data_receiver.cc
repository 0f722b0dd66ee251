/*
 * Reads the bulk data that follows a message into the caller's buffers. GetData records the read
 * in the work area and moves to the RPC thread, where GetDataStart either ends it with what
 * ReadDataInHand reports or hands it to the data socket. FinishDataRead settles who keeps the
 * context before the callbacks run. Reads by RDMA skip this path and go straight to the hooks in
 * g_RdmaHelper.
 */
#include "rpc/binding/data_receiver.h"

#include <cerrno>

#include "dispatch/dispatch.h"
#include "rpc/binding/binding.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/binding/completion.h"
#include "rpc/binding/data_in_hand.h"
#include "rpc/rdma_hooks.h"
#include "rpc/rpc_log.h"
#include "rpc/server/call_context.h"
#include "rpc/server/server.h"

namespace vekt::fs {
namespace {

// The buffers must hold at least dataLen bytes, or the loop runs off the array. With three entries
// of 4096 bytes and 5000 bytes of data, the first stays whole, the second shrinks to 904 and the
// third is not touched.
void TrimBuffers(iovec* iov, size_t dataLen) {
  for (; dataLen > iov->iov_len; ++iov) dataLen -= iov->iov_len;
  iov->iov_len = dataLen;
}

}  // namespace

RpcBinding& DataReceiver::self() { return static_cast<RpcBinding&>(*this); }

int DataReceiver::GetGetdataLen(const RpcCallContext* ctx) {
  return static_cast<int>(ctx->dataLen);
}

void DataReceiver::GetData(RpcCallContext* ctx, int iovlen, iovec* iov, CallbackFunc* done,
                           void* arg, RpcWorkArea* wa) {
  ctx->Touch();
  if (self().isRdmaOnc_) {
    // The call's read list brings the data, by RDMA read from the client's memory.
    OncSendRdmaWA& finished = wa->oSendRdmaWA;
    finished.qid = GlobalDispatch::GetMyQid(&finished.iid);
    finished.doneCB = done;
    finished.cbarg = arg;
    // Without the hook the completion function is still called, so the caller learns of the
    // failure in the same way as of a finished read.
    if (g_RdmaHelper->OncSendRdmaReadFunc == nullptr) {
      return RpcBinding::OncSendRdmaDone(&finished, EOPNOTSUPP);
    }
    return g_RdmaHelper->OncSendRdmaReadFunc(ctx->rdmaWA, iov, iovlen, RpcBinding::OncSendRdmaDone,
                                             &finished);
  }
  // The work area takes only pointers to the context and to the buffer array, so both must outlive
  // the move to the RPC thread.
  wa->Begin(RpcWorkArea::Kind::kDataRead, &self(), done, arg);
  wa->context = ctx;
  wa->iov = iov;
  wa->iovlen = iovlen;
  RunOnRpcThread(wa, [](void* read, int) {
    static_cast<RpcWorkArea*>(read)->callBinding->GetDataStart(static_cast<RpcWorkArea*>(read));
  });
}

void DataReceiver::GetData(RpcCallContext* ctx, int iovlen, iovec* iov, int remoteIovLen,
                           iovec* remoteIov, CallbackFunc* done, void* arg, RpcWorkArea* wa) {
  if (!ctx->hdr.hasrdmapayload() || ctx->dataLen != 0) {
    return GetData(ctx, iovlen, iov, done, arg, wa);
  }
  // These three outcomes run the callback before GetData returns, on the caller's own thread.
  if (iovlen == 0) return done(arg, 0);
  if (iovlen != remoteIovLen) return done(arg, EINVAL);
  if (g_RdmaHelper->RdmaReadFunc == nullptr) return done(arg, EOPNOTSUPP);
  g_RdmaHelper->RdmaReadFunc(ctx->conn, iovlen, iov, remoteIov, done, arg);
}

void DataReceiver::GetDataStart(RpcWorkArea* wa) {
  RpcBinding& binding = self();
  RpcCallContext* ctx = wa->context;
  if (const std::optional<int> err = ReadDataInHand(binding, ctx, IovecSpan(wa->iov, wa->iovlen))) {
    return FinishDataRead(wa, *err);
  }
  // ReadDataInHand compares epochs only for an in-process binding, so a context left from an
  // earlier life of a socket binding is caught here.
  if (ctx->bindingEpoch != binding.epoch() || binding.connectState() != ConnectState::Connected) {
    VEKT_RPC_LOG(binding.server(), 2,
                 "ctx %p, ctx epoch %d, conn epoch %d, connectState %d, failing ESTALE", ctx,
                 ctx->bindingEpoch, binding.epoch(), binding.connectState());
    return FinishDataRead(wa, ESTALE);
  }

  // Must follow ReadDataInHand, whose EPROTO check proves that the buffers are large enough.
  TrimBuffers(wa->iov, ctx->dataLen);
  wa->state_ = RpcWorkArea::InDataRead;
  wa->conn = ctx->conn;
  wa->programId = ProgramOf(ctx->hdr.program_proc());
  wa->procedureId = ctx->procedureId;
  wa->doNotTimeout_ = ctx->hdr.donottimeout();
  wa->timeoutMillis_ = RpcBinding::TimeoutMillis();
  binding.instance().timer().RememberWA(wa);
  ctx->dataSocket->bulk().StartRead(wa);
}

void DataReceiver::FinishDataRead(RpcWorkArea* wa, int err) {
  // Taking the context out of the work area leaves it with the caller, who still has to answer the
  // request. After an error, or for a reply, the work area goes into CallAllCBs still holding it.
  if (err == 0 && wa->context->hdr.request()) wa->context = nullptr;
  CallAllCBs(wa, err);
}

void DataReceiver::ConsumeStaleOrFreeContext(RpcCallContext* ctx) {
  if (self().instance().OnRpcThread()) return ctx->Free();
  constexpr auto free = [](void* arg, int) { static_cast<RpcCallContext*>(arg)->Free(); };
  // The context's own globalWA carries the post, so the caller must not touch the context after
  // this call.
  self().instance().Post(free, ctx, 0, &ctx->globalWA);
}

}  // namespace vekt::fs
