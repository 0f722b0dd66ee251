#include "stream/producer/send_buffer.h"

#include <cerrno>
#include <chrono>

#include "base/clock.h"
#include "file/writeback/write_queue.h"
#include "proto/runnelcommon.pb.h"
#include "stream/client/runnel_client.h"
#include "stream/config/runnel_config.h"
#include "stream/producer/buffer_pool.h"
#include "stream/producer/flush_buffer.h"
#include "stream/producer/names.h"
#include "stream/producer/producer_ids.h"
#include "stream/producer/producer_record.h"
#include "stream/producer/record_batch.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {

bool SendBufferOwner::closeTimeUp() const {
  const uint64_t end = giveUpAtMicros();
  return end != 0 && MonotonicMicros() >= end;
}

PartitionSendBuffer::PartitionSendBuffer(StringRef topicFullName, uint32_t streamNameSz,
                                         StringRef rowKey, int feedindex, int feedid,
                                         SendBufferOwner* producer, const Fid& streamFid,
                                         int8_t timestampType, bool allowMultipleFlushers)
    : rowKey_(rowKey),
      topicFullName_(topicFullName.view()),
      streamNameSz_(streamNameSz),
      feedindex_(feedindex),
      feedid_(feedid),
      streamFid_(streamFid),
      timestampType_(timestampType),
      allowMultipleFlushBuffers_(allowMultipleFlushers),
      producer_(producer) {
  ProducerNames();  // before any flusher reads them
}

PartitionSendBuffer::~PartitionSendBuffer() = default;

ProducerRecordBatch* PartitionSendBuffer::NewBatch() {
  auto* batch = new ProducerRecordBatch(++numTotalBatches_);
  if (end_ == nullptr) {
    head_ = batch;
  } else {
    end_->next_ = batch;
  }
  end_ = batch;
  ++numBatches_;
  return batch;
}

void PartitionSendBuffer::MarkTopicDeleted() {
  std::lock_guard lock(mtx_);
  topicDeleted_.store(true, std::memory_order_relaxed);
  entryGone_ = true;
}

bool PartitionSendBuffer::IsElligibleForFlush() {
  return !shuttingDown_ && flushPendingSize() > 0 && CanScheduleMoreFlushBuffers();
}

bool PartitionSendBuffer::isEmpty() {
  std::lock_guard lock(mtx_);
  return totalSize_ == 0;
}

void PartitionSendBuffer::NeedMetadataRefresh() {
  producer_->RefreshTopicMetadataForTopic(StringRef(topicFullName_), rowKey_);
}

int32_t PartitionSendBuffer::AddRecord(RecordCallbackCtx* record, bool block, JNIEnv_* env) {
  std::unique_lock lock(mtx_);
  if (shuttingDown_) {
    VEKT_TRACE(StreamsClient, Err, "AddRecord: producer shutting down.  Cannot add record");
    return EINVAL;
  }
  if (pInfo_ != nullptr && pInfo_->expired_.load(std::memory_order_relaxed)) {
    VEKT_TRACE(StreamsClient, Err,
               "AddRecord: Producer id has expired for producer client id %s and partition %d",
               Printable(producer_->streams().config().clientId().view()), feedid_);
    return EKEYEXPIRED;
  }
  if (end_ == nullptr) {
    VEKT_TRACE(StreamsClient, Debug, "AddRecord: empty send buffer");
    NewBatch();
  }
  const auto recordSize = static_cast<int>(record->record_->claim()->GetClaimSz());
  bool waited = false;
  while (!end_->AddRecordToBatch(record)) {
    // A send from a send callback cannot wait for room: the completion running the callback is
    // what makes it, and with one put of the partition in flight it may be the only one.
    if (totalSize_ <= kMaxHeldToOpenBatch || InSendCallback()) {
      NewBatch();
      VEKT_TRACE(StreamsClient, Debug,
                 "AddRecord: new batch, flushPendingSize_ %ld, totalSize_ %ld, numBatches_ %d",
                 static_cast<long>(flushPendingSize()), static_cast<long>(totalSize_), numBatches_);
      continue;
    }
    // The wait for room is a wait for memory, as the pool's: a sender that may not wait for that
    // is refused as the pool refuses it, and the record stays its own.
    if (!block) {
      VEKT_TRACE(StreamsClient, Debug,
                 "AddRecord: no room without waiting, flushPendingSize_ %ld, totalSize_ %ld, "
                 "numBatches_ %d",
                 static_cast<long>(flushPendingSize()), static_cast<long>(totalSize_), numBatches_);
      return ENOMEM;
    }
    if (!waited) {
      VEKT_TRACE(StreamsClient, Debug,
                 "AddRecord: waiting on flushers, flushPendingSize_ %ld, totalSize_ %ld, "
                 "numBatches_ %d",
                 static_cast<long>(flushPendingSize()), static_cast<long>(totalSize_), numBatches_);
      waited = true;
    }
    cv_.wait(lock, [&] { return totalSize_ <= kMaxHeldToOpenBatch || shuttingDown_; });
    if (shuttingDown_) return EINVAL;
    if (end_ == nullptr) {
      VEKT_TRACE(StreamsClient, Debug, "AddRecord: empty send buffer, all flushed");
      NewBatch();
    }
  }
  const bool forceFlushNeeded = producer_->AddSizeAndAdjustBucket(this, recordSize);
  totalSize_ += recordSize;
  recordsAdded_.store(true, std::memory_order_relaxed);
  VEKT_TRACE(StreamsClient, Debug,
             "AddRecord: record added, flushPendingSize_ %ld, totalSize_ %ld, numBatches_ %d, "
             "recordSz %lu",
             static_cast<long>(flushPendingSize()), static_cast<long>(totalSize_), numBatches_,
             static_cast<unsigned long>(recordSize));
  if (numBatches_ > 1 || end_->NeedToFlush()) {
    VEKT_TRACE(StreamsClient, Debug, "Attempting to queue a job after AddRecord");
    // A sender that may not wait does not wait for a full write queue either: the record is in,
    // and its run is queued all the same.
    EnqueueFlush(false, block, env, lock);
  }
  lock.unlock();
  if (forceFlushNeeded) producer_->CheckAndForceFlush(env);
  return 0;
}

int PartitionSendBuffer::EnqueueFlush(bool forceFlush, bool canBlock, JNIEnv_* env,
                                      std::unique_lock<std::mutex>& lock) {
  const int flushType = flushAll_ ? 2 : forceFlush ? 1 : 0;
  bool numbering = producer_->isIdempotent();
  int err = 0;
  if (numbering) {
    if (forceFlush) {
      initPIdCv_.wait(lock, [&] { return !initPIdInProgress_; });
    } else if (initPIdInProgress_) {
      return 0;
    }
    // Without its topic entry the run goes out unnumbered and fails ENOENT, asking nothing; with
    // nothing to send there is nothing to ask for.
    if (pInfo_ == nullptr && !entryGone_ && numBatches_ > 0) {
      // Once the producer's close has run out of time, nothing more is asked.
      const bool timeUp = producer_->closeTimeUp();
      err = timeUp ? ETIMEDOUT : InitPID(lock);
      if (err == 0) {
        pidFailures_ = 0;
      } else if (err != EACCES && err != ENOSYS) {
        if (!shuttingDown_ && !timeUp && ++pidFailures_ < kMaxProducerIdTries) {
          // Only a caller that may block pauses: a flusher thread never does.
          if (forceFlush && canBlock) {
            const auto pause = std::chrono::milliseconds(100) * pidFailures_;
            lock.unlock();
            SleepFor(pause);
            lock.lock();
          }
          return 0;
        }
        // Given up: the batches fail with the error through their callbacks.
        pidFailures_ = 0;
      }
    }
    numbering = pInfo_ != nullptr;
  }
  int flushReadySize = flushPendingSize();
  if (end_ != nullptr && !end_->NeedToFlush()) {
    flushReadySize -= static_cast<int>(end_->claim_.GetClaimSz());
  }
  if ((numbering && pInfo_->firstPutPending_) || !CanScheduleMoreFlushBuffers() ||
      numBatches_ == 0 || (flushType == 0 && flushReadySize <= static_cast<int>(kRunBytes))) {
    VEKT_TRACE(StreamsClient, Debug,
               "EnqueueFlush: No batches for flusher. numInUseFlushBuffers_ %d, numBatches_ %d "
               "flushPendingSize_ %ld flushType %d",
               numInUseFlushBuffers_.load(), numBatches_, static_cast<long>(flushPendingSize()),
               flushType);
    return 0;
  }
  int count = 0;
  uint32_t flushSize = 0;
  ProducerRecordBatch* flushEnd = nullptr;
  for (ProducerRecordBatch* b = head_; b != nullptr; b = b->next_) {
    if (numbering && pInfo_->WindowFull()) break;
    if (!b->NeedToFlush() && (flushType == 0 || (flushType == 1 && count > 1))) break;
    if (numbering) {
      if (pInfo_->seqNum_ == 0) pInfo_->firstPutPending_ = true;
      b->idempotentSeqNum_ = pInfo_->seqNum_++;
      b->idempotentProdId_ = pInfo_->producerID_;
    }
    ++count;
    flushSize += b->claim_.GetClaimSz();
    flushEnd = b;
    if (flushSize > kRunBytes) break;
  }
  if (count == 0) return 0;
  if (numbering) pInfo_->IncRef();
  producer_->AddSizeAndAdjustBucket(this, -static_cast<int>(flushSize));
  auto* flushBuf =
      new RunnelFlushBuffer(this, head_, flushEnd, count, flushSize, entryGone_ ? ENOENT : err);
  flushBuf->pInfo_ = numbering ? pInfo_ : nullptr;
  numBatches_ -= count;
  numBatchesInFlush_ += count;
  head_ = flushEnd->next_;
  if (head_ == nullptr) end_ = nullptr;
  flushEnd->next_ = nullptr;
  markedForIdleFlush_.store(false, std::memory_order_relaxed);
  flushBuf->next_ = inUseFlushBuffersHead_;
  if (inUseFlushBuffersHead_ != nullptr) inUseFlushBuffersHead_->prev_ = flushBuf;
  inUseFlushBuffersHead_ = flushBuf;
  if (inUseFlushBuffersEnd_ == nullptr) inUseFlushBuffersEnd_ = flushBuf;
  ++numInUseFlushBuffers_;
  ++numEnqueueFlushOps_;
  sizeInFlush_ += static_cast<int>(flushSize);
  const int inUse = numInUseFlushBuffers_.load();
  const int batches = numBatches_;
  const int pending = flushPendingSize();
  // The last run of a blocking flush is started from here, as the caller waits for it anyway:
  // its put's reply queues it to a flusher for the callbacks, and wakes no thread in between.
  // Earlier runs, and those of sends, go out on flushers so that a numbered partition keeps its
  // window of puts in flight.
  const bool putHere = forceFlush && canBlock && flushAll_ && head_ == nullptr;
  lock.unlock();
  VEKT_TRACE(StreamsClient, Debug,
             "Enqueuing a flush with %d batches, %lu bytes (numInUseFlushBuffers_ %d numBatches_ "
             "%d flushPendingSize_ %ld flushType %d)",
             count, static_cast<unsigned long>(flushSize), inUse, batches,
             static_cast<long>(pending), flushType);
  (void)env;
  // Once started, the buffer is its reply's to queue, and may be gone already.
  const bool started = putHere && flushBuf->StartPut();
  if (!started && g_WriteQueue().Enq(flushBuf) && canBlock) {
    VEKT_TRACE(StreamsClient, Debug, "EnqueueFlush: wait for writeQueue to empty");
    g_WriteQueue().Wait();
  }
  lock.lock();
  --numEnqueueFlushOps_;
  if (numInUseFlushBuffers_ == 0 && numEnqueueFlushOps_ == 0) cv_.notify_all();
  return static_cast<int>(flushSize);
}

int PartitionSendBuffer::InitPID(std::unique_lock<std::mutex>& lock) {
  uint32_t producerID = 0;
  uint32_t windowSize = 0;
  initPIdInProgress_ = true;
  lock.unlock();
  // The stream is the buffer's own: the topic entry may be gone by now.
  const int err = InitProducerID(producer_->streams(), streamName(), &producerID, &windowSize);
  lock.lock();
  initPIdInProgress_ = false;
  initPIdCv_.notify_all();
  if (err != 0) {
    VEKT_TRACE(StreamsClient, Err, "InitProducerID failed, error = %d", err);
    return err;
  }
  pInfo_ = new ProducerInfo(static_cast<int32_t>(producerID), static_cast<int32_t>(windowSize));
  numbered_.store(true, std::memory_order_release);
  return 0;
}

int PartitionSendBuffer::FlushNonBlocking(JNIEnv_* env) {
  std::unique_lock lock(mtx_);
  return EnqueueFlush(true, false, env, lock);
}

// Whether batches up to `upTo` are still held or in a flush that has not completed. Runs are
// taken in order, so the oldest flush in use holds the lowest numbers.
bool PartitionSendBuffer::FlushCovers(int64_t upTo) const {
  if (head_ != nullptr && head_->seqnum_ <= upTo) return true;
  return inUseFlushBuffersEnd_ != nullptr && inUseFlushBuffersEnd_->firstSeqnum_ <= upTo;
}

int PartitionSendBuffer::Flush(JNIEnv_* env) {
  std::unique_lock lock(mtx_);
  VEKT_TRACE(StreamsClient, Debug, "Flush: start %d", flushAll_ ? 1 : 0);
  flushAllDoneCV_.wait(lock, [&] { return !flushAll_; });
  flushAll_ = true;
  const int64_t flushUpToSeqnum = numTotalBatches_;
  VEKT_TRACE(StreamsClient, Debug, "Flush: flush up to seqnum %lu",
             static_cast<unsigned long>(flushUpToSeqnum));
  const auto queueable = [&] {
    return CanScheduleMoreFlushBuffers() && head_ != nullptr && head_->seqnum_ <= flushUpToSeqnum;
  };
  for (;;) {
    while (queueable()) {
      VEKT_TRACE(StreamsClient, Debug, "Attempting to queue a job after Flush()");
      EnqueueFlush(true, true, env, lock);
      if (pInfo_ != nullptr) {
        firstPutPendingCv_.wait(lock,
                                [&] { return pInfo_ == nullptr || !pInfo_->firstPutPending_; });
        windowFullCv_.wait(lock, [&] { return pInfo_ == nullptr || !pInfo_->WindowFull(); });
      }
    }
    VEKT_TRACE(StreamsClient, Debug, "Flush: wait on flushers to complete");
    // A completion queues the next run of a buffer that keeps one in flight, unless the
    // partition's producer id could not be had: a flusher never pauses for it, so this thread
    // asks again.
    flushAllDoneCV_.wait(lock, [&] { return !FlushCovers(flushUpToSeqnum) || queueable(); });
    if (!FlushCovers(flushUpToSeqnum)) break;
  }
  VEKT_TRACE(StreamsClient, Debug, "Flush: done");
  flushAll_ = false;
  flushAllDoneCV_.notify_all();
  return 0;
}

void PartitionSendBuffer::FlusherDone(RunnelFlushBuffer* flushBuf, int numFlushed, JNIEnv_* env) {
  producer_->CompletionStarted();
  std::unique_lock lock(mtx_);
  ++numRunningCompletions_;
  if (ProducerInfo* pInfo = flushBuf->pInfo_; pInfo != nullptr && producer_->isIdempotent()) {
    for (const int32_t s : flushBuf->completedSeqNums_) {
      const bool first = s == 0;
      if (pInfo->Complete(s) > 0) windowFullCv_.notify_all();
      if (first) firstPutPendingCv_.notify_all();
    }
    flushBuf->completedSeqNums_.clear();
  }
  numBatchesInFlush_ -= numFlushed;
  sizeInFlush_ -= static_cast<int>(flushBuf->size_);
  totalSize_ -= static_cast<int>(flushBuf->size_);
  VEKT_TRACE(StreamsClient, Debug, "FlusherDone: flushed %d, sizeInFlush_ %lu, totalSize_ %lu",
             numFlushed, static_cast<unsigned long>(sizeInFlush_),
             static_cast<unsigned long>(totalSize_));
  --numInUseFlushBuffers_;
  if (flushBuf->prev_ != nullptr) {
    flushBuf->prev_->next_ = flushBuf->next_;
  } else {
    inUseFlushBuffersHead_ = flushBuf->next_;
  }
  if (flushBuf->next_ != nullptr) {
    flushBuf->next_->prev_ = flushBuf->prev_;
  } else {
    inUseFlushBuffersEnd_ = flushBuf->prev_;
  }
  if (flushAll_ || numBatches_ > 1 || (end_ != nullptr && end_->NeedToFlush())) {
    VEKT_TRACE(StreamsClient, Debug, "Attempting to queue a job after FlusherDone");
    EnqueueFlush(flushAll_, false, env, lock);
  }
  const bool flushWaits = flushAll_;
  const bool needForceFlush = !shuttingDown_ && producer_->AddSizeAndAdjustBucket(this, 0);
  VEKT_TRACE(StreamsClient, Debug, "FlusherDone: returning");
  cv_.notify_all();
  lock.unlock();
  // Once the mutex is free, which the woken Flush takes at once; the buffer lives on until the
  // count of running completions falls below.
  if (flushWaits) flushAllDoneCV_.notify_all();
  RunnelStreamInfo* sinfo = std::exchange(flushBuf->sinfo_, nullptr);
  if (sinfo != nullptr) producer_->streams().CloseStream(sinfo, flushBuf->err_);
  delete flushBuf;
  SendBufferOwner* producer = producer_;
  if (needForceFlush) producer->PokeIdleThreadForForceFlush();
  lock.lock();
  // The last use of the buffer: a waiting Close may delete it as soon as the lock goes.
  --numRunningCompletions_;
  cv_.notify_all();
  lock.unlock();
  producer->CompletionEnded();
}

void PartitionSendBuffer::Close(JNIEnv_* env) {
  Shutdown(env);
  delete this;
}

void PartitionSendBuffer::Shutdown(JNIEnv_* env) {
  if (shutDown_.exchange(true)) return;
  {
    std::lock_guard lock(mtx_);
    shuttingDown_ = true;
    producer_->LeaveBuckets(this);
    cv_.notify_all();  // adders waiting for room give up
  }
  VEKT_TRACE(StreamsClient, Debug, "~RunnelSendBuffer(): shutting down.  Flush()");
  Flush(env);
  std::unique_lock lock(mtx_);
  VEKT_TRACE(StreamsClient, Debug, "~RunnelSendBuffer(): waiting for flushers %d",
             numInUseFlushBuffers_.load());
  cv_.wait(lock, [&] {
    return numInUseFlushBuffers_ == 0 && numEnqueueFlushOps_ == 0 && numRunningCompletions_ == 0;
  });
  VEKT_TRACE(StreamsClient, Debug, "~RunnelSendBuffer(): deleting all batches");
  // Flush took every batch, so none should be left; any that is still gets its callbacks.
  while (ProducerRecordBatch* b = head_) {
    head_ = b->next_;
    b->next_ = nullptr;
    if (b->records_ != nullptr) {
      b->records_->record_->DoCallbacks(nullptr, b, 1, feedindex_, EINVAL, env);
    }
    if (b->claim_.GetClaimSz() != 0) b->claim_.pool()->ReleaseClaim(&b->claim_);
    delete b;
  }
  end_ = nullptr;
  if (rowKey_.size() != 0) {
    rowKey_.ReleaseMem();
    rowKey_ = StringRef();
  }
  if (pInfo_ != nullptr) std::exchange(pInfo_, nullptr)->DecRef();
  VEKT_TRACE(StreamsClient, Debug, "~RunnelSendBuffer(): done");
}

}  // namespace vekt::fs
