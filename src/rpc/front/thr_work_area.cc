/*
 * Posts an operation's steps to its binding's server thread and, for callers who wait, blocks
 * until Wakeup delivers the error.
 */
#include "rpc/front/thr_work_area.h"

#include "base/check.h"
#include "rpc/binding/binding.h"
#include "rpc/binding/binding_instance.h"

namespace vekt::fs {

void RpcThrWorkArea::ScheduleOnServerThread(CallbackFunc* step) {
  binding->instance().Post(step, this, 0, &globalWA);
}

int RpcThrWorkArea::ScheduleOnServerThreadAndWait(CallbackFunc* step) {
  // Waiting on an RPC thread could block the very thread that has to run the step.
  VEKT_CHECK(!binding->instance().OnRpcThread());
  ScheduleOnServerThread(step);
  return sync.Wait();
}

}  // namespace vekt::fs
