// A table's flushes: taking its buffers for flushing, waiting for them, and the order of flushes
// that share keys. The rest of `TablePuts` is in table_puts.cc.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/check.h"
#include "cluster/call/call_loop.h"
#include "file/writeback/write_queue.h"
#include "table/putbuf/client_put_buffers.h"
#include "table/putbuf/row_block.h"
#include "table/putbuf/stream_feeds.h"
#include "table/putbuf/table_puts.h"
#include "table/request/api_common.h"
#include "table/tablet/row_key.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Paths forgotten after a table was found gone from them, in every client: a stamp of opens.
std::atomic<uint64_t> g_pathsForgotten = 0;

}  // namespace

bool TablePuts::RangesOverlap(const DbClntPutBuffer& a, const DbClntPutBuffer& b) {
  return (b.endKey_.empty() || CompareKeys(a.startKey_, b.endKey_) < 0) &&
         (a.endKey_.empty() || CompareKeys(b.startKey_, a.endKey_) < 0);
}

// Taking buffers for flushing.

int TablePuts::FlushPutBuffer(std::unique_lock<std::mutex>& tableLock, DbClntPutBuffer* pbuf,
                              bool* mustWait, bool periodicFlush, bool waitForPermission,
                              std::vector<DbClntPutBuffer*>* sendHere) {
  *mustWait = false;
  if (!pbuf->valid_) return 0;
  if (pbuf->flushed_) return EBUSY;
  int result = 0;
  if (PutBufferController* controller = pbuf->controller_;
      controller != nullptr && !controller->GetFlushPermission(pbuf)) {
    if (!waitForPermission) return EPERM;
    // Marked, so that others wait for this thread, and held, while no lock is.
    pbuf->HoldRef();
    pbuf->flushed_ = true;
    pbuf->Unlock();
    tableLock.unlock();
    controller->GetFlushPermissionBlock(pbuf);
    tableLock.lock();
    pbuf->Lock();
    --pbuf->pbRef_;  // The maker's reference is still held: the buffer is not queued yet.
    result = ENOMSG;
  }
  VEKT_TRACE(Client, Debug, "Removing from putbufMap for table %s: startKey %s, endKey %s",
             table_.TableName(), Printable(pbuf->startKey_), Printable(pbuf->endKey_));
  putbufMap_.Remove(pbuf->startKey_, pbuf->mapUid_);
  client_.RemoveFromGlobalList(pbuf);
  AppendToList(&pbFlushHead_, &pbFlushTail_, pbuf);
  ++pbufCount_;
  RemovePbufFromSizeBucket(pbuf);
  // A row mutation counts here by the total its caller gave, in the buffer by its rows' sizes.
  unflushedPutBytes_ -= std::min(UnflushedBytes(), pbuf->bytesUsed_);
  flushedPutBytes_ += pbuf->bytesUsed_;
  pbuf->flushed_ = true;
  pbuf->WakeWaitersOnMarkForFlush();
  // From here the sender owns the rows; this thread touches only what the locks guard.
  if (sendHere != nullptr) {
    sendHere->push_back(pbuf);
    return result;
  }
  VEKT_TRACE(Client, Debug, " -- Enter EnqueueFlush -- table %s, periodicFlush = %lld",
             table_.TableName(), periodicFlush);
  pbuf->queued_ = true;
  *mustWait = g_WriteQueue().Enq(pbuf);
  return result;
}

// A stream feed's buffers may go only oldest first, and those of one range are filed by user: so
// first the buffers that may go now, then those that must wait for their turn, and last those that
// another thread is taking. Waiting for a buffer's turn while an older one of the same range is
// left untaken would wait for ever.
DbClntPutBuffer* TablePuts::NextToTake(const KeyRange& range) {
  DbClntPutBuffer* waits = nullptr;
  DbClntPutBuffer* taken = nullptr;
  DbClntPutBuffer* goes = nullptr;
  range.forEachBuffer([&](DbClntPutBuffer* pbuf) {
    if (goes != nullptr) return;
    const std::lock_guard bufferLock(pbuf->mutex());
    if (pbuf->flushed_) {
      if (taken == nullptr) taken = pbuf;
    } else if (pbuf->controller_ == nullptr || pbuf->controller_->GetFlushPermission(pbuf)) {
      goes = pbuf;
    } else if (waits == nullptr) {
      waits = pbuf;
    }
  });
  if (goes != nullptr) return goes;
  return waits != nullptr ? waits : taken;
}

int TablePuts::FlushRangeBuffersOf(std::unique_lock<std::mutex>& tableLock, KeyRange* range) {
  int err = 0;
  while (DbClntPutBuffer* pbuf = NextToTake(*range)) {
    pbuf->Lock();
    bool mustWait = false;
    const int r = FlushPutBuffer(tableLock, pbuf, &mustWait, false, /*waitForPermission=*/true);
    if (err == 0) err = r;
    if (r != EBUSY) {
      pbuf->Unlock();
      continue;
    }
    // Another thread is taking it and waits for its controller: wait for it, holding the range
    // and the buffer, whose last reference may go meanwhile.
    range->IncWaiterCount();
    pbuf->HoldRef();
    MarkFlushWaiter waiter;
    pbuf->AddWaiterOnMarkForFlush(&waiter);
    pbuf->Unlock();
    tableLock.unlock();
    {
      std::unique_lock bufferLock(pbuf->mutex());
      pbuf->WaitOnMarkForFlush(bufferLock, &waiter);
    }
    pbuf->Free(nullptr);
    tableLock.lock();
    range->DecWaiterCount();
  }
  return err;
}

void TablePuts::FlushEveryRange(std::unique_lock<std::mutex>& tableLock) {
  KeyRange* range = putbufMap_.First();
  while (range != nullptr) {
    KeyRange* next = putbufMap_.Next(range);
    const int r = FlushRangeBuffersOf(tableLock, range);
    putbufMap_.RemoveRange(range);
    // The lock was released: the map may have changed under the walk.
    range = r == EBUSY || r == ENOMSG ? putbufMap_.First() : next;
  }
}

void TablePuts::FlushRangeBuffers(std::unique_lock<std::mutex>& tableLock,
                                  std::string_view startKey, std::string_view endKey) {
  VEKT_TRACE(Client, Debug, " -- Enter FlushRangeBuffers -- Table: %s, startKey: %s",
             table_.TableName(), Printable(startKey));
  KeyRange* range = putbufMap_.FindFrom(startKey);
  while (range != nullptr) {
    if (!endKey.empty() && !range->startKey().empty() &&
        CompareKeys(range->startKey(), endKey) >= 0) {
      break;
    }
    KeyRange* next = putbufMap_.Next(range);
    const int r = FlushRangeBuffersOf(tableLock, range);
    putbufMap_.RemoveRange(range);
    range = r == EBUSY || r == ENOMSG ? putbufMap_.FindFrom(startKey) : next;
  }
}

void TablePuts::InsertPbufIntoVec(std::vector<DbClntPutBuffer*>* pbufs, DbClntPutBuffer* pbuf,
                                  DbClntPutBufferWaiter* waiter) {
  if (std::find(pbufs->rbegin(), pbufs->rend(), pbuf) != pbufs->rend()) return;
  pbufs->push_back(pbuf);
  pbuf->HoldRef();
  if (waiter != nullptr) {
    ++waiter->count;
    pbuf->waiters_.push_back(waiter);
  }
}

bool TablePuts::AwaitedHere::operator()(const DbClntPutBuffer& pbuf) {
  if (!inCallback_) return true;
  // Answered, its rows are stored or have failed: what is left of it is its callbacks.
  if (pbuf.answered_) return false;
  // A later flush that overlaps one answered stale waits for it, whatever keys it holds, unless
  // it has gone past that wait already; a stream's buffers wait for none.
  const bool waitsOnCallbacks =
      pbuf.answeringStale_ ||
      (!pbuf.orderWaitOver_ && !pbuf.isRunnel_ &&
       std::ranges::any_of(waitOnCallbacks_, [&](const DbClntPutBuffer* earlier) {
         return RangesOverlap(pbuf, *earlier);
       }));
  if (waitsOnCallbacks) {
    waitOnCallbacks_.push_back(&pbuf);
    return false;
  }
  return !CompletingOnThisThread(&pbuf);
}

void TablePuts::WaitFor(std::unique_lock<std::mutex>& tableLock, DbClntPutBufferWaiter& waiter) {
  const auto done = [&] { return waiter.count <= 0; };
  WriteQueue& queue = g_WriteQueue();
  if (!CompletingPutsOnThisThread() || !queue.OnFlusher()) {
    waiter.cv.wait(tableLock, done);
    return;
  }
  // A row's callback on a flusher. The flushes it waits for may need a flusher to take their
  // answers, and every flusher may be waiting so: this one runs queued buffers meanwhile, and
  // looks again now and then, as an answer queued later wakes no waiter. A buffer run so may
  // wait in turn; past kMostNested such waits on one stack, the innermost only waits, and has
  // another flusher started should none be free for what is queued meanwhile.
  constexpr auto kLookAgain = std::chrono::milliseconds(1);
  constexpr int kMostNested = 16;
  thread_local int nested = 0;
  while (!done()) {
    bool ran = false;
    if (nested < kMostNested) {
      tableLock.unlock();
      ++nested;
      ran = queue.RunOneQueued();
      --nested;
      tableLock.lock();
    } else {
      tableLock.unlock();
      queue.AddFlusherIfNoneIsFree();
      tableLock.lock();
    }
    if (!ran) (void)waiter.cv.wait_for(tableLock, kLookAgain, done);
  }
}

int TablePuts::FlushRange(std::string_view key) {
  VEKT_TRACE(Client, Debug, " -- Enter FlushRange -- table %s", table_.TableName());
  std::unique_lock tableLock(putMtx_);
  if (KeyRange* range = putbufMap_.RangeOf(key)) {
    (void)FlushRangeBuffersOf(tableLock, range);
    putbufMap_.RemoveRange(range);
  }
  DbClntPutBufferWaiter waiter;
  AwaitedHere awaited;
  for (DbClntPutBuffer* pbuf = pbFlushHead_; pbuf != nullptr; pbuf = pbuf->next_) {
    // Every buffer, in order: one outside the range may hold back one inside it.
    if (!awaited(*pbuf) || !RangeHolds(pbuf->startKey_, pbuf->endKey_, key)) continue;
    ++waiter.count;
    pbuf->waiters_.push_back(&waiter);
  }
  WaitFor(tableLock, waiter);
  VEKT_TRACE(Client, Debug, " -- Exit FlushRange -- table %s", table_.TableName());
  return 0;
}

int TablePuts::FlushPutBuffers(bool takeRecord) {
  // A forked child's copy of its parent's buffers: the parent sends those rows, and none of the
  // threads that would send or answer them runs here. Sent again they would be stored twice, and
  // waited for, with their locks and the rows that the parent's threads were placing at the fork,
  // they never end. The child leaves them, as it may end its parent's connections.
  if (Inherited()) return 0;
  VEKT_TRACE(Client, Debug, " -- Enter FlushPutBuffers -- table %s, numPutBuffers = %lld",
             table_.TableName(), numPutBuffers());
  {
    std::unique_lock tableLock(putMtx_);
    FlushEveryRange(tableLock);
    // Exactly what is in flight now: this call's buffers and those queued before it, but for those
    // that a row's callback may not wait for.
    DbClntPutBufferWaiter waiter;
    AwaitedHere awaited;
    for (DbClntPutBuffer* pbuf = pbFlushHead_; pbuf != nullptr; pbuf = pbuf->next_) {
      if (!awaited(*pbuf)) continue;
      ++waiter.count;
      pbuf->waiters_.push_back(&waiter);
    }
    WaitFor(tableLock, waiter);
  }
  const int err = takeRecord ? check_and_clear_periodic_flush() : periodicFlushError();
  VEKT_TRACE(Client, Debug, " -- Exit FlushPutBuffers -- table %s", table_.TableName());
  return err;
}

void TablePuts::SendPutBuffers() {
  if (Inherited()) return;
  std::unique_lock tableLock(putMtx_);
  FlushEveryRange(tableLock);
}

int TablePuts::FlushStreamPutBuffers(uint64_t streamId) {
  VEKT_TRACE(Client, Debug, " -- Enter FlushPutBuffers -- table %s, streamId = %lld",
             table_.TableName(), streamId);
  const auto holds = [streamId](const DbClntPutBuffer& pbuf) {
    return std::find(pbuf.streams_.begin(), pbuf.streams_.end(), streamId) != pbuf.streams_.end();
  };
  std::vector<DbClntPutBuffer*> pbufs;
  DbClntPutBufferWaiter waiter;
  int inFlight = 0;
  int open = 0;
  {
    const std::lock_guard tableLock(putMtx_);
    // A buffer in flight takes no more rows, and is reset only once this lock has taken it off the
    // flush list: its streams stay.
    AwaitedHere awaited;
    for (DbClntPutBuffer* pbuf = pbFlushHead_; pbuf != nullptr; pbuf = pbuf->next_) {
      ++inFlight;
      if (!awaited(*pbuf) || !holds(*pbuf)) continue;
      // Held, as the open ones are, so that its outcome can be read once it is clean.
      InsertPbufIntoVec(&pbufs, pbuf, &waiter);
    }
    for (KeyRange* range = putbufMap_.First(); range != nullptr; range = putbufMap_.Next(range)) {
      range->forEachBuffer([&](DbClntPutBuffer* pbuf) {
        const std::lock_guard bufferLock(pbuf->mutex());
        if (holds(*pbuf)) InsertPbufIntoVec(&pbufs, pbuf, &waiter);
      });
    }
    open = putbufMap_.GetNumPutBuffers();
  }
  const int awaited = waiter.count;
  const int err = FlushSpecificPutBuffers(&pbufs, &waiter, /*shouldBlock=*/true);
  VEKT_TRACE(Client, Debug,
             " -- Exit FlushPutBuffers -- table %s, streamId = %lld buffersFlushed %lld/%lld",
             table_.TableName(), streamId, awaited, open + inFlight);
  return err;
}

int FlushTablePutBuffers(TableState& table, bool takeRecord) {
  auto* puts = table.puts().get<TablePuts>();
  return puts != nullptr ? puts->FlushPutBuffers(takeRecord) : 0;
}

template <typename SharesAKey>
bool TablePuts::HeldBackByEarlier(const DbClntPutBuffer* pbuf, SharesAKey&& sharesAKey) const {
  // The flush list is in the order buffers were taken, which is the order the flushers take them
  // from the queue: each earlier one is being sent, or waits for one earlier still.
  for (const DbClntPutBuffer* other = pbFlushHead_; other != nullptr && other != pbuf;
       other = other->next_) {
    if (other->answered_ || !RangesOverlap(*pbuf, *other)) continue;
    if (!other->keysInOrder_ || sharesAKey(other)) return true;
  }
  return false;
}

void TablePuts::Requeue(const std::vector<DbClntPutBuffer*>& requeue) {
  // Its flusher's Free gives the parked reference back.
  for (DbClntPutBuffer* pbuf : requeue) (void)g_WriteQueue().Enq(pbuf);
}

void TablePuts::OrderChanged(std::vector<DbClntPutBuffer*>* requeue) {
  if (orderWaiters_ == 0) return;
  orderCv_.notify_all();
  // In list order: one let go here is not answered, so the later ones that share its keys stay.
  for (DbClntPutBuffer* pbuf = pbFlushHead_; pbuf != nullptr && numParked_ > 0;
       pbuf = pbuf->next_) {
    if (!pbuf->parked_ || HeldBackByEarlier(pbuf, [pbuf](const DbClntPutBuffer* other) {
          return RowsShareAKey(other->vektPutVec_, pbuf->vektPutVec_);
        })) {
      continue;
    }
    pbuf->parked_ = false;
    --numParked_;
    --orderWaiters_;
    requeue->push_back(pbuf);
  }
}

bool TablePuts::WaitForEarlierFlushesOfItsKeys(DbClntPutBuffer* pbuf, bool sends,
                                               StaleKeys* staleKeys, bool* parked) {
  // The parked buffers this flush lets go. Declared ahead of the put lock, it queues them on every
  // way out once the lock is let go.
  struct QueuedAfterTheLock {
    ~QueuedAfterTheLock() { Requeue(buffers); }
    std::vector<DbClntPutBuffer*> buffers;
  } requeue;
  std::unique_lock tableLock(putMtx_);
  if (!sends) {
    pbuf->answered_ = true;
    pbuf->orderWaitOver_ = true;
    OrderChanged(&requeue.buffers);
    return false;
  }
  if (!std::exchange(pbuf->keysInOrder_, true)) OrderChanged(&requeue.buffers);
  if (pbuf->isRunnel_) {
    pbuf->orderWaitOver_ = true;
    return false;
  }
  // What this flush found of the earlier buffers whose keys it compared with its own. Only
  // buffers ahead of this one on the flush list are looked up here, and a buffer is on it once,
  // so a pointer here names one buffer for as long as this flush waits.
  struct Compared {
    const DbClntPutBuffer* other;
    bool shares;
  };
  std::array<Compared, 32> compared;
  size_t numCompared = 0;
  const auto sharesAKey = [&](const DbClntPutBuffer* other) {
    for (size_t i = 0; i < numCompared; ++i) {
      if (compared[i].other == other) return compared[i].shares;
    }
    const bool shares = RowsShareAKey(other->vektPutVec_, pbuf->vektPutVec_);
    if (numCompared < compared.size()) compared[numCompared++] = {other, shares};
    return shares;
  };
  const auto mustWait = [&] { return HeldBackByEarlier(pbuf, sharesAKey); };
  if (mustWait()) {
    VEKT_TRACE(Client, Debug,
               "FlushPut: table %s, pbuf %p waits for an earlier flush of some of its keys",
               table_.TableName(), pbuf);
    ++orderWaiters_;
    if (parked != nullptr) {
      // Off its flusher: the earlier flush may need one to end.
      pbuf->HoldRef();
      pbuf->parked_ = true;
      ++numParked_;
      *parked = true;
      return false;
    }
    // Those it let go are behind it and need not wait for it: they go before it waits. What it
    // waits for is looked at again under the lock.
    if (!requeue.buffers.empty()) {
      tableLock.unlock();
      Requeue(std::exchange(requeue.buffers, {}));
      tableLock.lock();
    }
    orderCv_.wait(tableLock, [&] { return !mustWait(); });
    --orderWaiters_;
  }
  pbuf->orderWaitOver_ = true;
  if (!pbuf->behindStale_) return false;
  // Marks that come later find it sending, too late to hold any of its rows back.
  *staleKeys = std::move(pbuf->staleKeys_);
  pbuf->staleKeys_.clear();
  return true;
}

void TablePuts::AnswerStaleBehind(DbClntPutBuffer* pbuf, bool passOn) {
  // The keys that its rows' retries take, made before the lock: the buffers behind it hold back
  // their rows of those keys only.
  std::shared_ptr<std::vector<std::string>> keys;
  if (passOn && !pbuf->isRunnel_) {
    keys = std::make_shared<std::vector<std::string>>();
    keys->reserve(pbuf->vektPutVec_.size());
    for (ApiCommonPut* row : pbuf->vektPutVec_) {
      const StringRef* key = row->getKey();
      keys->emplace_back(key != nullptr ? key->view() : std::string_view());
    }
    std::sort(keys->begin(), keys->end());
    keys->erase(std::unique(keys->begin(), keys->end()), keys->end());
  }
  std::unique_lock tableLock(putMtx_);
  // Its rows are being completed: until it is answered, the flushes behind it that overlap it
  // wait without reading its keys.
  pbuf->keysInOrder_ = false;
  pbuf->answeringStale_ = true;
  // Under way from here until it is clean: rows put meanwhile by a caller that orders them behind
  // the retries (StaleAnswerFence) wait for those to take their places.
  if (!std::exchange(pbuf->staleCounted_, true)) client_.BeginStaleAnswer();
  // One whose own rows were all held back passes nothing on: what was open or waiting then holds
  // back its rows of those keys already.
  if (keys == nullptr) return;
  // The open buffers of its range join the flush list behind it, and with the others there that
  // have not yet sent anything hold back their rows of its keys. A buffer behind it that shares
  // one of its keys waits for its answer, so is among them.
  FlushRangeBuffers(tableLock, pbuf->startKey_, pbuf->endKey_);
  bool behind = false;
  for (DbClntPutBuffer* other = pbFlushHead_; other != nullptr; other = other->next_) {
    if (other == pbuf) {
      behind = true;
    } else if (behind && !other->answered_ && !other->isRunnel_ && RangesOverlap(*pbuf, *other)) {
      other->behindStale_ = true;
      other->staleKeys_.push_back(keys);
      if (!std::exchange(other->staleCounted_, true)) client_.BeginStaleAnswer();
    }
  }
}

void TablePuts::TableReplaced() {
  std::unique_lock tableLock(putMtx_);
  // A fenced row placed from here would be in no buffer counted below: it is refused.
  gone_ = true;
  ++forgetting_;
  // Counted first: a mutation's run that waited before this refuses its row at its fence, and
  // waits again. The open buffers join the flush list, where they are counted too.
  const auto count = [&] {
    for (DbClntPutBuffer* pbuf = pbFlushHead_; pbuf != nullptr; pbuf = pbuf->next_) {
      if (!pbuf->answered_ && !pbuf->isRunnel_ && !std::exchange(pbuf->staleCounted_, true)) {
        client_.BeginStaleAnswer();
      }
    }
  };
  count();
  FlushRangeBuffers(tableLock, {}, {});
  count();
}

void TablePuts::PathForgotten() {
  // Counted after the lookup went: an open stamped with this or later resolves the path afresh.
  const uint64_t stamp = g_pathsForgotten.fetch_add(1) + 1;
  const std::lock_guard tableLock(putMtx_);
  if (forgetting_ > 0) --forgetting_;
  forgottenAt_ = std::max(forgottenAt_, stamp);
}

bool TablePuts::gone() const {
  const std::lock_guard tableLock(putMtx_);
  return gone_;
}

uint64_t TablePuts::StampOpen() { return g_pathsForgotten.load(); }

void TablePuts::OpenedAgain(uint64_t begun) {
  const std::lock_guard tableLock(putMtx_);
  if (forgetting_ == 0 && begun >= forgottenAt_) gone_ = false;
}

void TablePuts::FlushAnswered(DbClntPutBuffer* pbuf) {
  std::vector<DbClntPutBuffer*> requeue;
  {
    const std::lock_guard tableLock(putMtx_);
    pbuf->answered_ = true;
    OrderChanged(&requeue);
  }
  Requeue(requeue);
}

void TablePuts::MarkPutBufferClean(DbClntPutBuffer* pbuf) {
  VEKT_TRACE(Client, Debug, "--- Enter MarkPutBufferClean -- table %s, pbuf = %p",
             table_.TableName(), pbuf);
  // Kept for after the lock: the client's buffers outlive every buffer made for them.
  ClientPutBuffers& client = client_;
  bool staleEnds = false;
  bool wakeWriters = false;
  std::vector<DbClntPutBuffer*> requeue;
  {
    const std::lock_guard tableLock(putMtx_);
    staleEnds = std::exchange(pbuf->staleCounted_, false);
    --pbufCount_;
    RemoveFromList(&pbFlushHead_, &pbFlushTail_, pbuf);
    if (pbFlushHead_ == nullptr && putbufMap_.size() == 0) {
      mayHoldPuts_.store(false, std::memory_order_relaxed);
    }
    flushedPutBytes_ -= pbuf->bytesUsed_;
    // The counts they wait for changed under the lock: a writer woken after it misses nothing.
    wakeWriters = memFullWaiters_ > 0;
    OrderChanged(&requeue);
    // Registered under the put lock, on buffers it finds on the flush list or open. A waiter lives
    // on its thread's stack, which it may leave as soon as it holds the lock again: it is told
    // under the lock.
    for (DbClntPutBufferWaiter* waiter : pbuf->waiters_) {
      if (--waiter->count <= 0) waiter->cv.notify_all();
    }
    pbuf->waiters_.clear();
  }
  // The table outlives the buffer, which holds it.
  if (wakeWriters) memFullCv_.notify_all();
  Requeue(requeue);
  // Off the flush list, the buffer is reached only by those who hold it, under its own lock; its
  // flushError_, which a waiter may read now, stays.
  {
    const std::lock_guard bufferLock(pbuf->mutex());
    pbuf->Reset();
  }
  // Its rows' callbacks have returned, having taken their retries' places.
  if (staleEnds) client.EndStaleAnswer();
}

}  // namespace vekt::fs
