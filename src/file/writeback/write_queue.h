// The queue of buffers that flusher threads send in the background.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/intrusive_list.h"
#include "base/thread.h"
#include "file/writeback/write_buffer.h"
#include "vekt/export.h"

namespace vekt::fs {

// A function that runs once on a flusher thread. The requester calls Free exactly once, before or
// after it has run.
class VEKT_EXPORT AsyncReqBuffer final : public WriteBuffer {
 public:
  AsyncReqBuffer(CallbackFuncWithEnv* fn, void* arg) : reqFn_(fn), reqArg_(arg) {}

  int FlushWrite(JNIEnv_** env) override;
  void Free(JNIEnv_* env) override;
  void WaitOnCompletion() const { done_.wait(false); }

 private:
  ~AsyncReqBuffer() override = default;

  CallbackFuncWithEnv* const reqFn_;
  void* const reqArg_;
  std::atomic<bool> done_ = false;
  std::atomic<int> numRefs_ = 2;  // The requester's and the flusher's.
};

// Buffers are taken in order, but flushed side by side. Thread-safe.
class VEKT_EXPORT WriteQueue {
 public:
  static constexpr size_t MaxQueued = 1000;
  static constexpr int kMaxThreads = 128;

  WriteQueue() = default;
  // Flushes what is queued and ends the threads.
  ~WriteQueue();

  // Starts the flushers, unless some are running. Fails only if not one can be started.
  [[nodiscard]] int Init(int numThreads);

  // Never refuses. True when more than MaxQueued buffers are now queued: Wait before queueing
  // more, with no lock held. Sends already started do not count here, so a producer on a thread
  // that such sends complete on is not told to wait for them.
  bool Enq(WriteBuffer* wb);
  // Also counts a buffer that a flusher has started without waiting for it, until it has ended.
  bool IsFull() const {
    return numQueued_.load(std::memory_order_relaxed) +
               numStarted_.load(std::memory_order_relaxed) >
           MaxQueued;
  }
  // Blocks while the queue is full, except on a flusher thread, which might wait for itself.
  void Wait();

  [[nodiscard]] AsyncReqBuffer* ScheduleAsyncRequest(CallbackFuncWithEnv* fn, void* arg);

 private:
  static void FlushWriteDone(void* arg, int err);
  void Notify();
  void Flusher();
  WriteBuffer* Take();

  std::mutex qMtx_;  // Guards all below; the counts may be read without it.
  std::condition_variable qCond_;
  std::condition_variable qfullCond_;
  IntrusiveList<WriteBuffer, &WriteBuffer::nextbuf_> queue_;
  std::atomic<size_t> numQueued_ = 0;
  std::atomic<size_t> numStarted_ = 0;  // Taken by FlushWriteAsync and not yet ended.
  bool stopping_ = false;
  std::vector<Thread> threads_;
};

// The process's queue, which is never destroyed.
VEKT_EXPORT WriteQueue& g_WriteQueue();

}  // namespace vekt::fs
