#include "table/putbuf/table_puts.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "base/check.h"
#include "base/clock.h"
#include "cluster/call/call_loop.h"
#include "cluster/client_core.h"
#include "cluster/settings/settings.h"
#include "dispatch/brief_watch.h"
#include "dispatch/idle_workers.h"
#include "dispatch/thread_pool.h"
#include "file/inode/inode.h"
#include "file/writeback/write_queue.h"
#include "table/putbuf/client_put_buffers.h"
#include "table/putbuf/flush_wait_locks.h"
#include "table/putbuf/row_block.h"
#include "table/putbuf/stream_feeds.h"
#include "table/tablet/row_key.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// The time a step took, traced when the client asks for slow steps.
class SlowOpTimer {
 public:
  explicit SlowOpTimer(const char* what) : what_(what) { timer_.Start(); }
  void Check(const TableState& table) const {
    if (const int64_t millis = timer_.SlowMillis(); millis >= 0) {
      VEKT_TRACE(Client, Err, "%s for table %s with fid %llu.%llu.%llu took %lld ms", what_,
                 table.TableName(), VEKT_FID(table.fid()), millis);
    }
  }

 private:
  const char* const what_;
  TryTimer timer_;
};

// The forks so far, counted in each child as it starts, alone; registered at load, so that no
// thread is inside a first use when a fork comes.
constinit uint32_t g_forks = 0;
[[maybe_unused]] const int g_forksCounted = pthread_atfork(nullptr, nullptr, [] { ++g_forks; });

}  // namespace

TablePuts& TablePuts::Of(TableState& table, ClientPutBuffers& client) {
  if (TablePuts* puts = table.puts().get<TablePuts>()) return *puts;
  // Buffers that nobody flushes go once they are old; a closing client has no flusher.
  if (const int err = client.StartPeriodicFlusher(); err != 0 && err != ESHUTDOWN) {
    VEKT_TRACE(Client, Err, "No periodic flusher for the puts of table %s, %s(%lld)",
               table.TableName(), STRERROR(err), err);
  }
  return table.puts().GetOrCreate<TablePuts>(table, client);
}

TablePuts::TablePuts(TableState& table, ClientPutBuffers& client)
    : table_(table), client_(client), forksAtMaking_(g_forks), putMtx_(GetFWLock(table.fid())) {}

bool TablePuts::Inherited() const { return forksAtMaking_ != g_forks; }

TablePuts::~TablePuts() {
  VEKT_CHECK(pbFlushHead_ == nullptr && putbufMap_.GetNumPutBuffers() == 0);
}

uint64_t TablePuts::unflushedPutBytes() const {
  const std::lock_guard lock(putMtx_);
  return UnflushedBytes();
}

uint64_t TablePuts::UnflushedBytes() const {
  // The rows of a buffer that a count under the lock has taken out were added under the buffer's
  // lock before it was taken, so these loads see their bytes: the sum never falls below zero.
  uint64_t bytes = unflushedPutBytes_;
  for (const AddedBytes& added : addedBytes_) bytes += added.bytes.load(std::memory_order_relaxed);
  return bytes;
}

uint64_t TablePuts::flushedPutBytes() const {
  const std::lock_guard lock(putMtx_);
  return flushedPutBytes_;
}

int TablePuts::numPutBuffers() const {
  const std::lock_guard lock(putMtx_);
  return pbufCount_;
}

bool TablePuts::NothingToFlush() const {
  // A put that came before this call on this thread, or one that it is ordered after, set the
  // flag before its buffer went in.
  if (!mayHoldPuts_.load(std::memory_order_acquire)) return true;
  const std::unique_lock lock(putMtx_, std::try_to_lock);
  if (!lock.owns_lock() || putbufMap_.size() != 0 || pbFlushHead_ != nullptr) return false;
  mayHoldPuts_.store(false, std::memory_order_relaxed);
  return true;
}

int TablePuts::numOpenBuffers() const {
  const std::lock_guard lock(putMtx_);
  return putbufMap_.GetNumPutBuffers();
}

int TablePuts::numMemFullWaiters() const {
  const std::lock_guard lock(putMtx_);
  return static_cast<int>(memFullWaiters_);
}

int TablePuts::numOrderWaiters() const {
  const std::lock_guard lock(putMtx_);
  return static_cast<int>(orderWaiters_);
}

// The failure record.

void TablePuts::set_periodic_flush_failed(int err) {
  const std::lock_guard lock(recordMtx_);
  periodicFlushError_ = err;
}

int TablePuts::check_and_clear_periodic_flush() {
  if (periodicFlushError_.load() == 0) return 0;
  const std::lock_guard lock(recordMtx_);
  const int err = periodicFlushError_.exchange(0);
  if (err != 0) {
    VEKT_TRACE(Tabletcache, Err, "A background flush/put failed for table %s, aborting operation",
               table_.TableName());
  }
  return err;
}

// Lists.

void TablePuts::AppendToList(DbClntPutBuffer** head, DbClntPutBuffer** tail,
                             DbClntPutBuffer* pbuf) {
  pbuf->next_ = nullptr;
  pbuf->prev_ = *tail;
  if (*tail != nullptr) {
    (*tail)->next_ = pbuf;
  } else {
    *head = pbuf;
  }
  *tail = pbuf;
}

void TablePuts::RemoveFromList(DbClntPutBuffer** head, DbClntPutBuffer** tail,
                               DbClntPutBuffer* pbuf) {
  if (pbuf->prev_ != nullptr) {
    pbuf->prev_->next_ = pbuf->next_;
  } else {
    *head = pbuf->next_;
  }
  if (pbuf->next_ != nullptr) {
    pbuf->next_->prev_ = pbuf->prev_;
  } else {
    *tail = pbuf->prev_;
  }
}

// Size buckets.

void TablePuts::InsertPbufInSizeBucket(DbClntPutBuffer* pbuf, uint64_t rowSize) {
  const int bucket = BucketOf(pbuf->bytesUsed_ + rowSize);
  if (pbuf->bytesUsed_ != 0 && bucket == pbuf->sizeListBucketId_) return;
  RemovePbufFromSizeBucket(pbuf);
  DbClntPutBuffer*& head = pbufBucketBySizeHead_[bucket];
  pbuf->sizeListNext_ = head;
  if (head != nullptr) head->sizeListPrev_ = pbuf;
  head = pbuf;
  pbuf->sizeListBucketId_ = bucket;
}

void TablePuts::RemovePbufFromSizeBucket(DbClntPutBuffer* pbuf) {
  // A row mutation's total, by which its buffer was filed, is the caller's and need not be the
  // sum of its rows: the bucket is the one recorded, not recomputed.
  const int bucket = pbuf->sizeListBucketId_;
  if (bucket == -1) return;
  if (pbufBucketBySizeHead_[bucket] == pbuf) pbufBucketBySizeHead_[bucket] = pbuf->sizeListNext_;
  if (pbuf->sizeListPrev_ != nullptr) pbuf->sizeListPrev_->sizeListNext_ = pbuf->sizeListNext_;
  if (pbuf->sizeListNext_ != nullptr) pbuf->sizeListNext_->sizeListPrev_ = pbuf->sizeListPrev_;
  pbuf->sizeListNext_ = pbuf->sizeListPrev_ = nullptr;
  pbuf->sizeListBucketId_ = -1;
}

DbClntPutBuffer* TablePuts::GetLargestPutBuffer() {
  for (int bucket = kNumSizeBuckets - 1; bucket >= 0; --bucket) {
    if (DbClntPutBuffer* pbuf = pbufBucketBySizeHead_[bucket]) {
      pbuf->Lock();
      RemovePbufFromSizeBucket(pbuf);
      return pbuf;
    }
  }
  return nullptr;
}

void TablePuts::CheckMemoryLimits(std::unique_lock<std::mutex>& tableLock, bool* mustWait) {
  const SlowOpTimer timer("CheckMemoryLimits");
  if (UnflushedBytes() <= g_settings.putBufferMemoryThreshold) return;
  // One buffer at most per call, taken here; those that refuse go back to their buckets. So does
  // one that another thread is taking while it waits for its feed's turn: its bytes stay counted
  // until that thread has taken it, and this pass freed none of them.
  std::vector<DbClntPutBuffer*> refused;
  while (DbClntPutBuffer* pbuf = GetLargestPutBuffer()) {
    VEKT_TRACE(Client, Debug, "CheckMemoryLimits for table %s, Flushing PutBuffer %p size = %lld",
               table_.TableName(), pbuf, pbuf->bytesUsed_);
    const int r = FlushPutBuffer(tableLock, pbuf, mustWait, false, /*waitForPermission=*/false);
    const bool taken = r == 0 && pbuf->flushed_;
    pbuf->Unlock();
    if (taken) break;
    refused.push_back(pbuf);
  }
  for (DbClntPutBuffer* pbuf : refused) {
    const std::lock_guard bufferLock(pbuf->mutex());
    InsertPbufInSizeBucket(pbuf, 0);
  }
  timer.Check(table_);
}

// Finding and making buffers.

DbClntPutBuffer* TablePuts::SearchPutBuffer(std::unique_lock<std::mutex>& tableLock,
                                            std::string_view key, uint64_t rowSize, uint32_t uid,
                                            bool* mustWait, bool* wouldWait) {
  DbClntPutBuffer* pbuf = putbufMap_.Lookup(key, uid);
  if (pbuf == nullptr) {
    VEKT_TRACE(Client, Debug, "SearchPutBuffer: Table: %s, key: %s not found", table_.TableName(),
               Printable(key));
    return nullptr;
  }
  VEKT_TRACE(Client, Debug, "SearchPutBuffer: Table: %s, key: %s found", table_.TableName(),
             Printable(key));
  // A stream tablet's buffer of other keys covers its feeds too, but takes none of their rows:
  // the row's own buffer replaces it.
  if (pbuf->isRunnel_ && !RangeTakesRow(pbuf->startKey_, pbuf->endKey_, key)) return nullptr;
  pbuf->Lock();
  // Another thread is taking it, and may let go of both locks meanwhile.
  if (pbuf->flushed_) {
    if (wouldWait != nullptr) *wouldWait = true;
    pbuf->Unlock();
    return nullptr;
  }
  if (pbuf->shouldFlush(rowSize)) {
    if (wouldWait != nullptr && MustWaitToMakeBuffer()) {
      *wouldWait = true;
      pbuf->Unlock();
      return nullptr;
    }
    VEKT_TRACE(Client, Debug, "SearchPutBuffer: Table: %s, key: %s flushed", table_.TableName(),
               Printable(key));
    (void)FlushPutBuffer(tableLock, pbuf, mustWait, false,
                         /*waitForPermission=*/wouldWait == nullptr);
    pbuf->Unlock();
    return nullptr;
  }
  *mustWait = false;
  return pbuf;
}

DbClntPutBuffer* TablePuts::CreatePutBuffer(std::string_view key, int* err,
                                            const TabletEntry* tablet) {
  const SlowOpTimer timer("CreatePutBuffer");
  DbClntPutBuffer* pbuf = DbClntPutBuffer::AllocatePutBuffer();
  pbuf->table_ = this;
  pbuf->tableHold_ = InodeRef::Share(table_.inode());
  pbuf->client_ = &client_;
  client_.BufferMade();
  pbuf->isRunnel_ = table_.isRunnel();
  *err = client_.core().AddCredentials(&pbuf->creds_);
  if (*err != 0) {
    VEKT_TRACE(Client, Err, " CreatePutBuffer: table: %s, failed to add credentials, rc %lld",
               table_.TableName(), *err);
    pbuf->Free(nullptr);
    return nullptr;
  }
  if (tablet != nullptr) {
    pbuf->tablet_ = *tablet;
  } else {
    *err = table_.GetTabletEntry(key, &pbuf->tablet_);
  }
  if (*err != 0) {
    VEKT_TRACE(Client, Err,
               " CreatePutBuffer: table: %s, %llu.%llu.%llu failed to get tablet entry rc %lld",
               table_.TableName(), VEKT_FID(pbuf->tablet_.fid()), *err);
    pbuf->Free(nullptr);
    return nullptr;
  }
  if (pbuf->isRunnel_ && GetRunnelTopicFeedSize(key) != 0) {
    GetRunnelStartAndEndKeyForPutBuffer(pbuf->tablet_.startKey(), pbuf->tablet_.endKey(), key,
                                        &pbuf->startKey_, &pbuf->endKey_);
    VEKT_TRACE(Client, Debug, "Runnel message row tablet start key %s pbuf start key %s",
               Printable(pbuf->tablet_.startKey()), Printable(pbuf->startKey_));
    VEKT_TRACE(Client, Debug, "Runnel message row tablet end key %s pbuf end key %s",
               Printable(pbuf->tablet_.endKey()), Printable(pbuf->endKey_));
  } else {
    pbuf->startKey_ = pbuf->tablet_.startKey();
    pbuf->endKey_ = pbuf->tablet_.endKey();
    VEKT_TRACE(Client, Debug, "Regular table, pbuf tablet start key %s, end key %s",
               Printable(pbuf->startKey_), Printable(pbuf->endKey_));
  }
  pbuf->ctime_ = MonotonicMicros() / 1'000'000;
  timer.Check(table_);
  return pbuf;
}

DbClntPutBuffer* TablePuts::GetPutBuffer(std::unique_lock<std::mutex>& tableLock,
                                         std::string_view key, uint64_t rowSize,
                                         bool canWaitForFlush, DbClntPutBufferWaiter* waiter,
                                         std::vector<DbClntPutBuffer*>* pbufs, int* err) {
  const SlowOpTimer timer("GetPutBuffer");
  bool mustWait = false;
  const uint32_t uid = client_.core().GetThreadLocalUserId();
  DbClntPutBuffer* pbuf = SearchPutBuffer(tableLock, key, rowSize, uid, &mustWait);
  if (pbuf == nullptr) {
    CheckMemoryLimits(tableLock, &mustWait);
    WaitForRoomInFlight(tableLock);
    tableLock.unlock();
    if (canWaitForFlush && mustWait) {
      VEKT_TRACE(Client, Debug,
                 "Table %s, Waiting for background threads. Too many pending requests.",
                 table_.TableName());
      g_WriteQueue().Wait();
      VEKT_TRACE(Client, Debug, "Table %s, Done waiting for background threads.",
                 table_.TableName());
    }
    pbuf = CreatePutBuffer(key, err);
    tableLock.lock();
    if (pbuf == nullptr) {
      VEKT_TRACE(Client, Err, "Failed to create put buffer -- table: %s, key %s",
                 table_.TableName(), Printable(key));
      return nullptr;
    }
    pbuf = InsertMadeBuffer(tableLock, pbuf, key, rowSize, uid);
  }
  if (!StaleAnswerFence::Admits(client_, gone_)) {
    pbuf->Unlock();
    *err = EAGAIN;
    return nullptr;
  }
  InsertPbufInSizeBucket(pbuf, rowSize);
  unflushedPutBytes_ += rowSize;
  if (pbufs != nullptr) InsertPbufIntoVec(pbufs, pbuf, waiter);
  timer.Check(table_);
  return pbuf;
}

DbClntPutBuffer* TablePuts::InsertMadeBuffer(std::unique_lock<std::mutex>& tableLock,
                                             DbClntPutBuffer* pbuf, std::string_view key,
                                             uint64_t rowSize, uint32_t uid) {
  bool mustWait = false;
  // Another thread may have made one for this range and user meanwhile.
  if (DbClntPutBuffer* old = SearchPutBuffer(tableLock, key, rowSize, uid, &mustWait)) {
    VEKT_TRACE(Client, Debug, "Removing old putbuf for table %s: row %s", table_.TableName(),
               Printable(key));
    pbuf->Reset();
    pbuf->FreeUnseen();
    return old;
  }
  VEKT_TRACE(Client, Debug, "Inserting to putbufMap for table %s: startKey %s, endKey %s",
             table_.TableName(), Printable(pbuf->startKey_), Printable(pbuf->endKey_));
  pbuf->valid_ = true;
  pbuf->mapUid_ = uid;
  // The tablets have changed since the ranges in the way were made: they go. A flush that waits
  // for a stream's turn lets others in meanwhile, who may have made such a range again. Nobody
  // reaches the new buffer before it is in the map, so it is locked only then: the flush may take
  // the table's lock again, which comes first. The flag is set before that loop lets the lock go:
  // the range it flushes stays in the map meanwhile, so no look at an empty table clears it.
  mayHoldPuts_.store(true, std::memory_order_release);
  while (putbufMap_.Insert(pbuf->startKey_, pbuf->endKey_, pbuf, uid) != 0) {
    FlushRangeBuffers(tableLock, pbuf->startKey_, pbuf->endKey_);
  }
  pbuf->Lock();
  if (pbuf->isRunnel_) {
    pbuf->controller_ = JoinPutBufferController(pbuf, table_.fid(), pbuf->startKey_);
  }
  client_.AddToGlobalList(pbuf);
  return pbuf;
}

void TablePuts::WaitForRoomInFlight(std::unique_lock<std::mutex>& tableLock) {
  const uint64_t limit = g_settings.putBufferMemoryThreshold;
  if (flushedPutBytes_ <= limit || pbufCount_ == 0) return;
  // A row's completion that puts: the buffer it completes counts in flight until it returns, so
  // the room it would wait for may never come. It goes on, as it does past a full write queue.
  if (CompletingPutsOnThisThread()) return;
  VEKT_TRACE(Client, Debug, "START flushing table %s, bytes = %llu, limit = %llu, buffers = %lld",
             table_.TableName(), flushedPutBytes_, limit, pbufCount_);
  ++memFullWaiters_;
  memFullCv_.wait(tableLock, [&] { return flushedPutBytes_ <= limit || pbufCount_ == 0; });
  --memFullWaiters_;
  VEKT_TRACE(Client, Debug, "DONE flushing table %s, bytes = %llu, limit = %llu, buffers = %lld",
             table_.TableName(), flushedPutBytes_, limit, pbufCount_);
}

void TablePuts::FlushRangesInTheWay(std::unique_lock<std::mutex>& tableLock,
                                    std::string_view startKey, std::string_view endKey) {
  // Ranges never overlap: one of equal bounds is the only one in the way, and is not.
  while (const KeyRange* range = putbufMap_.FindFirstInRange(startKey, endKey)) {
    if (range->startKey() == startKey && range->endKey() == endKey) return;
    FlushRangeBuffers(tableLock, startKey, endKey);
  }
}

// Buffering.

int TablePuts::PutRow(ApiCommonPut* row, uint64_t rowSize, bool flushLocked,
                      DbClntPutBufferWaiter* waiter, std::vector<DbClntPutBuffer*>* pbufs,
                      bool canWaitForFlush) {
  const SlowOpTimer timer("PutRow");
  VEKT_TRACE(Client, Debug, " -- Enter PutRow -- table: %s, rowSize = %llu", table_.TableName(),
             rowSize);
  const StringRef* key = row->getKey();
  const std::string_view keyBytes = key != nullptr ? key->view() : std::string_view();
  int err = 0;
  if (rowSize > static_cast<uint64_t>(kMaxBufferedRowBytes)) {
    VEKT_TRACE(Client, Err, "Skipping a large row for table %s, key = %s, size = %lu, limit = %lld",
               table_.TableName(), Printable(keyBytes), rowSize, kMaxBufferedRowBytes + 1);
    err = E2BIG;
  } else if (check_and_clear_periodic_flush() != 0) {
    err = EIO;
  } else if (const int started = client_.StartPeriodicFlusher();
             started != 0 && started != ESHUTDOWN) {
    // A row left in a buffer that nothing sends once it is old would wait for a flush.
    err = started;
  } else {
    std::unique_lock tableLock(putMtx_, std::defer_lock);
    if (flushLocked) {
      tableLock = std::unique_lock(putMtx_, std::adopt_lock);
    } else {
      tableLock.lock();
    }
    DbClntPutBuffer* pbuf =
        GetPutBuffer(tableLock, keyBytes, rowSize, canWaitForFlush, waiter, pbufs, &err);
    if (flushLocked) (void)tableLock.release();
    if (!flushLocked) tableLock.unlock();
    if (pbuf != nullptr) {
      pbuf->AddRow(row, rowSize);
      pbuf->Unlock();
    }
  }
  VEKT_TRACE(Client, Debug, " -- Exit PutRow -- table: %s, rowSize = %llu, err = %lld",
             table_.TableName(), rowSize, err);
  if (err == 0) timer.Check(table_);
  return err;
}

bool TablePuts::MustWaitToMakeBuffer() const {
  const uint64_t limit = g_settings.putBufferMemoryThreshold;
  return (flushedPutBytes_ > limit && pbufCount_ != 0) || g_WriteQueue().IsFull();
}

bool TablePuts::PutRowWithoutWaiting(ApiCommonPut* row, uint64_t rowSize, void (*taking)(void*),
                                     void* arg, bool mayLookUp) {
  if (table_.isRunnel() || rowSize > static_cast<uint64_t>(kMaxBufferedRowBytes) ||
      periodicFlushError() != 0 || !client_.periodicFlusherRuns()) {
    return false;
  }
  const StringRef* key = row->getKey();
  const std::string_view keyBytes = key != nullptr ? key->view() : std::string_view();
  const uint32_t uid = client_.core().GetThreadLocalUserId();
  switch (AddToOpenBuffer(row, rowSize, keyBytes, uid, taking, arg)) {
    case OpenBufferAdd::kAdded:
      return true;
    case OpenBufferAdd::kRefused:
      return false;
    case OpenBufferAdd::kNot:
      break;
  }
  // The flusher that a full buffer's queueing wakes is woken once this thread holds neither the
  // put lock nor a buffer's: the wake is a system call, which the other senders and the flushers
  // would otherwise wait out at those locks. Nothing here waits for a flusher, and nothing long
  // runs while a wake is held: the flusher taken off the idle list is out of service meanwhile,
  // and the queue's later work wakes nobody while it is not empty. So the wakes are made before a
  // new buffer is, whose tablet lookup may wait for the cluster's answer.
  HeldWakes wakes;
  std::unique_lock tableLock(putMtx_);
  // A full buffer's flush is queued as GetPutBuffer's search queues it. The queue's answer is not
  // waited for: it was not full a moment ago, and the next row that needs a buffer finds it so
  // and goes to a worker, which waits.
  bool queueFull = false;
  bool wouldWait = false;
  DbClntPutBuffer* pbuf =
      SearchPutBuffer(tableLock, keyBytes, rowSize, uid, &queueFull, &wouldWait);
  if (wouldWait) return false;
  if (pbuf == nullptr) {
    // GetPutBuffer's steps for a new buffer, but for its waits: one that would wait leaves the row
    // to a worker.
    CheckMemoryLimits(tableLock, &queueFull);
    if (MustWaitToMakeBuffer()) return false;
    tableLock.unlock();
    wakes.WakeHeld();
    std::optional<TabletEntry> cached;
    if (!mayLookUp && !table_.FindCachedTabletEntry(keyBytes, &cached.emplace())) return false;
    int err = 0;
    DbClntPutBuffer* made =
        CreatePutBuffer(keyBytes, &err, cached.has_value() ? &*cached : nullptr);
    tableLock.lock();
    if (made == nullptr) return false;
    pbuf = InsertMadeBuffer(tableLock, made, keyBytes, rowSize, uid);
  }
  if (!StaleAnswerFence::Admits(client_, gone_)) {
    pbuf->Unlock();
    return false;
  }
  // What GetPutBuffer does for the buffer it returns.
  InsertPbufInSizeBucket(pbuf, rowSize);
  unflushedPutBytes_ += rowSize;
  tableLock.unlock();
  taking(arg);
  pbuf->AddRow(row, rowSize);
  pbuf->Unlock();
  return true;
}

TablePuts::OpenBufferAdd TablePuts::AddToOpenBuffer(ApiCommonPut* row, uint64_t rowSize,
                                                    std::string_view key, uint32_t uid,
                                                    void (*taking)(void*), void* arg) {
  // The look's slot keys the line that counts the thread's bytes too: one thread-local read a row.
  const size_t slot = PutBufferMap::LookSlot();
  AddedBytes& added = addedBytes_[slot];
  // Most rows go in without the buffer's lock: a slot and the row's bytes claimed in one step
  // (DbClntPutBuffer::ClaimRow), while the look keeps the buffer in the map. A holder of the lock
  // that comes meanwhile waits for the row to be in, as it would for the lock. A row that the way
  // in refuses while it is open, or closed with nobody holding the lock, takes the lock itself. A
  // stream's stream-keyed rows carry their stream, which only the lock's way files.
  enum class Claimed { kAdded, kRefused, kNoBuffer, kLocked, kHeld };
  const bool claims = row->getARow() == nullptr;
  const auto claim = [&](DbClntPutBuffer* pbuf, int at) {
    if (!StaleAnswerFence::Admits(client_, gone_.load())) {
      pbuf->FillNoRow(at);
      return Claimed::kRefused;
    }
    added.bytes.fetch_add(rowSize, std::memory_order_relaxed);
    taking(arg);
    pbuf->FillRow(at, row, rowSize);
    return Claimed::kAdded;
  };
  DbClntPutBuffer* pbuf = nullptr;
  Claimed claimed = putbufMap_.LookOpen(
      key, uid,
      [&](DbClntPutBuffer* found) {
        pbuf = found;
        if (pbuf == nullptr) return Claimed::kNoBuffer;
        if (claims) {
          if (const int at = pbuf->ClaimRow(rowSize); at != RowIntake::kNone)
            return claim(pbuf, at);
        }
        // In the map, it holds its maker's reference, which goes only once a removal has taken it
        // out, and a buffer leaves the map under its own lock.
        if (!pbuf->IntakeShut() && pbuf->TryLock()) return Claimed::kLocked;
        pbuf->HoldRef();
        return Claimed::kHeld;
      },
      slot);
  // One there already has closed the way for a moment (the slots' rows counted, or a row added):
  // the row watches for it to let go, up to kOpenWatchNanos, rather than queue on the lock, where
  // each waiter in turn would close the way again for the others. It watches outside the look,
  // which a removal of the buffer waits for, holding a reference instead, and sleeps on the lock
  // only once the watch is over. A buffer taken out of the map meanwhile is left closed as it is
  // let go, and a claim that passes finds the buffer open as a look would.
  if (claimed == Claimed::kHeld && claims && IdleWorkers::SpinningPays()) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kOpenWatchNanos);
    for (unsigned i = 1;; ++i) {
      CpuRelaxOnce();
      if (!pbuf->IntakeShut()) {
        if (const int at = pbuf->ClaimRow(rowSize); at != RowIntake::kNone) {
          claimed = claim(pbuf, at);
          pbuf->DropRef();
          return claimed == Claimed::kAdded ? OpenBufferAdd::kAdded : OpenBufferAdd::kRefused;
        }
        if (!pbuf->IntakeShut() && pbuf->TryLock()) break;
      }
      if (i % 16 == 0 && std::chrono::steady_clock::now() >= until) {
        pbuf->Lock();
        break;
      }
    }
  } else if (claimed == Claimed::kHeld) {
    pbuf->Lock();
  }
  switch (claimed) {
    case Claimed::kAdded:
      return OpenBufferAdd::kAdded;
    case Claimed::kRefused:
      return OpenBufferAdd::kRefused;
    case Claimed::kNoBuffer:
      return OpenBufferAdd::kNot;
    case Claimed::kLocked:
    case Claimed::kHeld:
      break;
  }
  const bool held = claimed == Claimed::kHeld;
  // What the buffer's intake would have taken had it been open: rows that the put lock's way
  // adds to the buffer it finds, short of a move to another size bucket than the next. A row that
  // the buffer takes only filed in a later bucket goes in here too when the put lock is free (it
  // comes before the buffer's, so it is only tried): the put lock's way would leave the intake
  // closed meanwhile, sending every other sender of the buffer that way behind it.
  OpenBufferAdd result = OpenBufferAdd::kNot;
  std::unique_lock<std::mutex> tableLock;
  if (rowSize <= pbuf->OpenRoom() || FilesForRow(pbuf, rowSize, tableLock)) {
    result = StaleAnswerFence::Admits(client_, gone_.load()) ? OpenBufferAdd::kAdded
                                                             : OpenBufferAdd::kRefused;
  }
  if (tableLock.owns_lock()) {
    if (result == OpenBufferAdd::kAdded) InsertPbufInSizeBucket(pbuf, rowSize);
    tableLock.unlock();
  }
  if (result == OpenBufferAdd::kAdded) {
    added.bytes.fetch_add(rowSize, std::memory_order_relaxed);
    taking(arg);
    pbuf->AddRow(row, rowSize);
  }
  if (!held) {
    pbuf->Unlock();
    return result;
  }
  // Open, it still holds its maker's reference; else this may have been the last.
  --pbuf->pbRef_;
  pbuf->UnlockAndInternalFree();
  return result;
}

bool TablePuts::FilesForRow(const DbClntPutBuffer* pbuf, uint64_t rowSize,
                            std::unique_lock<std::mutex>& tableLock) {
  // As the put lock's way finds it: open, filed, and with room for the row.
  if (!pbuf->valid_ || pbuf->flushed_ || pbuf->isRunnel_ || pbuf->sizeListBucketId_ == -1 ||
      pbuf->shouldFlush(rowSize)) {
    return false;
  }
  tableLock = std::unique_lock(putMtx_, std::try_to_lock);
  return tableLock.owns_lock();
}

int TablePuts::PutRowMut(std::string_view key, std::deque<ApiCommonPut*> putList,
                         std::deque<int> putSizes, DbClntPutBufferWaiter* waiter,
                         std::vector<DbClntPutBuffer*>* pbufs, int totBytes) {
  VEKT_TRACE(Client, Debug, " -- Enter PutRowMut -- table: %s, key :%s numElem = %lld, tot=%lld",
             table_.TableName(), Printable(key), putList.size(), totBytes);
  if (check_and_clear_periodic_flush() != 0) return EIO;
  if (putList.size() != putSizes.size()) return EINVAL;
  int err = 0;
  std::unique_lock tableLock(putMtx_);
  DbClntPutBuffer* pbuf = GetPutBuffer(tableLock, key, static_cast<uint64_t>(int64_t{totBytes}),
                                       true, waiter, pbufs, &err);
  tableLock.unlock();
  if (pbuf == nullptr) {
    VEKT_TRACE(Client, Debug, " -- Error PutRowMut -- table: %s, totalBytes=%lld err=%lld",
               table_.TableName(), totBytes, err);
    return ENOMEM;
  }
  VEKT_CHECK(!pbuf->flushed_);
  while (!putList.empty()) {
    pbuf->AddRow(putList.front(), static_cast<uint64_t>(int64_t{putSizes.front()}));
    putList.pop_front();
    putSizes.pop_front();
  }
  pbuf->Unlock();
  return 0;
}

int TablePuts::SendRowHere(ApiCommonPut* row, uint64_t rowSize, bool* sent) {
  *sent = false;
  // A stream's rows take their feed's turn, which only its buffers keep.
  if (table_.isRunnel()) return 0;
  const StringRef* key = row->getKey();
  const std::string_view keyBytes = key != nullptr ? key->view() : std::string_view();
  const uint32_t uid = client_.core().GetThreadLocalUserId();
  {
    const std::lock_guard tableLock(putMtx_);
    if (putbufMap_.Lookup(keyBytes, uid) != nullptr) return 0;
  }
  *sent = true;
  VEKT_TRACE(Client, Debug, " -- Enter SendRowHere -- table: %s, rowSize = %llu",
             table_.TableName(), rowSize);
  if (rowSize > static_cast<uint64_t>(kMaxBufferedRowBytes)) {
    VEKT_TRACE(Client, Err, "Skipping a large row for table %s, key = %s, size = %lu, limit = %lld",
               table_.TableName(), Printable(keyBytes), rowSize, kMaxBufferedRowBytes + 1);
    return E2BIG;
  }
  if (check_and_clear_periodic_flush() != 0) return EIO;
  // The limits that a writer meets when it makes a buffer.
  bool mustWait = false;
  {
    std::unique_lock tableLock(putMtx_);
    CheckMemoryLimits(tableLock, &mustWait);
    WaitForRoomInFlight(tableLock);
  }
  if (mustWait) g_WriteQueue().Wait();
  int err = 0;
  DbClntPutBuffer* pbuf = CreatePutBuffer(keyBytes, &err);
  if (pbuf == nullptr) return err;
  {
    std::unique_lock tableLock(putMtx_);
    FlushRangesInTheWay(tableLock, pbuf->startKey_, pbuf->endKey_);
    if (!StaleAnswerFence::Admits(client_, gone_)) {
      tableLock.unlock();
      pbuf->Free(nullptr);
      return EAGAIN;
    }
    // Taken for flushing as it is made: it holds this row only, and is sent here.
    const std::lock_guard bufferLock(pbuf->mutex());
    pbuf->valid_ = true;
    pbuf->mapUid_ = uid;
    pbuf->AddRow(row, rowSize);
    mayHoldPuts_.store(true, std::memory_order_release);
    AppendToList(&pbFlushHead_, &pbFlushTail_, pbuf);
    ++pbufCount_;
    flushedPutBytes_ += pbuf->bytesUsed_;
    pbuf->flushed_ = true;
  }
  // The row is ordered against later ones now. A pool worker's queued handles go to others
  // while it waits for the reply, rather than wait behind it.
  VektThreadPool::LetOthersTakeTheRest();
  // With the reference the maker holds, which a queued buffer passes to the write queue.
  JNIEnv_* env = nullptr;
  (void)pbuf->FlushWrite(&env);
  pbuf->Free(env);
  VEKT_TRACE(Client, Debug, " -- Exit SendRowHere -- table: %s", table_.TableName());
  return 0;
}

int TablePuts::FlushSpecificPutBuffers(std::vector<DbClntPutBuffer*>* pbufs,
                                       DbClntPutBufferWaiter* waiter, bool shouldBlock,
                                       bool sendHere) {
  VEKT_TRACE(Client, Debug, " -- Enter FlushSpecificPutBuffers -- table %s, count = %lld",
             table_.TableName(), pbufs->size());
  int err = 0;
  std::vector<DbClntPutBuffer*> taken;
  std::vector<DbClntPutBuffer*>* const here = sendHere && !shouldBlock ? &taken : nullptr;
  std::unique_lock tableLock(putMtx_);
  for (DbClntPutBuffer* pbuf : *pbufs) {
    pbuf->Lock();
    if (!shouldBlock) --pbuf->pbRef_;
    if (!pbuf->valid_) {
      if (shouldBlock) {
        pbuf->Unlock();
      } else {
        pbuf->UnlockAndInternalFree();
      }
      continue;
    }
    if (!pbuf->flushed_) {
      bool mustWait = false;
      // A stream feed's buffer waits in the taking for the feed's older buffers to have been sent,
      // which a second buffer of the feed taken here would wait for this thread to do: it goes to
      // the flushers.
      const int r = FlushPutBuffer(tableLock, pbuf, &mustWait, false, /*waitForPermission=*/true,
                                   pbuf->controller_ == nullptr ? here : nullptr);
      if (err == 0 && r != 0 && r != EBUSY && r != ENOMSG) err = r;
    }
    // Without shouldBlock this thread gave its reference up; the buffer is still valid here, so
    // the maker's reference keeps it until the unlock.
    pbuf->Unlock();
  }
  if (shouldBlock) {
    if (waiter != nullptr) WaitFor(tableLock, *waiter);
    for (DbClntPutBuffer* pbuf : *pbufs) {
      if (err == 0 && pbuf->flushError_ != 0) err = pbuf->flushError_;
    }
    tableLock.unlock();
    for (DbClntPutBuffer* pbuf : *pbufs) pbuf->Free(nullptr);
  } else {
    tableLock.unlock();
  }
  pbufs->clear();
  // As a flusher sends a queued buffer, and with the reference the queue would have had. The
  // outcome reaches the rows' own callbacks, as it does from a flusher.
  if (!taken.empty()) VektThreadPool::LetOthersTakeTheRest();
  JNIEnv_* env = nullptr;
  for (DbClntPutBuffer* pbuf : taken) {
    (void)pbuf->FlushWrite(&env);
    pbuf->Free(env);
  }
  VEKT_TRACE(Client, Debug, " -- Exit FlushSpecificPutBuffers -- table %s, err %u",
             table_.TableName(), err);
  return err;
}

}  // namespace vekt::fs
