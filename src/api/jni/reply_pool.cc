/*
 * Makes reply work areas straight on the heap and keeps each one linked in a mutex-guarded list
 * until it is freed.
 */
#include "api/jni/reply_pool.h"

#include "base/no_destructor.h"

namespace vekt::fs {

JniReplyPool& JniReplyPool::Get() {
  static NoDestructor<JniReplyPool> pool;
  return *pool;
}

JniReplyWA* JniReplyPool::Alloc() {
  auto* wa = new JniReplyWA;
  std::lock_guard lock(availMutex_);
  ++allocCount_;
  active_.PushBack(wa);
  return wa;
}

void JniReplyPool::Free(JniReplyWA* wa) {
  {
    std::lock_guard lock(availMutex_);
    // Unlinked before the delete, because the list's link lives inside the work area.
    active_.Remove(wa);
  }
  delete wa;
}

size_t JniReplyPool::Shrink() { return 0; }

JniReplyPool::Counts JniReplyPool::counts() const {
  std::lock_guard lock(availMutex_);
  return {.activeCount = allocCount_, .availCount = 0, .unitSize = sizeof(JniReplyWA)};
}

}  // namespace vekt::fs
