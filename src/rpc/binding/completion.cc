/*
 * Brings a work area to its binding's RPC thread and, at the end, its callback back to the queue
 * that started it. CallAllCBs posts the callback last, since the caller may reuse the work area
 * from then on.
 */
#include "rpc/binding/completion.h"

#include <utility>

#include "dispatch/dispatch.h"
#include "rpc/binding/binding.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/binding/offload.h"
#include "rpc/server/call_context.h"
#include "rpc/server/server.h"

namespace vekt::fs {
namespace {

bool IsServed(uint32_t qid) {
  if (qid < CpuQ_DBFlush1 || qid > CpuQ_DBFlushMax) return qid != 0;
  // Only a file server dispatches the flushers' queues; in a client they merely name the threads.
  const RpcServer* first = RpcServer::Find(0, 0);
  return first != nullptr && first->fsrv();
}

}  // namespace

void RunOnRpcThread(RpcWorkArea* wa, CallbackFunc* step) {
  const RpcBindingInstance& instance = wa->callBinding->instance();
  if (instance.OnRpcThread()) return step(wa, 0);
  instance.Post(step, wa, 0, &wa->globalWA);
}

void CallAllCBs(RpcWorkArea* wa, int err) {
  VEKT_CHECK(wa->state_ != RpcWorkArea::Invalid && !wa->queueLink.linked());
  RpcBindingInstance& instance = wa->callBinding->instance();
  const bool isRequest = wa->kind == RpcWorkArea::Kind::kRequest;
  instance.timer().ForgetWA(wa);
  if (isRequest) wa->callBinding->calls_.Remove(wa);
  // A successful call marked for offloading goes to OffloadDeserialize first. The flag is cleared,
  // so the next CallAllCBs for it runs through to the callback.
  if (std::exchange(wa->offload_, false) && err == 0) return OffloadDeserialize(wa);

  // After an error the caller has no bulk data to read, so the context is freed at once.
  if (err != 0) wa->moreToRead = 0;
  if (wa->context != nullptr && wa->moreToRead == 0) std::exchange(wa->context, nullptr)->Free();
  wa->frame.Clear();
  wa->serializedSpace_ = std::vector<uint8_t>();
  // From here on, a second end of the same operation trips the check at the top.
  wa->state_ = RpcWorkArea::Invalid;

  CallbackFunc* done = std::exchange(wa->doneCB_, nullptr);
  if (!IsServed(wa->srcCpuQid_)) return instance.Post(done, wa->cbarg_, err, &wa->globalWA);
  GlobalDispatch::ExecuteAt(instance.iid(), wa->iid_, wa->srcCpuQid_, done, wa->cbarg_, err, 0,
                            &wa->globalWA);
}

}  // namespace vekt::fs
