/*
 * Keeps an admin alive until its queued replication operations have ended. Queueing raises a count
 * and each end lowers it; a destroy request either finds it at 0 or leaves the completion to the
 * last end. A flag set under the lock lets just one of them queue that completion, which frees the
 * object.
 */
#include "api/table/runtime/admin.h"

#include <utility>

#include "api/table/runtime/connection.h"
#include "trace/trace.h"

namespace vekt::db {

VektDBAdminHandle::VektDBAdminHandle(VektDBConnectionHandle* conn)
    : VektDBHandle(ADMIN), vekClient(conn->vekClient()), vdbConn(conn) {}

bool VektDBAdminHandle::enqueueRepl(VektDBHandle* op) {
  // Held across the enqueue, so a worker that finishes the operation at once waits in
  // replicationDone for the increment; otherwise the unsigned count would wrap below 0.
  const std::lock_guard lock(adminHandleMtx_);
  if (!fs::VektThreadPool::EnqueueHandle(op, /*failIfQueueFull=*/true)) return false;
  ++numOutStandingAsyncRequests_;
  return true;
}

void VektDBAdminHandle::replicationDone() {
  bool complete = false;
  {
    const std::lock_guard lock(adminHandleMtx_);
    complete = --numOutStandingAsyncRequests_ == 0 && destroyRequested_ && !completionQueued_;
    if (complete) completionQueued_ = true;
  }
  // Called unlocked, since it may run doWork right here, which takes the same lock and deletes the
  // admin.
  if (complete) QueueCompletion();
}

void VektDBAdminHandle::Destroy(hb_admin_disconnection_cb cb, void* userContext) {
  bool complete = false;
  {
    const std::lock_guard lock(adminHandleMtx_);
    if (destroyRequested_) {
      VEKT_TRACE(LibHdfsApi, Warn,
                 "An asynchronous disconnect operation is already in progress. The results of "
                 "this destroy operation will be non-deterministic");
    }
    destroyRequested_ = true;
    disconnectCb_ = cb;
    userContext_ = userContext;
    complete = numOutStandingAsyncRequests_ == 0 && !completionQueued_;
    if (complete) completionQueued_ = true;
  }
  if (complete) QueueCompletion();
}

void VektDBAdminHandle::QueueCompletion() {
  // Waits for room rather than fail: the pool's own workers never wait. Only pools that never
  // started refuse; the admin then completes here rather than never.
  if (!fs::VektThreadPool::EnqueueHandle(this, /*failIfQueueFull=*/false)) doWork();
}

void VektDBAdminHandle::doWork() {
  vdbConn->removeAdminHandle();
  FlushThreadTrace();
  hb_admin_disconnection_cb cb = nullptr;
  void* context = nullptr;
  {
    const std::lock_guard lock(adminHandleMtx_);
    cb = std::exchange(disconnectCb_, nullptr);
    context = userContext_;
  }
  // Runs outside the lock and before the delete, while the handle's object still exists.
  if (cb != nullptr) cb(0, cHandle(), context);
  delete this;
}

}  // namespace vekt::db
