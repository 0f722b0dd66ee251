// The producer's buffer pool: its derived sizes, arrival-order waiting, refusals while anyone
// waits, the idle flusher switched on and off with occupancy, and shutting the pool on waiters.
#include "stream/producer/buffer_pool.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace vekt::fs {
namespace {

// Counts the pool's switch calls so that a test can tell one transition from repeated calls. Plain
// ints do here, as the one test that installs it claims and releases on a single thread.
struct Occupancy final : PoolOccupancy {
  void ActivateTimeBasedFlusher() override { ++on; }
  void DeActivateTimeBasedFlusher() override { ++off; }
  int on = 0;
  int off = 0;
};

TEST(BufferPool, SizesFollowTheFloorAndTheThreshold) {
  struct Case {
    uint32_t asked, size, thresh, grant;
  };
  // A request under 10240 is raised to that floor. The threshold is 70% of the size, rounded down,
  // and the largest grant is what lies above the threshold less 1000: 10240 - 7168 - 1000 = 2072,
  // and 65536 - 45875 - 1000 = 18661.
  for (const Case& c : {Case{0, 10240, 7168, 2072}, Case{9000, 10240, 7168, 2072},
                        Case{65536, 65536, 45875, 18661}}) {
    BufferPool pool;
    pool.SetMaxPoolSz(c.asked);
    EXPECT_EQ(pool.MaxPoolSz(), c.size) << c.asked;
    EXPECT_EQ(pool.ForceFlushThreshSz(), c.thresh) << c.asked;
    EXPECT_EQ(pool.MaxGrantSz(), c.grant) << c.asked;
  }
  BufferPool pool;
  pool.SetMaxPoolSz(0);
  BufferPoolClaim claim;
  // A record larger than the largest grant is not refused: it is charged 2072 bytes, and its
  // release gives back that charge, not the 100000 asked for.
  ASSERT_EQ(pool.GetClaimForRecord(100000, &claim, false), 0);
  EXPECT_EQ(claim.GetClaimSz(), 2072u);
  EXPECT_EQ(claim.pool(), &pool);
  pool.ReleaseClaim(&claim);
  EXPECT_EQ(pool.BytesUsed(), 0u);
}

TEST(BufferPool, FlusherRunsWhileThePoolHoldsBytes) {
  BufferPool pool;
  Occupancy occ;
  pool.SetMaxPoolSz(0);
  pool.SetProducer(&occ);
  BufferPoolClaim a, b, empty;
  ASSERT_EQ(pool.GetClaimForRecord(10, &a, false), 0);
  ASSERT_EQ(pool.GetClaimForRecord(10, &b, false), 0);
  // Only the claim that takes the pool from empty to occupied switches the flusher on; the second
  // finds it running.
  EXPECT_EQ(occ.on, 1);
  pool.ReleaseClaim(&a);
  EXPECT_EQ(occ.off, 0);
  pool.ReleaseClaim(&empty);  // only reset
  EXPECT_EQ(occ.off, 0);
  pool.ReleaseClaim(&b);
  EXPECT_EQ(occ.off, 1);
  EXPECT_EQ(b.GetClaimSz(), 0u);
  EXPECT_EQ(b.pool(), nullptr);
  // A released claim can be used again, and the pool's next move away from empty switches the
  // flusher on a second time.
  ASSERT_EQ(pool.GetClaimForRecord(10, &a, false), 0);
  EXPECT_EQ(occ.on, 2);
  pool.ReleaseClaim(&a);
}

TEST(BufferPool, TransfersMoveBytesWithoutChangingThePool) {
  BufferPool pool;
  pool.SetMaxPoolSz(0);
  BufferPoolClaim record, batch, emptyRecord;
  ASSERT_EQ(pool.GetClaimForRecord(300, &record, false), 0);
  // An empty record claim must leave the batch without a pool, so the batch is checked before the
  // real transfer.
  emptyRecord.TransferRecordClaimToBatch(&batch);
  EXPECT_EQ(batch.pool(), nullptr);
  EXPECT_EQ(batch.GetClaimSz(), 0u);
  record.TransferRecordClaimToBatch(&batch);
  EXPECT_EQ(batch.pool(), &pool);
  EXPECT_EQ(batch.GetClaimSz(), 300u);
  EXPECT_EQ(record.GetClaimSz(), 0u);
  EXPECT_EQ(record.pool(), nullptr);
  EXPECT_EQ(pool.BytesUsed(), 300u);
  pool.ReleaseClaim(&batch);
  EXPECT_EQ(pool.BytesUsed(), 0u);
}

// Blocking claimants queued in order; the order in which they return is recorded.
struct Waiters {
  explicit Waiters(BufferPool* p) : pool(p) {}
  // Joining first keeps the members alive while threads still use them. It returns only once every
  // claimant has been granted or refused.
  ~Waiters() {
    for (std::thread& t : threads) t.join();
  }
  void Start(uint32_t sz, int tag) {
    // A deque keeps its elements in place as it grows, so the pointers held by earlier threads
    // stay valid.
    claims.emplace_back();
    BufferPoolClaim* claim = &claims.back();
    threads.emplace_back([this, sz, tag, claim] {
      const int err = pool->GetClaimForRecord(sz, claim, true);
      std::lock_guard lock(mtx);
      // Tags are positive, so a negative entry is always an error.
      order.push_back(err == 0 ? tag : -err);
      cv.notify_all();
    });
  }
  void AwaitCount(size_t n) {
    std::unique_lock lock(mtx);
    cv.wait(lock, [&] { return order.size() >= n; });
  }
  BufferPool* pool;
  std::deque<BufferPoolClaim> claims;
  std::vector<std::thread> threads;
  std::mutex mtx;
  std::condition_variable cv;
  std::vector<int> order;
};

// Threads may run in any order, so a test waits for each claimant to be queued before it starts
// the next.
void AwaitWaiters(BufferPool* pool, int n) {
  while (pool->NumWaiters() != n) std::this_thread::yield();
}

TEST(BufferPool, WaitersAreServedInArrivalOrder) {
  BufferPool pool;
  pool.SetMaxPoolSz(0);  // 10240 bytes, grants of at most 2072
  std::vector<BufferPoolClaim> held(4);
  for (BufferPoolClaim& c : held) ASSERT_EQ(pool.GetClaimForRecord(2072, &c, false), 0);
  BufferPoolClaim small;
  ASSERT_EQ(pool.GetClaimForRecord(1900, &small, false), 0);  // 52 bytes left
  {
    Waiters w(&pool);
    w.Start(2072, 1);
    AwaitWaiters(&pool, 1);
    w.Start(10, 2);  // would fit, but queues behind the first
    AwaitWaiters(&pool, 2);
    w.Start(2000, 3);
    AwaitWaiters(&pool, 3);
    BufferPoolClaim refused;
    // One byte would fit in the 52 left, but a claim that may not block is refused while others
    // wait.
    EXPECT_EQ(pool.GetClaimForRecord(1, &refused, false), ENOMEM);
    EXPECT_EQ(pool.BytesUsed(), 10188u);
    pool.ReleaseClaim(&held[0]);  // room for the first two, granted within this release
    // Free space becomes 52 + 2072 = 2124; the grants of 2072 and 10 leave 42, too little for the
    // third. The two threads may record their tags in either order, so only the last tag is
    // checked later.
    w.AwaitCount(2);
    EXPECT_EQ(pool.NumWaiters(), 1);
    EXPECT_EQ(pool.BytesUsed(), 10188u + 10u);
    pool.ReleaseClaim(&small);  // 1942 free: still short of the third
    EXPECT_EQ(pool.NumWaiters(), 1);
    // 1942 + 2072 = 4014 bytes are now free, enough for the 2000 of the third.
    pool.ReleaseClaim(&held[1]);
    w.AwaitCount(3);
    EXPECT_EQ(w.order.back(), 3);
    for (BufferPoolClaim& c : w.claims) pool.ReleaseClaim(&c);
  }
  for (BufferPoolClaim& c : held) pool.ReleaseClaim(&c);
  EXPECT_EQ(pool.BytesUsed(), 0u);
}

TEST(BufferPool, ShutdownReleasesWaitersWithEinval) {
  BufferPool pool;
  pool.SetMaxPoolSz(0);
  std::vector<BufferPoolClaim> held(4);
  for (BufferPoolClaim& c : held) ASSERT_EQ(pool.GetClaimForRecord(2072, &c, false), 0);
  {
    Waiters w(&pool);
    w.Start(4000, 1);  // charged the largest grant, 2072, which does not fit in 1952
    AwaitWaiters(&pool, 1);
    // The claimant is already queued, so this covers waking a waiter, not refusing a late arrival.
    pool.Shutdown();
    w.AwaitCount(1);
    EXPECT_EQ(w.order, (std::vector<int>{-EINVAL}));
    EXPECT_EQ(w.claims.front().GetClaimSz(), 0u);
  }
  // A claim that would wait is refused; one that fits is still granted.
  BufferPoolClaim late;
  // 2000 exceeds the 1952 free, so even a blocking claim returns at once instead of waiting on a
  // closed pool.
  EXPECT_EQ(pool.GetClaimForRecord(2000, &late, true), EINVAL);
  EXPECT_EQ(pool.GetClaimForRecord(1, &late, true), 0);
  pool.ReleaseClaim(&late);
  for (BufferPoolClaim& c : held) pool.ReleaseClaim(&c);
  EXPECT_EQ(pool.BytesUsed(), 0u);
}

}  // namespace
}  // namespace vekt::fs
