/*
 * Queues a feed's buffers as they register and lets the front one flush. Unregistering takes a
 * buffer out wherever it stands and wakes the waiters, which then look for their own place again.
 */
#include "table/putbuf/feed_controller.h"

#include <algorithm>

#include "table/putbuf/put_buffer.h"

namespace vekt::fs {

void RunnelPutBufferController::RegisterWithController(DbClntPutBuffer* pbuf) {
  std::lock_guard lock(mtx_);
  createdBuffers_.push_back(pbuf);
}

void RunnelPutBufferController::UnregisterWithController(DbClntPutBuffer* pbuf) {
  {
    std::lock_guard lock(mtx_);
    std::erase(createdBuffers_, pbuf);
  }
  // All are woken, since notify_one could pick a waiter that is still not in front.
  cond_.notify_all();
}

bool RunnelPutBufferController::GetFlushPermission(DbClntPutBuffer* pbuf) {
  if (!pbuf->hasRegularPuts()) return true;
  std::lock_guard lock(mtx_);
  return !createdBuffers_.empty() && createdBuffers_.front() == pbuf;
}

void RunnelPutBufferController::GetFlushPermissionBlock(DbClntPutBuffer* pbuf) {
  std::unique_lock lock(mtx_);
  cond_.wait(lock, [&] {
    const auto at = std::ranges::find(createdBuffers_, pbuf);
    return at == createdBuffers_.begin() || at == createdBuffers_.end();
  });
}

// Nothing to give back: permission is just the place at the front, which passes on in
// UnregisterWithController.
void RunnelPutBufferController::ReturnFlushPermission(DbClntPutBuffer* /*pbuf*/) {}

bool RunnelPutBufferController::Empty() const {
  std::lock_guard lock(mtx_);
  return createdBuffers_.empty();
}

}  // namespace vekt::fs
