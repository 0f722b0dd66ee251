// One partition's send buffer: the records the producer has accepted for one partition of one
// topic, in a chain of batches, until flushes write them to the stream's table. It fills the
// newest batch, opens another when that one refuses a record, and queues a flush once batches
// have closed: a run of batches, cut after the one that passes 131071 bytes, leaves as one put
// on the write queue (flush_buffer.h).
//
// Flush types: 0, after a record or a completion, takes closed batches once more than 131071
// bytes of them wait; 1, forced (idle and memory-pressure flushes), also takes an open batch
// that has at most one closed batch before it; 2, during Flush, takes everything.
//
// The buffer is counted (RunnelSendBuffer); the holder of the last reference closes it: Close
// flushes, waits for every flush and every completion still running, fails anything left through
// its callbacks, and deletes the buffer.
//
// Locks: `mtx_` guards the buffer; it is taken before the owner's bucket lock, and released while
// a flush is queued, while a waiter sleeps, and before a completion closes its stream, deletes its
// flush and pokes the owner.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/string_ref.h"
#include "cluster/fid.h"
#include "stream/topics/send_buffer_hold.h"

struct JNIEnv_;

namespace vekt::fs {

class BufferPool;
class PartitionSendBuffer;
class ProducerFlushers;
class ProducerInfo;
class ProducerRecordBatch;
class RunnelClient;
class RunnelFlushBuffer;
struct RecordCallbackCtx;

// What a send buffer needs of its producer.
class SendBufferOwner {
 public:
  virtual RunnelClient& streams() = 0;
  virtual bool isChangelog() const = 0;
  virtual bool isIdempotent() const = 0;
  // Adds `sizeDelta` to the buffer's pending bytes (UpdateflushPendingSize) and files it among
  // the producer's buffers by size; true when the producer's pending bytes call for a force flush.
  // With the buffer's lock held.
  virtual bool AddSizeAndAdjustBucket(PartitionSendBuffer* sbuf, int sizeDelta) = 0;
  // Takes a closing buffer out of the producer's size buckets for good. With its lock held.
  virtual void LeaveBuckets(PartitionSendBuffer* sbuf) = 0;
  virtual void CheckAndForceFlush(JNIEnv_* env) = 0;
  virtual void PokeIdleThreadForForceFlush() = 0;
  // Queues the topic for a metadata refresh.
  virtual void RefreshTopicMetadataForTopic(StringRef topicFullName, StringRef rowKey) = 0;
  // A completion starts or ends; the producer is not destroyed while one runs.
  virtual void CompletionStarted() = 0;
  virtual void CompletionEnded() = 0;
  // 0 until the producer's close begins; then the time on MonotonicMicros at which the close stops
  // waiting for what it cannot send: a run no longer pauses to try again, a run not yet tried or a
  // producer id not yet asked for is not, and they fail ETIMEDOUT.
  virtual uint64_t giveUpAtMicros() const = 0;
  bool closeTimeUp() const;

 protected:
  ~SendBufferOwner() = default;
};

class PartitionSendBuffer final : public RunnelSendBuffer {
 public:
  static constexpr int kMaxHeldToOpenBatch = 1048575;  // more held: adders wait for flushes
  static constexpr uint32_t kRunBytes = 131071;        // a run ends past this
  // Producer-id requests that fail with an error other than EACCES and ENOSYS are tried this often,
  // 100 ms more apart each time, before the batches fail with the error; a closing buffer tries
  // once.
  static constexpr int kMaxProducerIdTries = 5;

  // The stream fid and timestamp type are the topic entry's. `rowKey` is the partition's message
  // key, whose bytes (from new[]) the buffer takes over.
  PartitionSendBuffer(StringRef topicFullName, uint32_t streamNameSz, StringRef rowKey,
                      int feedindex, int feedid, SendBufferOwner* producer, const Fid& streamFid,
                      int8_t timestampType, bool allowMultipleFlushers);

  // 0; EINVAL once the buffer is closing; EKEYEXPIRED once the partition's producer id has
  // expired. The record's claim is the batch's afterwards. A record that needs a new batch while
  // more than kMaxHeldToOpenBatch bytes are held waits for flushes to make room, or without `block`
  // is refused at once with ENOMEM; a send from a send callback never waits and is never refused
  // for it. A refused record is not in the buffer and keeps its claim. Without `block` it does not
  // wait for a full write queue either once its run is queued.
  int32_t AddRecord(RecordCallbackCtx* record, bool block, JNIEnv_* env);
  // Queues a forced flush; the bytes queued.
  int FlushNonBlocking(JNIEnv_* env);
  // Sends every batch that exists now and waits until they have completed. 0.
  int Flush(JNIEnv_* env);
  // Flushes, waits for the flushers and gives back the memory, once; later calls do nothing. The
  // producer shuts down every buffer it lets go of while it still exists, so that a partition
  // handle that still caches one may drop it after the producer is gone.
  void Shutdown(JNIEnv_* env);
  // Shutdown, then deletes the buffer.
  void Close(JNIEnv_* env) override;

  void IncRefCount() { refCount_.fetch_add(1, std::memory_order_relaxed); }
  void DecRefCount(JNIEnv_* env) { Release(env); }

  // The topic entry has dropped the buffer: what it still holds fails ENOENT.
  void MarkTopicDeleted();
  void MarkTopicCreated() { topicDeleted_.store(false, std::memory_order_relaxed); }
  bool topicDeleted() const { return topicDeleted_.load(std::memory_order_relaxed); }
  // Whether a record was added since the last call: a send through a partition handle's cached
  // buffer keeps its topic in use without finding the topic's entry.
  bool TakeRecordsAdded() { return recordsAdded_.exchange(false, std::memory_order_relaxed); }

  bool IsElligibleForFlush();  // with the lock held
  // With the lock held. The servers store unnumbered puts of a partition in the order they
  // arrive, so a partition's records keep their order only with one such put in flight; runs
  // numbered for an idempotent producer may go side by side, the servers ordering them by number.
  bool CanScheduleMoreFlushBuffers() const {
    return (allowMultipleFlushBuffers_ && numbered_.load(std::memory_order_acquire)) ||
           numInUseFlushBuffers_ == 0;
  }
  bool isEmpty();
  int flushPendingSize() const { return flushPendingSize_.load(std::memory_order_relaxed); }
  void UpdateflushPendingSize(int delta) {
    flushPendingSize_.fetch_add(delta, std::memory_order_relaxed);
  }
  void NeedMetadataRefresh();

  SendBufferOwner* producer() const { return producer_; }
  int feedIndex() const { return feedindex_; }
  int feedId() const { return feedid_; }
  StringRef streamName() const { return StringRef(topicFullName_.data(), streamNameSz_); }
  StringRef rowKey() const { return rowKey_; }
  void LockSendBuffer() { mtx_.lock(); }
  void UnlockSendBuffer() { mtx_.unlock(); }

 private:
  friend class ProducerFlushers;
  friend class RunnelFlushBuffer;

  ~PartitionSendBuffer() override;

  ProducerRecordBatch* NewBatch();  // appended at the end
  // With the lock held in `lock`; the bytes queued.
  int EnqueueFlush(bool forceFlush, bool canBlock, JNIEnv_* env,
                   std::unique_lock<std::mutex>& lock);
  // Asks for the partition's producer id with the lock released; 0 or the request's error.
  int InitPID(std::unique_lock<std::mutex>& lock);
  // From the flush's Free, on a flusher thread.
  void FlusherDone(RunnelFlushBuffer* flushBuf, int numFlushed, JNIEnv_* env);
  bool FlushCovers(int64_t upTo) const;

  StringRef rowKey_;
  const std::string topicFullName_;
  const uint32_t streamNameSz_;
  const int feedindex_;
  const int feedid_;
  const Fid streamFid_;
  const int8_t timestampType_;
  ProducerRecordBatch* head_ = nullptr;
  ProducerRecordBatch* end_ = nullptr;
  int numBatches_ = 0;
  int numBatchesInFlush_ = 0;
  int64_t numTotalBatches_ = 0;
  // Written by the owner's bucket code under its bucket lock, read under this buffer's lock.
  std::atomic<int> flushPendingSize_{0};
  // The owner's size buckets, under its bucket lock.
  std::atomic<bool> markedForIdleFlush_{false};  // cleared whenever a flush is queued
  std::atomic<bool> recordsAdded_{false};        // set by AddRecord, taken by the prune cycle
  int inBucketsIndex_ = -1;
  PartitionSendBuffer* sizeBucketPrev_ = nullptr;
  PartitionSendBuffer* sizeBucketNext_ = nullptr;
  int sizeInFlush_ = 0;
  int totalSize_ = 0;
  const bool allowMultipleFlushBuffers_;
  // Also read by the owner's bucket code, which holds only its bucket lock.
  std::atomic<int> numInUseFlushBuffers_{0};
  int numEnqueueFlushOps_ = 0;
  int numRunningCompletions_ = 0;  // FlusherDone calls not yet past their last use of the buffer
  RunnelFlushBuffer* inUseFlushBuffersHead_ = nullptr;  // newest
  RunnelFlushBuffer* inUseFlushBuffersEnd_ = nullptr;   // oldest
  std::mutex mtx_;
  std::condition_variable cv_;
  std::condition_variable flushAllDoneCV_;
  bool flushAll_ = false;
  std::atomic<bool> shuttingDown_{false};  // written under the lock
  std::atomic<bool> shutDown_{false};      // Shutdown has run
  bool entryGone_ = false;                 // the topic entry dropped the buffer
  ProducerInfo* pInfo_ = nullptr;  // one reference; idempotent producers, once granted an id
  // pInfo_ is set. The flushers' pick reads it holding only their own lock, not this buffer's.
  std::atomic<bool> numbered_{false};
  bool initPIdInProgress_ = false;
  int pidFailures_ = 0;  // producer-id requests failed in a row
  std::condition_variable initPIdCv_;
  std::condition_variable windowFullCv_;
  std::condition_variable firstPutPendingCv_;
  SendBufferOwner* const producer_;
};

}  // namespace vekt::fs
