#include "stream/consumer/consumer_queue.h"

#include <atomic>
#include <mutex>

#include "file/writeback/write_queue.h"

namespace vekt::fs {
namespace {

// As many flushers as the process's queue has by default.
constexpr int kConsumerFlushers = 8;
// Deletions only wait for others' work, so a few suffice.
constexpr int kDeletionFlushers = 2;
constexpr int kHelperFlushers = 16;

// A queue of its own once its flushers started, else the process's for this call: the next call
// tries to start them again.
class LazyQueue {
 public:
  explicit LazyQueue(int flushers) : flushers_(flushers) {}

  WriteQueue& Get() {
    if (!started_.load(std::memory_order_acquire)) {
      const std::lock_guard lock(startMtx_);
      if (!started_.load(std::memory_order_relaxed) && queue_->Init(flushers_) == 0) {
        started_.store(true, std::memory_order_release);
      }
      if (!started_.load(std::memory_order_relaxed)) return g_WriteQueue();
    }
    return *queue_;
  }

 private:
  const int flushers_;
  WriteQueue* const queue_ = new WriteQueue();
  std::atomic<bool> started_ = false;
  std::mutex startMtx_;
};

}  // namespace

WriteQueue& ConsumerWriteQueue() {
  static LazyQueue* const queue = new LazyQueue(kConsumerFlushers);
  return queue->Get();
}

WriteQueue& ConsumerDeletionQueue() {
  static LazyQueue* const queue = new LazyQueue(kDeletionFlushers);
  return queue->Get();
}

WriteQueue& FetchHelperQueue() {
  static LazyQueue* const queue = new LazyQueue(kHelperFlushers);
  return queue->Get();
}

}  // namespace vekt::fs
