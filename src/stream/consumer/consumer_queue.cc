#include "stream/consumer/consumer_queue.h"

#include <atomic>
#include <mutex>

#include "file/writeback/write_queue.h"

namespace vekt::fs {
namespace {

// As many flushers as the process's queue has by default.
constexpr int kConsumerFlushers = 8;

}  // namespace

WriteQueue& ConsumerWriteQueue() {
  static WriteQueue* const queue = new WriteQueue();
  static std::atomic<bool> started = false;
  static std::mutex startMtx;
  if (!started.load(std::memory_order_acquire)) {
    const std::lock_guard lock(startMtx);
    if (!started.load(std::memory_order_relaxed) && queue->Init(kConsumerFlushers) == 0) {
      started.store(true, std::memory_order_release);
    }
    if (!started.load(std::memory_order_relaxed)) return g_WriteQueue();
  }
  return *queue;
}

}  // namespace vekt::fs
