// A producer's account of its buffer memory: the bytes of every record accepted and not yet
// written or given up. A record claims its bytes before it is buffered, hands them to its batch
// when it joins one, and the batch gives them back once written or discarded.
//
// Claimants that find the pool full queue in arrival order, each on its own condition variable;
// while anyone waits, a newcomer never grants itself, so nobody starves. The pool tells its owner
// when it turns non-empty and empty again, which starts and stops the idle flusher.
//
// `poolSz_` changes only atomically. `poolMutex_` guards the queue, the release-and-wake sequence
// and the owner's start and stop calls; it is taken before any lock of the owner.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vekt::fs {

class BufferPool;

// What the pool tells its owner; both calls come with `poolMutex_` held.
class PoolOccupancy {
 public:
  virtual void ActivateTimeBasedFlusher() = 0;
  virtual void DeActivateTimeBasedFlusher() = 0;

 protected:
  ~PoolOccupancy() = default;
};

// Bytes granted by one pool. Empty: no pool and size 0.
class BufferPoolClaim {
 public:
  uint32_t GetClaimSz() const { return claimSz_; }
  BufferPool* pool() const { return myPool_; }
  void Reset() {
    claimSz_ = 0;
    myPool_ = nullptr;
  }
  // Moves this record claim's bytes into `batchClaim`.
  void TransferRecordClaimToBatch(BufferPoolClaim* batchClaim);

 private:
  friend class BufferPool;

  BufferPool* myPool_ = nullptr;
  uint32_t claimSz_ = 0;
};

class BufferPool {
 public:
  static constexpr uint32_t kMinPoolSz = 10240;

  BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // Once, before any claim. Below the floor counts as the floor.
  void SetMaxPoolSz(uint32_t maxPoolSz);
  void SetProducer(PoolOccupancy* producer);

  // Charges a record at most the largest grant. 0, or ENOMEM without `block` when the pool is
  // full or anyone waits; with `block` it waits, in arrival order, for as long as it takes.
  // EINVAL, once the pool is shut, for a claim that would wait.
  int GetClaimForRecord(uint32_t sz, BufferPoolClaim* claim, bool block);
  // For the producer's close: every waiter returns EINVAL with its claim empty, and so does every
  // later claim that would have to wait; a claim that fits is still granted.
  void Shutdown();
  // Gives the claim's bytes back, wakes the waiters they satisfy and empties the claim. An empty
  // claim is only reset.
  void ReleaseClaim(BufferPoolClaim* bclaim);
  // No lock: both claims are the caller's, and the pool's total is unchanged.
  void TransferRecordClaimToBatch(BufferPoolClaim* recordClaim, BufferPoolClaim* batchClaim);

  uint32_t BytesUsed() const { return poolSz_.load(std::memory_order_relaxed); }
  uint32_t MaxPoolSz() const { return maxSz_; }
  uint32_t MaxGrantSz() const { return maxGrantSz_; }
  uint32_t ForceFlushThreshSz() const { return forceFlushThreshSz_; }
  int NumWaiters();

 private:
  struct ClaimWaiter {
    uint32_t sz;
    BufferPoolClaim* claim;
    std::condition_variable cv;
    ClaimWaiter* cnext = nullptr;
    int result = -1;  // set, under poolMutex_, when the waiter leaves the queue
  };

  bool TryGrant(uint32_t sz, BufferPoolClaim* claim, bool poolLocked);
  void WakeWaiters();  // with poolMutex_

  uint32_t maxSz_ = 0;
  std::atomic<uint32_t> poolSz_{0};
  uint32_t maxGrantSz_ = 0;
  uint32_t forceFlushThreshSz_ = 0;
  std::atomic<ClaimWaiter*> claimWaitersOldest_{nullptr};  // read unlocked by the fast path
  ClaimWaiter* claimWaitersNewest_ = nullptr;
  int numWaiters_ = 0;  // under poolMutex_
  PoolOccupancy* producer_ = nullptr;
  std::atomic<bool> shut_{false};
  std::mutex poolMutex_;
};

}  // namespace vekt::fs
