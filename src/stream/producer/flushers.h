// The producer's flushing of many partitions at once: its send buffers filed in 20 buckets by the
// bytes they have waiting, so that memory pressure flushes the fullest first; and the time-based
// flusher, a thread that runs while the buffer pool holds bytes, flushes buffers left idle for a
// scan interval (half of "streams.buffer.max.time.ms", at least 1 ms) and checks the pressure
// after every completion that asks it to.
//
// A buffer taken from the buckets for a flush is held by a reference, taken under the bucket lock
// only from a count above 0; the thread that drops it may close the buffer. A flush that queued
// nothing leaves its buffer out of the rest of that pass.
//
// Locks: a send buffer's lock before `bucketsMtx_`; the pool's lock before `flusherMtx_`. No
// flush is made under either.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/thread.h"
#include "stream/producer/buffer_pool.h"

struct JNIEnv_;

namespace vekt::fs {

class PartitionSendBuffer;

class ProducerFlushers final : public PoolOccupancy {
 public:
  static constexpr int kNumBuckets = 20;
  static constexpr int kForceFlushStep = 131072;

  // `bufferMaxMillis` is "streams.buffer.max.time.ms"; a negative value counts as 0.
  ProducerFlushers(BufferPool* pool, int64_t bufferMaxMillis);
  // Stops the flusher thread, if Start ran.
  ~ProducerFlushers();
  ProducerFlushers(const ProducerFlushers&) = delete;
  ProducerFlushers& operator=(const ProducerFlushers&) = delete;

  // Starts the thread unless it runs or Stop was called; a start that failed may be tried again.
  [[nodiscard]] int Start();
  void Stop();

  static int BucketOf(int pendingSize);

  // With the buffer's lock held. True when the pending bytes call for a force flush.
  bool AddSizeAndAdjustBucket(PartitionSendBuffer* sbuf, int sizeDelta);
  void LeaveBuckets(PartitionSendBuffer* sbuf);
  // Flushes the fullest buffers until the pending bytes fall below the pool's threshold, or no
  // buffer is left whose flush queues anything.
  void CheckAndForceFlush(JNIEnv_* env);
  // Flushes the buffers found in a bucket at two scans in a row, with no flush queued between.
  void FlushIdleBuffers(JNIEnv_* env);
  void PokeIdleThreadForForceFlush();

  void ActivateTimeBasedFlusher() override;
  void DeActivateTimeBasedFlusher() override;

  int flushPendingSize();
  int64_t waitMillis() const { return waitMillis_; }

 private:
  void AddSizeAndAdjustBucketLocked(PartitionSendBuffer* sbuf, int sizeDelta);
  void Remove(PartitionSendBuffer* sbuf);
  bool NeedsForceFlush() const;
  // A reference on `sbuf`, unless its count has reached 0.
  static bool TryRef(PartitionSendBuffer* sbuf);
  void TimeBasedFlusher();

  BufferPool* const pool_;
  const int64_t waitMillis_;

  std::mutex bucketsMtx_;
  int flushPendingSize_ = 0;  // of the buffers in buckets
  std::array<PartitionSendBuffer*, kNumBuckets> sizeBuckets_{};

  std::mutex flusherMtx_;
  std::condition_variable flusherCv_;
  bool activated_ = false;
  // The thread waits for the pool to hold records; only then does an activation wake it, as the
  // timed wait after it looks at nothing an activation changes.
  bool idle_ = false;
  bool poked_ = false;
  bool stopping_ = false;
  Thread thread_;
};

}  // namespace vekt::fs
