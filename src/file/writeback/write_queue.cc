/*
 * Queues buffers and hands them to flusher threads, which send each one and then call its Free.
 * Enq and EnqAnswer add to two lists under qMtx_; Take and RunOneQueued pick from them through
 * PickLocked, which favours answers and then destinations with few sends under way. sends_ counts
 * those sends, so each StartSendLocked needs its EndSendLocked. Writers held back in Wait go on
 * once a pick or a finished send brings the load under the limit.
 */
#include "file/writeback/write_queue.h"

#include <algorithm>
#include <cassert>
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

// `*env` is kept for the buffers that this thread sends afterwards. done_ is set only after the
// function has returned, so whoever waits on it finds the work complete.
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
    // Woken under the lock, so that no flusher ends before its wake-up is over.
    const std::lock_guard lock(qMtx_);
    // Take goes on picking after this is set and gives up only when both lists are empty, so what
    // is queued is still sent before the join.
    stopping_ = true;
    while (IdleWorker* flusher = idle_.Take()) flusher->Wake();
  }
  // A flusher whose wake this thread holds sleeps until the thread makes it: the join below would
  // wait for ever.
  assert(!HeldWakes::AnyHeld() && "a write queue ended on a thread that holds a flusher's wake");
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
  // One running flusher is enough for success; with none, this is the last start's error.
  return threads_.empty() ? err : 0;
}

bool WriteQueue::Enq(WriteBuffer* wb) {
  ++ClientCounters().writequeuesize;
  wb->destination_ = wb->Destination();
  std::unique_lock lock(qMtx_);
  // A flusher is woken only when nothing was queued before. If more buffers arrive before it runs,
  // Take wakes the next flusher, and so on one after another.
  const bool wasEmpty = EmptyLocked();
  queue_.PushBack(wb);
  const bool full = (numQueued_ = queue_.size()) > MaxQueued;
  IdleWorker* const woken = wasEmpty ? idle_.Take() : nullptr;
  // From here on a flusher may have sent and freed `wb`, so it must not be touched again.
  lock.unlock();
  if (woken != nullptr) HeldWakes::WakeSoon(woken);
  return full;
}

void WriteQueue::EnqAnswer(WriteBuffer* wb) {
  ++ClientCounters().writequeuesize;
  wb->destination_ = 0;  // Its send is made; it takes no turn among a destination's buffers.
  std::unique_lock lock(qMtx_);
  const bool wasEmpty = EmptyLocked();
  answers_.PushBack(wb);
  IdleWorker* const woken = wasEmpty ? idle_.Take() : nullptr;
  lock.unlock();
  if (woken != nullptr) HeldWakes::WakeSoon(woken);
}

// Each true needs one EndUnanswered with the same destination; false has counted nothing.
bool WriteQueue::BeginUnanswered(uint64_t destination) {
  const std::lock_guard lock(qMtx_);
  Sends* found = nullptr;
  for (Sends& sends : unanswered_) {
    if (sends.destination == destination) found = &sends;
  }
  if (found != nullptr && found->inFlight >= kMostUnanswered) return false;
  if (found != nullptr) {
    ++found->inFlight;
  } else {
    unanswered_.push_back({destination, 1});
  }
  ++numUnanswered_;
  return true;
}

void WriteQueue::EndUnanswered(uint64_t destination) {
  const std::lock_guard lock(qMtx_);
  for (Sends& sends : unanswered_) {
    if (sends.destination != destination) continue;
    if (--sends.inFlight == 0) {
      // The last entry fills the gap, as the order of entries means nothing. The loop must stop
      // after this, for `sends` may now refer past the end.
      sends = unanswered_.back();
      unanswered_.pop_back();
    }
    break;
  }
  --numUnanswered_;
  if (!IsFull()) qfullCond_.notify_all();
}

void WriteQueue::Wait() {
  // A flusher of this queue must not wait for room, because the flushers are what make it.
  if (!IsFull() || t_servedQueue == this) return;
  std::unique_lock lock(qMtx_);
  qfullCond_.wait(lock, [&] { return !IsFull(); });
}

AsyncReqBuffer* WriteQueue::ScheduleAsyncRequest(CallbackFuncWithEnv* fn, void* arg) {
  auto* request = new AsyncReqBuffer(fn, arg);
  Enq(request);
  return request;
}

uint32_t WriteQueue::SendsToLocked(uint64_t destination) const {
  for (const Sends& sends : sends_) {
    if (sends.destination == destination) return sends.inFlight;
  }
  return 0;
}

void WriteQueue::StartSendLocked(uint64_t destination) {
  for (Sends& sends : sends_) {
    if (sends.destination == destination) {
      ++sends.inFlight;
      return;
    }
  }
  sends_.push_back({destination, 1});
}

void WriteQueue::EndSendLocked(uint64_t destination) {
  for (Sends& sends : sends_) {
    if (sends.destination != destination) continue;
    if (--sends.inFlight == 0) {
      sends = sends_.back();
      sends_.pop_back();
    }
    return;
  }
}

// Within the first kPickWindow buffers, looks for the oldest whose destination has the fewest
// sends under way. With A, A, B, C queued and two sends to A, one to B and none to C, B replaces A
// as the best and C replaces B; at zero the search ends. A tie keeps the older buffer, so those of
// one destination leave in order.
WriteBuffer* WriteQueue::PickLocked() {
  if (WriteBuffer* answer = answers_.PopFront()) return answer;
  WriteBuffer* best = queue_.front();
  if (best == nullptr || best->destination_ == 0 || sends_.empty()) return queue_.PopFront();
  uint32_t fewest = SendsToLocked(best->destination_);
  uint64_t destination = best->destination_;
  uint32_t sends = fewest;
  size_t looked = 1;
  for (WriteBuffer* wb = queue_.Next(best); fewest > 0 && wb != nullptr && looked < kPickWindow;
       wb = queue_.Next(wb), ++looked) {
    // A buffer that names no destination is passed by none queued after it.
    if (wb->destination_ == 0) break;
    // Buffers of one destination mostly come in runs.
    if (wb->destination_ != destination) {
      destination = wb->destination_;
      sends = SendsToLocked(destination);
    }
    // Only a destination's oldest buffer can be the first with fewer sends than those before it.
    if (sends < fewest) {
      best = wb;
      fewest = sends;
    }
  }
  queue_.Remove(best);
  return best;
}

WriteBuffer* WriteQueue::Take(IdleWorker& me, uint64_t finished) {
  std::unique_lock lock(qMtx_);
  // The finished send is taken off before the pick, which would otherwise still count it against
  // its destination.
  if (finished != 0) EndSendLocked(finished);
  while (EmptyLocked() && !stopping_) idle_.Sleep(me, lock);
  WriteBuffer* const wb = PickLocked();
  if (wb != nullptr && wb->destination_ != 0) StartSendLocked(wb->destination_);
  // A buffer whose send is only started counts on, with no moment in between when a waiting
  // writer could slip past the limit.
  if (wb != nullptr && wb->flushWriteWA.cb != nullptr) ++numStarted_;
  numQueued_ = queue_.size();
  if (!IsFull()) qfullCond_.notify_all();
  IdleWorker* const next = EmptyLocked() ? nullptr : idle_.Take();
  lock.unlock();
  if (next != nullptr) next->Wake();
  return wb;
}

bool WriteQueue::OnFlusher() const { return t_servedQueue == this; }

// Does one turn of a flusher's work on the calling thread, without sleeping for a buffer. True
// means that a buffer was taken; the send of one with a callback may still be under way.
bool WriteQueue::RunOneQueued() {
  std::unique_lock lock(qMtx_);
  if (EmptyLocked()) return false;
  WriteBuffer* const wb = PickLocked();
  if (wb->destination_ != 0) StartSendLocked(wb->destination_);
  if (wb->flushWriteWA.cb != nullptr) ++numStarted_;
  numQueued_ = queue_.size();
  if (!IsFull()) qfullCond_.notify_all();
  lock.unlock();
  --ClientCounters().writequeuesize;
  JNIEnv_* env = GetJniEnv();
  if (wb->flushWriteWA.cb != nullptr) {
    wb->flushWriteWA.takenBy = this;
    wb->FlushWriteAsync(&env, FlushWriteDone, wb);
    return true;
  }
  // Read before Free, after which the buffer may be gone.
  const uint64_t destination = wb->destination_;
  TraceFailure(wb->FlushWrite(&env));
  wb->Free(env);
  if (destination != 0) {
    lock.lock();
    EndSendLocked(destination);
  }
  return true;
}

void WriteQueue::AddFlusherIfNoneIsFree() {
  std::unique_lock lock(qMtx_);
  if (adding_ || stopping_ || EmptyLocked() || threads_.size() >= kMaxThreads) return;
  if (IdleWorker* idle = idle_.Take()) {
    lock.unlock();
    idle->Wake();
    return;
  }
  VEKT_TRACE(Client, Debug, "Every flusher waits for queued buffers: starting flusher %lld",
             threads_.size());
  Thread thread;
  // qMtx_ is held until this function ends, so the new thread can't clear adding_ before it is set
  // below. Until it has cleared it, further calls start no other flusher.
  const bool started = thread.Start(StringPrintf("WrFlusher%zu", threads_.size()), [this] {
    {
      const std::lock_guard starting(qMtx_);
      adding_ = false;
    }
    Flusher();
  }) == 0;
  if (started) {
    adding_ = true;
    threads_.push_back(std::move(thread));
  }
}

void WriteQueue::Flusher() {
  t_servedQueue = this;
  JNIEnv_* env = nullptr;
  uint64_t finished = 0;
  IdleWorker me;
  // A send that was waited for is ended by the next Take, under the same hold of the lock as the
  // pick; one with a callback is ended by FlushWriteDone.
  while (WriteBuffer* wb = Take(me, std::exchange(finished, 0))) {
    --ClientCounters().writequeuesize;
    if (wb->flushWriteWA.cb != nullptr) {
      wb->flushWriteWA.takenBy = this;
      wb->FlushWriteAsync(&env, FlushWriteDone, wb);
    } else {
      finished = wb->destination_;
      TraceFailure(wb->FlushWrite(&env));
      wb->Free(env);
    }
  }
}

void WriteQueue::FlushWriteDone(void* arg, int err) {
  auto* wb = static_cast<WriteBuffer*>(arg);
  WriteQueue* const queue = wb->flushWriteWA.takenBy;
  const uint64_t destination = wb->destination_;
  TraceFailure(err);
  wb->flushWriteWA.cb(wb->flushWriteWA.cbarg, err);
  // The send may finish on another thread than the flusher's, so the env is asked for here and not
  // carried over.
  wb->Free(GetJniEnv());
  // One hold of the lock for both, as every buffer ends here.
  const std::lock_guard lock(queue->qMtx_);
  if (destination != 0) queue->EndSendLocked(destination);
  --queue->numStarted_;
  if (!queue->IsFull()) queue->qfullCond_.notify_all();
}

WriteQueue& g_WriteQueue() {
  static NoDestructor<WriteQueue> queue;
  return *queue;
}

}  // namespace vekt::fs
