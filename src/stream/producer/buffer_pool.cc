/*
 * Limits the bytes that records may claim from a pool. While nobody waits, a grant is an atomic
 * addition to the total; a caller that finds no room queues under the mutex, and ReleaseClaim
 * serves waiters oldest first. Record claims are folded into a batch's claim, so one release
 * returns them together. The producer's time-based flusher is switched on when the total leaves 0
 * and off when it returns there.
 */
#include "stream/producer/buffer_pool.h"

#include <algorithm>
#include <cerrno>

#include "trace/trace.h"

namespace vekt::fs {

void BufferPoolClaim::TransferRecordClaimToBatch(BufferPoolClaim* batchClaim) {
  if (myPool_ != nullptr) {
    myPool_->TransferRecordClaimToBatch(this, batchClaim);
  } else if (claimSz_ == 0) {
    Reset();
  }
}

BufferPool::BufferPool() { VEKT_TRACE(StreamsClient, Debug, "BufferPool: initialized"); }

// With `maxSz_` at 1,000,000 the flush threshold is 700,000 and the largest grant 299,000. The
// arithmetic is unsigned, so at least 1000 bytes must remain above the threshold.
void BufferPool::SetMaxPoolSz(uint32_t maxPoolSz) {
  maxSz_ = std::max(maxPoolSz, kMinPoolSz);
  forceFlushThreshSz_ = static_cast<uint32_t>(static_cast<double>(maxSz_) * 0.7);
  maxGrantSz_ = maxSz_ - 1000 - forceFlushThreshSz_;
  VEKT_TRACE(StreamsClient, Debug,
             "SetMaxPoolSz: bufferpool maxSz %lu forceFlushThreshSz %lu maxGrantSz %lu",
             static_cast<unsigned long>(maxSz_), static_cast<unsigned long>(forceFlushThreshSz_),
             static_cast<unsigned long>(maxGrantSz_));
}

void BufferPool::SetProducer(PoolOccupancy* producer) {
  producer_ = producer;
  VEKT_TRACE(StreamsClient, Debug, "SetProducer: %lu",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(producer)));
}

// The capacity test and the addition are one step, so racing grants never pass the pool's size.
bool BufferPool::TryGrant(uint32_t sz, BufferPoolClaim* claim, bool poolLocked) {
  uint32_t prev = poolSz_.load(std::memory_order_relaxed);
  do {
    // The sum is taken in 64 bits so that it cannot wrap past the limit. A failed exchange reloads
    // `prev`, and the test is made again.
    if (static_cast<uint64_t>(prev) + sz > maxSz_) return false;
  } while (!poolSz_.compare_exchange_weak(prev, prev + sz, std::memory_order_acq_rel));
  if (prev == 0 && producer_ != nullptr) {
    // The mutex is not recursive, so a caller that already holds it must say so.
    if (poolLocked) {
      producer_->ActivateTimeBasedFlusher();
    } else {
      std::lock_guard lock(poolMutex_);
      producer_->ActivateTimeBasedFlusher();
    }
  }
  claim->claimSz_ = sz;
  claim->myPool_ = this;
  return true;
}

int BufferPool::GetClaimForRecord(uint32_t sz, BufferPoolClaim* claim, bool block) {
  // A larger request is cut down, and the claim records the reduced size, so its release returns
  // exactly what was added.
  sz = std::min(sz, maxGrantSz_);
  // The lock-free path is closed while anyone waits, or newcomers would overtake the queue.
  if (claimWaitersOldest_.load(std::memory_order_acquire) == nullptr &&
      TryGrant(sz, claim, false)) {
    return 0;
  }
  std::unique_lock lock(poolMutex_);
  // Tried again under the mutex: a release between the first try and the lock would have found no
  // waiter to wake.
  if (claimWaitersOldest_.load(std::memory_order_relaxed) == nullptr && TryGrant(sz, claim, true)) {
    return 0;
  }
  if (!block) return ENOMEM;
  if (shut_.load(std::memory_order_relaxed)) return EINVAL;
  // The waiter lives on this stack frame, which lasts because the wait ends only after it has been
  // unlinked and given a result.
  ClaimWaiter waiter{sz, claim};
  if (claimWaitersNewest_ == nullptr) {
    claimWaitersOldest_.store(&waiter, std::memory_order_release);
  } else {
    claimWaitersNewest_->cnext = &waiter;
  }
  claimWaitersNewest_ = &waiter;
  ++numWaiters_;
  // The waiter is unlinked before it is signalled, so its result, not the claim's size (which
  // may be 0), ends the wait.
  waiter.cv.wait(lock, [&] { return waiter.result >= 0; });
  return waiter.result;
}

int BufferPool::NumWaiters() {
  std::lock_guard lock(poolMutex_);
  return numWaiters_;
}

void BufferPool::Shutdown() {
  std::lock_guard lock(poolMutex_);
  shut_.store(true, std::memory_order_release);
  while (ClaimWaiter* w = claimWaitersOldest_.load(std::memory_order_relaxed)) {
    claimWaitersOldest_.store(w->cnext, std::memory_order_relaxed);
    --numWaiters_;
    w->result = EINVAL;
    w->cv.notify_one();
  }
  claimWaitersNewest_ = nullptr;
}

void BufferPool::WakeWaiters() {
  while (ClaimWaiter* w = claimWaitersOldest_.load(std::memory_order_relaxed)) {
    // Stops at the first waiter that does not fit, to keep arrival order: with 500 bytes free and
    // waiters for 800 and 100, neither is served.
    if (!TryGrant(w->sz, w->claim, true)) return;
    claimWaitersOldest_.store(w->cnext, std::memory_order_release);
    if (w->cnext == nullptr) claimWaitersNewest_ = nullptr;
    --numWaiters_;
    w->result = 0;
    w->cv.notify_one();
  }
}

void BufferPool::ReleaseClaim(BufferPoolClaim* bclaim) {
  VEKT_TRACE(StreamsClient, Debug, "ReleaseBatchClaim: size %lu",
             static_cast<unsigned long>(bclaim->claimSz_));
  if (bclaim->claimSz_ != 0) {
    std::lock_guard lock(poolMutex_);
    const uint32_t left =
        poolSz_.fetch_sub(bclaim->claimSz_, std::memory_order_acq_rel) - bclaim->claimSz_;
    // Comes before the waiters are served, because a grant from 0 switches the flusher on again.
    if (left == 0 && producer_ != nullptr) producer_->DeActivateTimeBasedFlusher();
    WakeWaiters();
  }
  bclaim->Reset();
}

// The pool's total does not change, as the bytes only change owner. A batch without a pool takes
// the record's.
void BufferPool::TransferRecordClaimToBatch(BufferPoolClaim* recordClaim,
                                            BufferPoolClaim* batchClaim) {
  if (batchClaim->myPool_ == nullptr) batchClaim->myPool_ = recordClaim->myPool_;
  VEKT_TRACE(StreamsClient, Debug, "TransferRecordClaimToBatch: transfering %lu to batch %lu",
             static_cast<unsigned long>(recordClaim->claimSz_),
             static_cast<unsigned long>(batchClaim->claimSz_));
  batchClaim->claimSz_ += recordClaim->claimSz_;
  recordClaim->Reset();
}

}  // namespace vekt::fs
