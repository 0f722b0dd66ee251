// The object behind an admin of the C table API. Table administration runs on the caller's thread
// through its connection; replication operations are queued through it; and its destroy completes
// on a worker thread once none of those operations is left.
//
// Thread-safe; its lock guards the count of queued operations and the destroy's record.
#pragma once

#include <cstdint>
#include <mutex>

#include "api/table/runtime/handle.h"
#include "vekt/table.h"

namespace vekt::fs {
class VekClient;
}

namespace vekt::db {

class VektDBConnectionHandle;

class VektDBAdminHandle final : public VektDBHandle {
 public:
  explicit VektDBAdminHandle(VektDBConnectionHandle* conn);

  // Queues a replication operation on the normal pool and counts it; false, counting nothing,
  // when the queue is full. The operation calls replicationDone as its very last act.
  [[nodiscard]] bool enqueueRepl(VektDBHandle* op);
  // After it the admin may be gone.
  void replicationDone();

  // Takes the admin out of service: once no queued operation is left, a worker thread uncounts
  // it, calls `cb` (if given) and frees it. Never waits. A second call before that replaces the
  // callback.
  void Destroy(hb_admin_disconnection_cb cb, void* userContext);

  // The destroy's completion, on a worker thread.
  void doWork() override;

  fs::VekClient* const vekClient;
  VektDBConnectionHandle* const vdbConn;

 private:
  void QueueCompletion();

  std::mutex adminHandleMtx_;
  uint32_t numOutStandingAsyncRequests_ = 0;
  bool destroyRequested_ = false;
  bool completionQueued_ = false;
  hb_admin_disconnection_cb disconnectCb_ = nullptr;
  void* userContext_ = nullptr;
};

}  // namespace vekt::db
