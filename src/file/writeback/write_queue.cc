#include "file/writeback/write_queue.h"

#include <algorithm>
#include <utility>

#include "base/no_destructor.h"
#include "base/stats.h"
#include "base/strings.h"
#include "cluster/call/client_stats.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

thread_local const WriteQueue* t_servedQueue = nullptr;

void TraceFailure(int err) {
  if (err != 0) VEKT_TRACE(Client, Err, "WriteBuf null/err. %d", err);
}

}  // namespace

int AsyncReqBuffer::FlushWrite(JNIEnv_** env) {
  if (*env == nullptr) *env = GetJniEnv();
  reqFn_(*env, reqArg_, 0);
  done_ = true;
  done_.notify_all();
  return 0;
}

void AsyncReqBuffer::Free(JNIEnv_* /*env*/) {
  if (--numRefs_ == 0) delete this;
}

WriteQueue::~WriteQueue() {
  {
    const std::lock_guard lock(qMtx_);
    stopping_ = true;
  }
  qCond_.notify_all();
  threads_.clear();
}

int WriteQueue::Init(int numThreads) {
  const std::lock_guard lock(qMtx_);
  if (!threads_.empty()) return 0;
  const int threads = std::clamp(numThreads, 1, kMaxThreads);
  VEKT_TRACE(Client, Debug, "Initializing %d number of writer/flusher threads", threads);
  int err = 0;
  for (int i = 0; i < threads; ++i) {
    Thread thread;
    err = thread.Start(StringPrintf("WrFlusher%d", i), [this] { Flusher(); });
    if (err == 0) threads_.push_back(std::move(thread));
  }
  return threads_.empty() ? err : 0;
}

bool WriteQueue::Enq(WriteBuffer* wb) {
  ++ClientCounters().writequeuesize;
  std::unique_lock lock(qMtx_);
  queue_.PushBack(wb);
  const bool full = (numQueued_ = queue_.size()) > MaxQueued;
  lock.unlock();
  qCond_.notify_one();
  return full;
}

void WriteQueue::Wait() {
  if (!IsFull() || t_servedQueue == this) return;
  std::unique_lock lock(qMtx_);
  qfullCond_.wait(lock, [&] { return !IsFull(); });
}

AsyncReqBuffer* WriteQueue::ScheduleAsyncRequest(CallbackFuncWithEnv* fn, void* arg) {
  auto* request = new AsyncReqBuffer(fn, arg);
  Enq(request);
  return request;
}

WriteBuffer* WriteQueue::Take() {
  std::unique_lock lock(qMtx_);
  qCond_.wait(lock, [&] { return !queue_.empty() || stopping_; });
  WriteBuffer* const wb = queue_.PopFront();
  // A buffer whose send is only started counts on, with no moment in between when a waiting
  // writer could slip past the limit.
  if (wb != nullptr && wb->flushWriteWA.cb != nullptr) ++numStarted_;
  numQueued_ = queue_.size();
  if (!IsFull()) qfullCond_.notify_all();
  return wb;
}

void WriteQueue::Flusher() {
  t_servedQueue = this;
  JNIEnv_* env = nullptr;
  while (WriteBuffer* wb = Take()) {
    --ClientCounters().writequeuesize;
    if (wb->flushWriteWA.cb != nullptr) {
      wb->flushWriteWA.takenBy = this;
      wb->FlushWriteAsync(&env, FlushWriteDone, wb);
    } else {
      TraceFailure(wb->FlushWrite(&env));
      wb->Free(env);
    }
  }
}

void WriteQueue::FlushWriteDone(void* arg, int err) {
  auto* wb = static_cast<WriteBuffer*>(arg);
  WriteQueue* const queue = wb->flushWriteWA.takenBy;
  TraceFailure(err);
  wb->flushWriteWA.cb(wb->flushWriteWA.cbarg, err);
  wb->Free(GetJniEnv());
  --queue->numStarted_;
  queue->Notify();
}

void WriteQueue::Notify() {
  if (IsFull()) return;
  const std::lock_guard lock(qMtx_);
  qfullCond_.notify_all();
}

WriteQueue& g_WriteQueue() {
  static NoDestructor<WriteQueue> queue;
  return *queue;
}

}  // namespace vekt::fs
