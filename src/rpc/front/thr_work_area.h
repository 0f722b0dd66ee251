#pragma once

#include "base/callback.h"
#include "base/sync_wrapper.h"
#include "dispatch/dispatch_wa.h"
#include "rpc/binding/work_area.h"

namespace vekt::fs {

// What every operation of the front has. It lies on the stack of a caller who waits; otherwise it
// comes from RecycledStorage and its completion ends it. The steps run on the binding's server
// thread, so the RPC layer calls back there too, whatever queue the caller may serve.
struct RpcThrWorkArea {
  explicit RpcThrWorkArea(RpcBinding* target) : binding(target) {}

  // The step's argument is this work area.
  void ScheduleOnServerThread(CallbackFunc* step);

  // Returns the error that the operation passes to Wakeup.
  [[nodiscard]] int ScheduleOnServerThreadAndWait(CallbackFunc* step);

  // The waiting caller may destroy the work area at once.
  static void Wakeup(void* arg, int err) { static_cast<RpcThrWorkArea*>(arg)->sync.Signal(err); }

  RpcBinding* const binding;
  RpcWorkArea rpcWA;
  GlobalDispatchWA globalWA;
  SyncWrapper sync;
};

// The operation behind the argument of a step.
template <typename Operation>
Operation& OperationOf(void* arg) {
  return *static_cast<Operation*>(static_cast<RpcThrWorkArea*>(arg));
}

}  // namespace vekt::fs
