// A put buffer: the mutations that one user makes to one key range of one table, sent as one put
// request. Made by its table's puts (TablePuts) when a row finds no open buffer, filled under its
// lock, taken for flushing, sent by a write-queue flusher (FlushWrite), cleaned by its table and
// freed by its last holder.
//
// A queued buffer's flush holds no flusher while it waits: for an earlier flush of its keys it
// is parked on its table, which queues it again once none holds it back; for its first request's
// reply it is the reply's, whose read on the RPC thread queues it again. A flusher then goes on
// with the flush where it stopped, as the buffer's user: the rest of the requests, the rows'
// callbacks and the hand-back to the table. A flush made on the caller's thread (SendRowHere, a
// flush with `sendHere`) waits instead, and its callbacks run on that thread.
//
// Locks, in this order: the table's put lock (TablePuts), the buffer's lock, then the client's
// list lock (ClientPutBuffers) or the controller registry's. The buffer's lock guards its rows,
// counters, flags and mark-for-flush waiters; the table's put lock guards its links into the
// table's range map, size buckets and flush list, and the waiters of its flush (`waiters_`).
// `pbRef_` changes atomically; it reaches 0 only under the buffer's lock.
//
// While nobody holds its lock, an open buffer also takes rows without it (`intake_`, row_intake.h):
// taking the lock closes that way in and counts the rows that came in by it, so that the holder
// finds them all among its rows, and letting the lock go opens it again, with the room left.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "file/inode/inode_ref.h"
#include "file/writeback/write_buffer.h"
#include "proto/common.pb.h"
#include "table/putbuf/buffered_put.h"
#include "table/putbuf/row_intake.h"
#include "table/tablet/tablet_entry.h"

namespace vekt::fs {

class ClientPutBuffers;
class DbClntPutBuffer;
class PutBufferController;
class TablePuts;
struct KeptPutBuffer;

// A thread that waits for the flushes of some buffers: `count` of them are not yet clean. Lives
// on the waiting thread's stack; counted down, and signalled at 0, under the table's put lock.
struct DbClntPutBufferWaiter {
  std::condition_variable cv;
  int count = 0;
};

// A thread that waits for another to finish taking a buffer for flushing, on the buffer's lock.
struct MarkFlushWaiter {
  std::condition_variable_any cv;
  bool ready = false;
};

// The keys of the rows of flushes answered "stale table", whose retries go before the later rows
// of those keys: one list per such flush, each in key order, shared by the buffers behind it.
using StaleKeys = std::vector<std::shared_ptr<const std::vector<std::string>>>;

// A buffer's members that start each buffer afresh, as its constructor makes them: a renewed
// buffer is given a new set whole (DbClntPutBuffer::Renew). A member goes here unless it keeps
// room across buffers or cannot be assigned. Guarded as DbClntPutBuffer says.
struct PutBufferFields {
  uint32_t mapUid_ = 0;  // The user it is filed under in its range, which Remove must name.
  TablePuts* table_ = nullptr;
  InodeRef tableHold_;  // From creation until freed, so that the table outlives its buffers.
  ClientPutBuffers* client_ = nullptr;

  bool flushed_ = false;
  bool hasLargeRow_ = false;
  bool valid_ = false;
  bool hasAsyncRequest_ = false;
  bool hasBufferedRequest_ = false;
  bool hasSyncRequest_ = false;
  bool isGateway_ = false;
  bool hasRegularPuts_ = false;
  bool isRunnel_ = false;
  int flushError_ = 0;
  uint64_t bytesUsed_ = 0;
  uint64_t maxRowSize_ = 0;
  uint32_t pbufPageSize_ = 8192;  // PageChain::kPageSize.
  uint64_t ctime_ = 0;            // Creation, in monotonic seconds.
  uint64_t serial_ = 0;           // Creation order within the client, for the periodic flusher.

  // Under the client's list lock while open, then under the table's put lock on its flush list.
  DbClntPutBuffer* next_ = nullptr;
  DbClntPutBuffer* prev_ = nullptr;
  // Under the table's put lock; the bucket changes under the buffer's lock as well, and is read
  // under either.
  DbClntPutBuffer* sizeListNext_ = nullptr;
  DbClntPutBuffer* sizeListPrev_ = nullptr;
  int sizeListBucketId_ = -1;

  PutBufferController* controller_ = nullptr;

  // On the flush list, under the table's put lock: its rows are in key order, so that later
  // flushes may read their keys, and its requests have all been answered.
  bool keysInOrder_ = false;
  bool answered_ = false;
  // An earlier flush of its range was answered "stale table" before this one went out: its rows
  // of that flush's keys (`staleKeys_`) are answered so too, unsent, so that they go again behind
  // that flush's rows; the others share no key with them and are sent.
  bool behindStale_ = false;
  StaleKeys staleKeys_;
  // Counted as a stale answer under way (ClientPutBuffers) until it is clean.
  bool staleCounted_ = false;
  // Taken for the write queue, whose flushers its flush may leave while it waits; set before it
  // is queued.
  bool queued_ = false;
  // On the flush list, off every flusher, until no earlier flush holds it back (TablePuts).
  bool parked_ = false;
  // Under the table's put lock: its flush no longer waits for earlier ones of its keys.
  bool orderWaitOver_ = false;
  // Answered "stale table", its rows' callbacks under way: their outcome is known, and it counts
  // as answered once they return.
  bool answeringStale_ = false;
};

// Whether the calling thread is running the completions of a flushed buffer's rows, which must
// not wait for that buffer's flush to end.
bool CompletingPutsOnThisThread();
// Whether the calling thread is running the completions of `pbuf`'s rows, innermost or under
// others.
bool CompletingOnThisThread(const DbClntPutBuffer* pbuf);

class DbClntPutBuffer final : public WriteBuffer, private PutBufferFields {
 public:
  // An empty buffer, with one reference: the maker's, which passes to the write queue.
  static DbClntPutBuffer* AllocatePutBuffer();

  // WriteBuffer: the flush of a queued buffer, and the release of one reference.
  int FlushWrite(JNIEnv_** env) override;
  void Free(JNIEnv_* env) override;

  // The buffer's lock, for the standard guards and condition_variable_any: Lock and Unlock.
  class Mutex {
   public:
    explicit Mutex(DbClntPutBuffer& buffer) : buffer_(buffer) {}
    void lock() { buffer_.Lock(); }
    void unlock() { buffer_.Unlock(); }
    bool try_lock() { return buffer_.TryLock(); }

   private:
    DbClntPutBuffer& buffer_;
  };

  // Taken, the rows that came in without the lock are counted among the others; let go, an open
  // buffer takes them again.
  void Lock() {
    lock_.lock();
    Settle();
  }
  bool TryLock() {
    if (!lock_.try_lock()) return false;
    Settle();
    return true;
  }
  void Unlock() {
    Reopen();
    lock_.unlock();
  }
  // With the lock held, and the caller's own reference already given back.
  void UnlockAndInternalFree();
  // The maker's release of a buffer that nobody else has seen, which may happen while the maker
  // holds another buffer's lock: it takes no lock of its own, since buffers are recycled and one
  // buffer's lock may have been another's before.
  void FreeUnseen();

  // With the lock held.
  void AddRow(ApiCommonPut* row, uint64_t rowSize);
  bool shouldFlush(uint64_t needed) const;
  void AddWaiterOnMarkForFlush(MarkFlushWaiter* waiter);
  void WakeWaitersOnMarkForFlush();
  // Releases the lock while it waits; `lock` holds it.
  void WaitOnMarkForFlush(std::unique_lock<Mutex>& lock, MarkFlushWaiter* waiter);
  // Empty again: destroys the rows it still owns and leaves its controller.
  void Reset();

  uint32_t uid() const { return creds_.uid(); }
  const std::string& startKey() const { return startKey_; }
  const std::string& endKey() const { return endKey_; }
  // With the lock held: it holds a row that is not a stream's compaction.
  bool hasRegularPuts() const { return hasRegularPuts_; }
  void HoldRef() { pbRef_.fetch_add(1); }
  // Without the lock: gives back a reference taken with HoldRef, under the lock only where it may
  // be the last.
  void DropRef() {
    for (uint32_t refs = pbRef_.load(); refs > 1;) {
      if (pbRef_.compare_exchange_weak(refs, refs - 1)) return;
    }
    Lock();
    --pbRef_;
    UnlockAndInternalFree();
  }
  Mutex& mutex() { return mutex_; }

  // Without the lock, on a thread that keeps the buffer alive and holds no lock of its table's
  // puts: the slot of a row of `rowSize` bytes that the buffer is sure to take as it stands,
  // neither full nor moving past the next size bucket; or RowIntake::kNone, when only the lock's
  // way may tell. A claimed slot is filled once, with the row or with none.
  int ClaimRow(uint64_t rowSize) { return intake_.Claim(rowSize); }
  // Whether a holder of the lock keeps the rows out for a moment (RowIntake::Shut).
  bool IntakeShut() const { return intake_.Shut(); }
  void FillRow(int slot, ApiCommonPut* row, uint64_t rowSize) {
    intake_.Fill(slot,
                 {.row = row, .size = static_cast<uint32_t>(rowSize), .kinds = KindsOf(*row)});
  }
  void FillNoRow(int slot) { intake_.Fill(slot, {.row = nullptr, .size = 0, .kinds = 0}); }

 private:
  friend class ClientPutBuffers;
  friend class TablePuts;
  friend struct KeptPutBuffer;

  // A freed buffer whose row list had room for more is not kept for the thread's next.
  static constexpr size_t kKeptRows = 4096;

  DbClntPutBuffer() = default;
  ~DbClntPutBuffer() override = default;

  static uint8_t KindsOf(ApiCommonPut& row);
  // A row's share of the counters and flags, by its kinds.
  void CountRow(ApiCommonPut* row, uint64_t rowSize, uint8_t kinds);
  // With lock_ just taken: the rows that came in without it are counted, and none comes so.
  void Settle();
  // With lock_ held: the bytes of rows that an open buffer filed in the size bucket of its bytes
  // takes without the put lock, short of full and at most into the next bucket; 0 for none.
  uint64_t OpenRoom() const;
  // With lock_ held, as it is let go: rows go in without the lock again, OpenRoom's bytes.
  void Reopen();

  // The end of a buffer that no one holds any more: kept, as new, for this thread's next
  // AllocatePutBuffer if the thread keeps none yet, else deleted.
  static void KeepOrDelete(DbClntPutBuffer* pbuf);
  // The end of a buffer whose last reference went, with no lock of its own held.
  void Release();
  // As new: the fields and the flush's callback settings (flushWriteWA) made afresh, the room of
  // the members below kept and emptied. A member added below needs its line there.
  void Renew();

  // What a flush keeps from one of its steps to the next, made as it starts and ended with it.
  struct FlushState;
  struct EndFlushState {
    void operator()(FlushState* state) const;
  };

  // Sends the rows and completes them; then hands the buffer back to its table. A queued buffer's
  // flush may stop, holding a reference of its own, and go on when queued again: it returns 0
  // then, and the flusher's Free gives back the reference of its turn.
  int FlushPut(bool periodicFlush, JNIEnv_* env);
  // On the RPC thread that read the first request's reply: queues the buffer again, ahead of
  // those not yet sent.
  static void PutReplied(void* arg, int err);

  // The room that a thread's next buffer would allocate again.
  CredentialsMsg creds_;
  std::vector<ApiCommonPut*> vektPutVec_;  // In arrival order until the flush sorts them.
  std::vector<uint64_t> streams_;
  TabletEntry tablet_;
  std::string startKey_;  // The range [startKey_, endKey_), fixed at creation.
  std::string endKey_;
  std::vector<DbClntPutBufferWaiter*> waiters_;     // One entry per wait, counted down when clean.
  std::vector<MarkFlushWaiter*> markFlushWaiters_;  // Under lock_.

  std::mutex lock_;
  Mutex mutex_{*this};
  std::atomic<uint32_t> pbRef_ = 0;
  // Set while a flush is under way; only the flush's thread of the moment touches it.
  std::unique_ptr<FlushState, EndFlushState> flush_;
  RowIntake intake_;
};

// Returns once every buffer of the process is freed, for a test's teardown.
void WaitUntilNoPutBuffers();

}  // namespace vekt::fs
