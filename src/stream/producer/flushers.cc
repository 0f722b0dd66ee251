/*
 * Decides when partition send buffers get flushed without their producer asking, either because
 * too many bytes are pending or because a buffer has sat idle. Buffers eligible for a flush hang
 * in lists bucketed by pending size, and `flushPendingSize_` is the sum over those listed;
 * `bucketsMtx_` guards both. One background thread sleeps under `flusherMtx_`, scans for idle
 * buffers once per period and checks the total after each wake-up. Flushes run with neither mutex
 * held, on a reference taken while the buffer was still listed.
 */
#include "stream/producer/flushers.h"

#include <chrono>
#include <cmath>
#include <vector>

#include "base/clock.h"
#include "stream/producer/send_buffer.h"
#include "trace/trace.h"

namespace vekt::fs {

// The period is half the buffering limit, since an idle buffer is flushed only on the second scan
// that meets it: 3000 gives 1500 ms. Zero or a negative limit gives 1 ms.
ProducerFlushers::ProducerFlushers(BufferPool* pool, int64_t bufferMaxMillis)
    : pool_(pool), waitMillis_(std::max<int64_t>(std::max<int64_t>(bufferMaxMillis, 0) / 2, 1)) {}

ProducerFlushers::~ProducerFlushers() { Stop(); }

// A second call, or one after Stop, starts nothing and returns 0.
int ProducerFlushers::Start() {
  std::lock_guard lock(flusherMtx_);
  if (stopping_ || thread_.joinable()) return 0;
  return thread_.Start("StreamsFlusher", [this] { TimeBasedFlusher(); });
}

void ProducerFlushers::Stop() {
  {
    std::lock_guard lock(flusherMtx_);
    stopping_ = true;
    flusherCv_.notify_all();
  }
  // Joined after the lock is released: the thread needs `flusherMtx_` to see `stopping_` and
  // return.
  thread_.Join();
}

// Below 8192 the buckets double in width: up to 1023 is 0, 1024 is 1, 2048 is 2, 4096 is 3. From
// there each spans 8192 bytes, so 8192 is 4 and 16384 is 5, and the last takes all the rest.
int ProducerFlushers::BucketOf(int p) {
  if (p <= 0) return 0;
  if (p < 8192) {
    const int q = p / 1024;
    return q == 0 ? 0 : static_cast<int>(std::log2(static_cast<double>(q))) + 1;
  }
  return std::min(p / 8192 + 3, kNumBuckets - 1);
}

int ProducerFlushers::flushPendingSize() {
  std::lock_guard lock(bucketsMtx_);
  return flushPendingSize_;
}

// With `bucketsMtx_` held.
bool ProducerFlushers::NeedsForceFlush() const {
  return flushPendingSize_ >= static_cast<int>(pool_->ForceFlushThreshSz());
}

// For a listed buffer only, with `bucketsMtx_` held. The total is left alone, so callers adjust
// `flushPendingSize_` themselves.
void ProducerFlushers::Remove(PartitionSendBuffer* sbuf) {
  if (sbuf->sizeBucketPrev_ != nullptr) {
    sbuf->sizeBucketPrev_->sizeBucketNext_ = sbuf->sizeBucketNext_;
  } else {
    sizeBuckets_[static_cast<size_t>(sbuf->inBucketsIndex_)] = sbuf->sizeBucketNext_;
  }
  if (sbuf->sizeBucketNext_ != nullptr)
    sbuf->sizeBucketNext_->sizeBucketPrev_ = sbuf->sizeBucketPrev_;
  sbuf->sizeBucketPrev_ = sbuf->sizeBucketNext_ = nullptr;
  sbuf->inBucketsIndex_ = -1;
}

void ProducerFlushers::AddSizeAndAdjustBucketLocked(PartitionSendBuffer* sbuf, int sizeDelta) {
  // The old size must come off before the update changes it; the new one is added at the end only
  // if the buffer is still listed.
  if (sbuf->inBucketsIndex_ >= 0) flushPendingSize_ -= sbuf->flushPendingSize();
  sbuf->UpdateflushPendingSize(sizeDelta);
  if (sbuf->IsElligibleForFlush()) {
    const int bucket = BucketOf(sbuf->flushPendingSize());
    if (bucket != sbuf->inBucketsIndex_) {
      if (sbuf->inBucketsIndex_ >= 0) Remove(sbuf);
      PartitionSendBuffer*& head = sizeBuckets_[static_cast<size_t>(bucket)];
      sbuf->sizeBucketNext_ = head;
      if (head != nullptr) head->sizeBucketPrev_ = sbuf;
      sbuf->sizeBucketPrev_ = nullptr;
      head = sbuf;
      sbuf->inBucketsIndex_ = bucket;
    }
  } else if (sbuf->inBucketsIndex_ >= 0) {
    Remove(sbuf);
  }
  if (sbuf->inBucketsIndex_ >= 0) flushPendingSize_ += sbuf->flushPendingSize();
}

bool ProducerFlushers::AddSizeAndAdjustBucket(PartitionSendBuffer* sbuf, int sizeDelta) {
  std::lock_guard lock(bucketsMtx_);
  AddSizeAndAdjustBucketLocked(sbuf, sizeDelta);
  return NeedsForceFlush();
}

void ProducerFlushers::LeaveBuckets(PartitionSendBuffer* sbuf) {
  std::lock_guard lock(bucketsMtx_);
  if (sbuf->inBucketsIndex_ < 0) return;
  flushPendingSize_ -= sbuf->flushPendingSize();
  Remove(sbuf);
}

// The buckets hold no reference of their own, so a listed buffer may already have dropped to zero.
// Such a count is never raised again.
bool ProducerFlushers::TryRef(PartitionSendBuffer* sbuf) {
  int32_t count = sbuf->refCount_.load(std::memory_order_acquire);
  while (count > 0) {
    if (sbuf->refCount_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) {
      return true;
    }
  }
  return false;
}

void ProducerFlushers::CheckAndForceFlush(JNIEnv_* env) {
  VEKT_TRACE(StreamsClient, Debug, "CheckAndForceFlush: begin");
  uint32_t total = 0;
  // Without this list, a buffer that yields nothing would be picked again and again while the
  // total stays high.
  std::vector<PartitionSendBuffer*> skipped;  // whose flush queued nothing in this pass
  const auto isSkipped = [&](PartitionSendBuffer* b) {
    return std::find(skipped.begin(), skipped.end(), b) != skipped.end();
  };
  std::unique_lock lock(bucketsMtx_);
  while (NeedsForceFlush()) {
    PartitionSendBuffer* sbuf = nullptr;
    for (int i = kNumBuckets - 1; i >= 0 && sbuf == nullptr; --i) {
      for (PartitionSendBuffer* b = sizeBuckets_[static_cast<size_t>(i)]; b != nullptr;
           b = b->sizeBucketNext_) {
        if (!isSkipped(b) && TryRef(b)) {
          sbuf = b;
          break;
        }
      }
    }
    if (sbuf == nullptr) break;
    // While the flush runs unlocked, the buffer counts as one step smaller, so concurrent passes
    // see a lower total and tend towards others. The same step is added back afterwards.
    AddSizeAndAdjustBucketLocked(sbuf, -kForceFlushStep);
    lock.unlock();
    const int flushed = sbuf->FlushNonBlocking(env);
    total += static_cast<uint32_t>(flushed);
    lock.lock();
    AddSizeAndAdjustBucketLocked(sbuf, kForceFlushStep);
    if (flushed == 0) skipped.push_back(sbuf);
    lock.unlock();
    // The last reference closes the buffer here; it has left the buckets by then.
    sbuf->DecRefCount(env);
    lock.lock();
  }
  lock.unlock();
  VEKT_TRACE(StreamsClient, Debug, "CheckAndForceFlush: done, flushed %lu bytes",
             static_cast<unsigned long>(total));
}

void ProducerFlushers::FlushIdleBuffers(JNIEnv_* env) {
  std::vector<PartitionSendBuffer*> idle;
  {
    std::lock_guard lock(bucketsMtx_);
    for (PartitionSendBuffer* head : sizeBuckets_) {
      for (PartitionSendBuffer* b = head; b != nullptr; b = b->sizeBucketNext_) {
        // The first scan only marks; a later one that finds the mark still set takes the buffer.
        if (!b->markedForIdleFlush_.load(std::memory_order_relaxed)) {
          b->markedForIdleFlush_.store(true, std::memory_order_relaxed);
        } else if (TryRef(b)) {
          b->markedForIdleFlush_.store(false, std::memory_order_relaxed);
          idle.push_back(b);
        }
      }
    }
  }
  VEKT_TRACE(StreamsClient, Debug, "TimeBasedFlusher: got %lu send buffers to flush",
             static_cast<unsigned long>(idle.size()));
  for (PartitionSendBuffer* b : idle) {
    b->FlushNonBlocking(env);
    b->DecRefCount(env);
  }
  VEKT_TRACE(StreamsClient, Debug, "TimeBasedFlusher: done flushing %lu buffers",
             static_cast<unsigned long>(idle.size()));
}

void ProducerFlushers::PokeIdleThreadForForceFlush() {
  std::lock_guard lock(flusherMtx_);
  // The flag outlasts the notification, so a poke that comes while the thread is busy still cuts
  // its next wait short.
  poked_ = true;
  flusherCv_.notify_all();
}

void ProducerFlushers::ActivateTimeBasedFlusher() {
  std::lock_guard lock(flusherMtx_);
  activated_ = true;
  // If the thread is not idle, it will test `activated_` itself before sleeping.
  if (idle_) flusherCv_.notify_all();
}

void ProducerFlushers::DeActivateTimeBasedFlusher() {
  std::lock_guard lock(flusherMtx_);
  activated_ = false;
}

void ProducerFlushers::TimeBasedFlusher() {
  JNIEnv_* env = nullptr;
  const auto wait = std::chrono::milliseconds(waitMillis_);
  uint64_t lastScan = MonotonicMillis();
  for (;;) {
    if (MonotonicMillis() - lastScan > static_cast<uint64_t>(waitMillis_)) {
      FlushIdleBuffers(env);
      lastScan = MonotonicMillis();
    }
    {
      std::unique_lock lock(flusherMtx_);
      idle_ = true;
      flusherCv_.wait(lock, [&] { return activated_ || stopping_; });
      idle_ = false;
      // After a long inactive spell this deadline has already passed, so the thread goes straight
      // on to a scan.
      const uint64_t deadline = lastScan + static_cast<uint64_t>(wait.count());
      while (!stopping_ && !poked_ && MonotonicMillis() < deadline) {
        WaitFor(flusherCv_, lock, std::chrono::milliseconds(deadline - MonotonicMillis()),
                [&] { return stopping_ || poked_; });
      }
      poked_ = false;
      if (stopping_) return;
    }
    CheckAndForceFlush(env);
  }
}

}  // namespace vekt::fs
