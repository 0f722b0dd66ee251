// The queue of buffers that flusher threads send in the background.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/intrusive_list.h"
#include "base/thread.h"
#include "dispatch/idle_workers.h"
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

// Buffers are flushed side by side. A flusher takes, among the first kPickWindow buffers queued,
// the oldest one of the destination with the fewest sends in flight, so that a run of buffers
// for one destination does not hold every flusher while the others have none; each destination's
// buffers, and those that name none, are taken in the order queued. The buffers of answered
// requests (EnqAnswer) go before all of them. Thread-safe.
class VEKT_EXPORT WriteQueue {
 public:
  static constexpr size_t MaxQueued = 1000;
  static constexpr int kMaxThreads = 128;
  static constexpr size_t kPickWindow = 64;
  // Requests that flushers leave on the wire to one destination, at most (BeginUnanswered).
  static constexpr uint32_t kMostUnanswered = 64;

  WriteQueue() = default;
  // Flushes what is queued and ends the threads.
  ~WriteQueue();

  // Starts the flushers, unless some are running. Fails only if not one can be started.
  [[nodiscard]] int Init(int numThreads);

  // Never refuses. True when more than MaxQueued buffers are now queued: Wait before queueing
  // more, with no lock held. Sends already started do not count here, so a producer on a thread
  // that such sends complete on is not told to wait for them. The wake of a flusher, as
  // EnqAnswer's, waits in the thread's HeldWakes, if it has one.
  bool Enq(WriteBuffer* wb);
  // Also counts a buffer that a flusher has started without waiting for it, until it has ended,
  // and one whose request is on the wire without a flusher, until its answer is taken up.
  bool IsFull() const {
    return numQueued_.load(std::memory_order_relaxed) +
               numStarted_.load(std::memory_order_relaxed) +
               numUnanswered_.load(std::memory_order_relaxed) >
           MaxQueued;
  }
  // Blocks while the queue is full, except on a flusher thread, which might wait for itself.
  void Wait();

  [[nodiscard]] AsyncReqBuffer* ScheduleAsyncRequest(CallbackFuncWithEnv* fn, void* arg);

  // A flusher's buffer is to leave its request to `destination` on the wire and go on once its
  // answer queues it again (EnqAnswer). True while fewer than kMostUnanswered of that
  // destination's are unanswered: it counts in IsFull until EndUnanswered, when a flusher takes
  // its answer up. False: the caller sends it and waits, so that a slow server holds flushers and
  // the queue fills behind them, which holds the producers back.
  [[nodiscard]] bool BeginUnanswered(uint64_t destination);
  void EndUnanswered(uint64_t destination);
  // The buffer whose request was answered, queued again ahead of every buffer not yet sent: a
  // flusher that takes its answer up ends it and frees what it holds. Never refuses, never waits.
  void EnqAnswer(WriteBuffer* wb);

  // Whether the calling thread is one of this queue's flushers.
  [[nodiscard]] bool OnFlusher() const;
  // On a flusher that must wait for flushes which themselves need a flusher to go on: runs one
  // queued buffer, as a flusher would, and says whether there was one. Never waits for one.
  bool RunOneQueued();
  // On such a flusher that may run no more of them on its stack: when buffers are queued and no
  // flusher is idle to take them, as when every one waits so, starts one more flusher (at most
  // kMaxThreads in all), which lives as long as the others.
  void AddFlusherIfNoneIsFree();

 private:
  static void FlushWriteDone(void* arg, int err);
  void Flusher();
  // Ends the send to `finished` (0: none) that the caller's last buffer made, and waits for the
  // next buffer, as `me`; null once the queue is stopping and empty.
  WriteBuffer* Take(IdleWorker& me, uint64_t finished);
  bool EmptyLocked() const { return answers_.empty() && queue_.empty(); }
  WriteBuffer* PickLocked();
  uint32_t SendsToLocked(uint64_t destination) const;
  void StartSendLocked(uint64_t destination);
  void EndSendLocked(uint64_t destination);

  struct Sends {
    uint64_t destination;
    uint32_t inFlight;
  };

  std::mutex qMtx_;  // Guards all below; numQueued_ and numStarted_ may be read without it.
  // Flushers waiting for a buffer. One is woken when the queue stops being empty, and one that
  // leaves buffers behind wakes the next: a buffer queued behind others wakes nobody, as the
  // flushers already awake look again before they sleep. An idle flusher sleeps at once: its
  // watch for work would take a processor from the writers and the sends that it waits for.
  IdleWorkers idle_;
  std::condition_variable qfullCond_;
  IntrusiveList<WriteBuffer, &WriteBuffer::nextbuf_> queue_;
  // Taken before `queue_`, oldest first; counted in numUnanswered_, not numQueued_.
  IntrusiveList<WriteBuffer, &WriteBuffer::nextbuf_> answers_;
  std::atomic<size_t> numQueued_ = 0;   // In `queue_`.
  std::atomic<size_t> numStarted_ = 0;  // Taken by FlushWriteAsync and not yet ended.
  std::atomic<size_t> numUnanswered_ = 0;
  std::vector<Sends> sends_;  // Of the destinations with sends in flight: few, so searched.
  // Of the destinations with requests unanswered (`inFlight` of them): few, so searched.
  std::vector<Sends> unanswered_;
  bool stopping_ = false;
  bool adding_ = false;  // A flusher added is starting, and has not yet looked at the queue.
  std::vector<Thread> threads_;
};

// The process's queue, which is never destroyed.
VEKT_EXPORT WriteQueue& g_WriteQueue();

}  // namespace vekt::fs
