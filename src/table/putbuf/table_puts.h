// The buffered puts of one table: its open buffers by key range and user, their size buckets,
// the buffers in flight, the byte counts that hold writers back, and the record of a failed
// background flush. Hung on the table's TableState on first use.
//
//   TablePuts& puts = TablePuts::Of(table, clientPuts);
//   int err = puts.PutRow(row, PutSizeEstimate(*row), false, &waiter, &pbufs, true);
//   ... more rows ...
//   err = puts.FlushSpecificPutBuffers(&pbufs, &waiter, /*shouldBlock=*/true);
//
// Thread-safe. The put lock (putMtx_, the table's flush-wait lock, flush_wait_locks.h, which other
// tables may share) guards everything but the failure record, which has its own lock; it comes
// before a buffer's lock (put_buffer.h). Nothing is sent under either, but a writer may wait on
// putMtx_ for flushes to end (the memory threshold) and a flusher takes it to clean its buffer.
// Since tables share put locks, no thread holds two tables' puts at once. A row that fits its open
// buffer without moving it past the next size bucket goes in without the put lock
// (PutRowWithoutWaiting): the buffer is found under a look lock of the sending thread's
// (PutBufferMap::LookOpen), the row goes in by one step on the buffer's intake word while nobody
// holds the buffer's lock, else under that lock, and its bytes are counted on a line of the sending
// thread's.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "table/putbuf/put_buffer.h"
#include "table/putbuf/range_map.h"
#include "table/tablet/table_state.h"
#include "vekt/export.h"

namespace vekt::fs {

class ClientCore;
class ClientPutBuffers;

class VEKT_EXPORT TablePuts final : public TablePutState {
 public:
  static constexpr int kNumSizeBuckets = 17;
  // The bucket of a buffer holding `bytes`: 8 KiB bands, and one for 136 KiB and more.
  static constexpr int BucketOf(uint64_t bytes) {
    return bytes < 139264 ? static_cast<int>(bytes >> 13) : 16;
  }

  // The puts of a table, made on first use, which also starts the client's periodic flusher.
  // Buffers made for it are sent for `client`.
  static TablePuts& Of(TableState& table, ClientPutBuffers& client);

  TablePuts(TableState& table, ClientPutBuffers& client);
  TablePuts(const TablePuts&) = delete;
  TablePuts& operator=(const TablePuts&) = delete;
  // The table's buffers must all be gone: whatever is buffered or in flight holds the table.
  ~TablePuts() override;

  // Buffering. A row added to a buffer is the buffer's until its flush completes it; on an error
  // it stays the caller's. `pbufs` collects the buffers that took rows, each once and held, for
  // FlushSpecificPutBuffers, which registers `waiter` on them.

  // 0, E2BIG for a row above 2,147,483,646 bytes, EIO once after a failed background flush, or
  // the error of making a buffer. With `flushLocked` the caller holds flushLock() throughout.
  [[nodiscard]] int PutRow(ApiCommonPut* row, uint64_t rowSize, bool flushLocked,
                           DbClntPutBufferWaiter* waiter, std::vector<DbClntPutBuffer*>* pbufs,
                           bool canWaitForFlush);
  // The mutations of one row key into one buffer, in order, or none of them: then EIO as above,
  // or ENOMEM whatever kept the buffer from being made.
  [[nodiscard]] int PutRowMut(std::string_view key, std::deque<ApiCommonPut*> putList,
                              std::deque<int> putSizes, DbClntPutBufferWaiter* waiter,
                              std::vector<DbClntPutBuffer*>* pbufs, int totBytes);

  // The row as PutRow buffers it, on a thread that must not wait for flushes: into the open buffer
  // of its key range and the thread's user; when that buffer is full, after queueing its flush, or
  // when there is none, into a new buffer made here (which, as PutRow's, may look the key's tablet
  // up on a miss of the cache, unless `mayLookUp` is false). Refused, nothing done, where PutRow
  // would wait or fail: too many bytes in flight, the write queue full, the buffer being taken by
  // another thread, a buffer that could not be made, a tablet that would have to be looked up
  // without `mayLookUp`, a failed background flush to report, a row too large, a stream's table. A
  // refusal may come after the full buffer's flush was queued, which PutRow would have queued as
  // well. `taking(arg)` runs once the buffer is sure to take the row, before the row is in it (so
  // before any report of it), under the buffer's lock alone or, for a row that goes in without it,
  // where the next holder of that lock waits for it: it may take no lock of the table's puts, is
  // short, and waits for nothing a flusher does (a flusher's wake may be held until the call
  // returns). False: the row goes through PutRow. Waits for nothing but the locks and that lookup,
  // which runs with no flusher's wake held.
  [[nodiscard]] bool PutRowWithoutWaiting(ApiCommonPut* row, uint64_t rowSize,
                                          void (*taking)(void*), void* arg, bool mayLookUp = true);

  // An unbuffered row sent on the calling thread before the call returns, in a buffer of its own
  // that no other row joins, when no open buffer of its range holds rows of this user (the row
  // would have to go behind them) and the table is not a stream's. Such a buffer is never filed
  // in the range map, the client's list or the size buckets; it goes onto the flush list at once,
  // so that it waits for earlier flushes of overlapping ranges, later ones wait for it and whole
  // table flushes count it. The request, the row's completion on this thread, the memory limits
  // and the errors are those of PutRow and then FlushSpecificPutBuffers with `sendHere`: 0 once
  // the row was sent, its outcome reaching its callback; else PutRow's error, the row still the
  // caller's. `*sent` false, and 0: the row is untouched and goes through PutRow instead. Only on
  // a thread that may wait for the server and holds no lock of a table's puts.
  [[nodiscard]] int SendRowHere(ApiCommonPut* row, uint64_t rowSize, bool* sent);

  // Flushing.

  // The listed buffers; with `shouldBlock` also waits for every buffer registered on `waiter`.
  // Gives the list's holds back and empties it. 0 or the first error.
  //
  // `sendHere` (without `shouldBlock`): the buffers that this call takes are sent on the calling
  // thread before it returns, one after the other, rather than by the write queue's flushers; the
  // request, its order among the flushes of overlapping ranges and the rows' completions are those
  // a flusher would make, and the rows' callbacks run on this thread. A buffer that another thread
  // is taking still goes with it, and a stream feed's buffer goes to the flushers. Only on a
  // thread that may wait for the server and holds no lock of a table's puts.
  [[nodiscard]] int FlushSpecificPutBuffers(std::vector<DbClntPutBuffer*>* pbufs,
                                            DbClntPutBufferWaiter* waiter, bool shouldBlock,
                                            bool sendHere = false);
  // Flushes the range that holds `key` and waits for every buffer of such a range in flight.
  // Always 0: the errors reach the rows' own callers, or the failure record.
  int FlushRange(std::string_view key);
  // Every buffer of the table, and waits for them and for those already in flight, not for
  // those queued later. Returns the failure record; `takeRecord` also clears it. In a forked
  // child, the buffers of a table made before the fork are its parent's (Inherited): 0 at once.
  [[nodiscard]] int FlushPutBuffers(bool takeRecord);
  int FlushPutBuffers() override { return FlushPutBuffers(true); }
  // Takes every open buffer of the table for flushing, as FlushPutBuffers does, and returns
  // without waiting for them: for a caller that waits for the rows' own completions anyway. In a
  // forked child, as FlushPutBuffers, nothing.
  void SendPutBuffers();
  // The buffers that hold rows put for one stream id (pre-encoded rows carry one): the open ones
  // are flushed, and the call waits for them and for those of the stream already in flight, not
  // for other buffers of the table. 0 or the first of their flushes' errors.
  [[nodiscard]] int FlushStreamPutBuffers(uint64_t streamId);
  // True when a flush of the whole table would find nothing to send or wait for: no key range
  // with open buffers and nothing in flight. Never waits, and takes the put lock only while
  // something may be buffered: then false while another thread holds it. A put that a thread is
  // making meanwhile is not seen, as it would not be by a flush that started first.
  [[nodiscard]] bool NothingToFlush() const;
  // The table was found gone from its path, and operations are about to go to the table opened
  // there anew: every buffer not yet answered counts as a stale answer under way until it is
  // clean, and the open ones go now, without waiting. A row of them answered "stale table" then
  // takes its place for its retry before a mutation sent after it runs against the new table
  // (ClientPutBuffers::WaitForStaleAnswers), as a later row of the same buffers would have to.
  // From here a row placed under a StaleAnswerFence is refused (tableGone), for no buffer of the
  // table would count it: it goes to the table opened anew instead. Until OpenedAgain.
  // On a thread that may wait for a flusher's hand-over; no lock of a table's puts held.
  void TableReplaced();
  // After TableReplaced, once the path's cached lookup is gone: an open begun from here resolves
  // the path afresh.
  void PathForgotten();
  // Taken by an open of a table's path before it resolves the path, for OpenedAgain. Any thread.
  static uint64_t StampOpen();
  // An open of the table's path, stamped `begun`, named this table: rows are taken again, unless
  // the open began before the path was last forgotten, when it may have found the table through
  // the old lookup. The mark then stays: a caller that finds it still so opens the path again.
  void OpenedAgain(uint64_t begun);
  // Whether the table is found gone from its path and not opened there again since.
  [[nodiscard]] bool gone() const;

  // The record of a flush that failed with nobody waiting for it: set by that flush, reported
  // and cleared by the next foreground put or flush.
  void set_periodic_flush_failed(int err);
  int check_and_clear_periodic_flush();
  int periodicFlushError() const { return periodicFlushError_.load(); }

  // For callers that put a batch under one holding (`flushLocked`): GetFWLock of the table's fid.
  std::mutex& flushLock() { return putMtx_; }

  TableState& table() const { return table_; }

  // For tests and traces: bytes in open buffers, bytes and buffers in flight, open buffers.
  uint64_t unflushedPutBytes() const;
  uint64_t flushedPutBytes() const;
  int numPutBuffers() const;
  int numOpenBuffers() const;
  // Writers waiting for bytes in flight to be stored.
  int numMemFullWaiters() const;
  // Flushes waiting for an earlier one of some of their keys to be answered.
  int numOrderWaiters() const;

 private:
  friend class ClientPutBuffers;
  friend class DbClntPutBuffer;

  // All with putMtx_ held; those given a buffer hold its lock as well.
  // Takes the open buffer for flushing: 0 queued (or not open), EPERM refused by its controller,
  // EBUSY being taken by another thread, ENOMSG queued after waiting for the controller, with
  // both locks released meanwhile. With `sendHere` a taken buffer goes there, with the queue's
  // reference, instead of into the queue: the caller sends it once it holds no lock.
  int FlushPutBuffer(std::unique_lock<std::mutex>& tableLock, DbClntPutBuffer* pbuf, bool* mustWait,
                     bool periodicFlush, bool waitForPermission,
                     std::vector<DbClntPutBuffer*>* sendHere = nullptr);
  DbClntPutBuffer* NextToTake(const KeyRange& range);
  // Takes every buffer of the range; 0, EBUSY or ENOMSG (locks released meanwhile).
  int FlushRangeBuffersOf(std::unique_lock<std::mutex>& tableLock, KeyRange* range);
  void FlushEveryRange(std::unique_lock<std::mutex>& tableLock);
  void FlushRangeBuffers(std::unique_lock<std::mutex>& tableLock, std::string_view startKey,
                         std::string_view endKey);
  void InsertPbufIntoVec(std::vector<DbClntPutBuffer*>* pbufs, DbClntPutBuffer* pbuf,
                         DbClntPutBufferWaiter* waiter);
  void InsertPbufInSizeBucket(DbClntPutBuffer* pbuf, uint64_t rowSize);
  void RemovePbufFromSizeBucket(DbClntPutBuffer* pbuf);
  DbClntPutBuffer* GetLargestPutBuffer();
  void CheckMemoryLimits(std::unique_lock<std::mutex>& tableLock, bool* mustWait);
  // The usable buffer of `key` and `uid`, locked; or null: none, one another thread is taking, or
  // one the row does not fit, whose flush is then queued (`*mustWait` the queue's answer). With
  // `wouldWait` the search neither waits nor lets the locks go: a buffer that another thread is
  // taking, or that the row does not fit while a writer making the next one would wait, is left
  // as it is, and `*wouldWait` set.
  DbClntPutBuffer* SearchPutBuffer(std::unique_lock<std::mutex>& tableLock, std::string_view key,
                                   uint64_t rowSize, uint32_t uid, bool* mustWait,
                                   bool* wouldWait = nullptr);
  // Without putMtx_. For the tablet of `key`: `tablet`, when given, else the cache's or the table
  // service's.
  DbClntPutBuffer* CreatePutBuffer(std::string_view key, int* err,
                                   const TabletEntry* tablet = nullptr);
  // A buffer that CreatePutBuffer made, into the map, or given back for the usable one that
  // another thread made meanwhile. Returns the buffer that takes the row, locked.
  DbClntPutBuffer* InsertMadeBuffer(std::unique_lock<std::mutex>& tableLock, DbClntPutBuffer* pbuf,
                                    std::string_view key, uint64_t rowSize, uint32_t uid);
  // Whether a writer that makes a buffer now would wait first: for bytes in flight to be stored,
  // or for the write queue.
  bool MustWaitToMakeBuffer() const;
  // With putMtx_ held: the bytes in open buffers. Every row added before a change of the count
  // under putMtx_ (a buffer taken) is in it.
  uint64_t UnflushedBytes() const;
  // A writer that makes a buffer waits here while more than the memory threshold is in flight,
  // unless it is completing a buffer's rows (its own buffer is in flight until they return).
  void WaitForRoomInFlight(std::unique_lock<std::mutex>& tableLock);
  // Takes every open buffer of a range that overlaps [startKey, endKey) with other bounds, which
  // the tablets' changes left in the way of a buffer of that range.
  void FlushRangesInTheWay(std::unique_lock<std::mutex>& tableLock, std::string_view startKey,
                           std::string_view endKey);
  // Without putMtx_: the row into the open buffer of `key` and `uid` when that buffer takes it as
  // it stands, neither full nor moving past the next size bucket, and the fence admits it, with
  // `taking(arg)` run first: by the buffer's intake while nobody holds its lock, else under the
  // lock. A buffer taken for flushing leaves the map under its own lock and is let go with its
  // way in closed, so one whose way in opens to a claim, under the look or after a watch that held
  // a reference outside it, is still in the map and takes rows; the taker's lock waits for the
  // rows that came in without it. kRefused: the fence refused the row, as the put lock's way would.
  // Under the buffer's lock, a row that the buffer takes only filed in a later bucket goes in too
  // when putMtx_ is free, filing it there.
  enum class OpenBufferAdd { kAdded, kNot, kRefused };
  OpenBufferAdd AddToOpenBuffer(ApiCommonPut* row, uint64_t rowSize, std::string_view key,
                                uint32_t uid, void (*taking)(void*), void* arg);
  // With `pbuf`'s lock held and putMtx_ not: whether the put lock's way would add the row to
  // `pbuf` as it stands, open, filed and not full, and putMtx_, which comes first, was free;
  // `tableLock` then holds it.
  bool FilesForRow(const DbClntPutBuffer* pbuf, uint64_t rowSize,
                   std::unique_lock<std::mutex>& tableLock);
  // How long a row watches for a holder of its buffer's lock to let rows in again before it
  // sleeps on that lock (AddToOpenBuffer).
  static constexpr int64_t kOpenWatchNanos = 10'000;
  DbClntPutBuffer* GetPutBuffer(std::unique_lock<std::mutex>& tableLock, std::string_view key,
                                uint64_t rowSize, bool canWaitForFlush,
                                DbClntPutBufferWaiter* waiter, std::vector<DbClntPutBuffer*>* pbufs,
                                int* err);
  // A flush whose rows are in key order, before it sends them (`sends` false: it sends nothing):
  // waits while a buffer taken for flushing before it, which holds a key of its own, has not yet
  // been answered, so that the rows of one key are stored in the order they were buffered. The
  // buffers of one range go side by side when they share no key; so do those of ranges that
  // the tablets' changes made overlap, whose rows may be resent after a stale or out-of-range
  // answer. Not for a stream's buffers, whose feeds go in turn anyway. True: earlier flushes of
  // its range were answered "stale table" (AnswerStaleBehind), and this one must send none of its
  // rows of their keys, which it is given in `*staleKeys`. With `parked` (a queued buffer's flush
  // on a flusher) it does not wait: `*parked` set, the buffer is parked with a reference of its
  // own, to be queued again once nothing holds it back, when its flush calls this again.
  [[nodiscard]] bool WaitForEarlierFlushesOfItsKeys(DbClntPutBuffer* pbuf, bool sends,
                                                    StaleKeys* staleKeys, bool* parked = nullptr);
  // Whether a buffer taken before `pbuf` that overlaps it and is not yet answered has not yet
  // put its keys in order or, by `sharesAKey(other)`, holds a key of its own.
  template <typename SharesAKey>
  bool HeldBackByEarlier(const DbClntPutBuffer* pbuf, SharesAKey&& sharesAKey) const;
  // The flush list's order changed (a buffer's keys in order, answered or clean): wakes the
  // flushes that wait, and adds to `requeue` the parked buffers that nothing holds back any more,
  // each with the reference it was parked with, for the caller to queue once it has let the put
  // lock go (Requeue): a buffer queued again checks its order again as it runs, so the order of
  // those queueings does not matter. With putMtx_ held.
  void OrderChanged(std::vector<DbClntPutBuffer*>* requeue);
  // Without putMtx_: queues the buffers OrderChanged let go.
  static void Requeue(const std::vector<DbClntPutBuffer*>& requeue);
  // Some of its rows are answered "stale table", and their callbacks are about to retry them
  // against the table opened again: until the buffer is clean this counts as a stale answer under
  // way (ClientPutBuffers). With `passOn`, its own requests were answered so, and the buffers of
  // its range that are open or not yet sent are answered stale too for their rows of its keys, so
  // that none of those rows, which may have been put after its own, is stored before the retries.
  void AnswerStaleBehind(DbClntPutBuffer* pbuf, bool passOn);
  // Its requests are answered: later flushes of its keys may go. After rows answered stale, once
  // their callbacks have returned.
  void FlushAnswered(DbClntPutBuffer* pbuf);
  // A flusher hands its buffer back: off the flush list, its counts and its waiters counted down,
  // under the put lock; the writers waiting for room woken, the buffers it let go queued and the
  // buffer reset after it, the reset under the buffer's lock alone.
  void MarkPutBufferClean(DbClntPutBuffer* pbuf);
  // Whether a flush on this thread waits for each buffer of the flush list, given them all in the
  // list's order with the put lock held. A flush made from a row's callback waits for no buffer
  // whose callbacks run: its own ends only after it returns, and another's, answered already or
  // answered stale, may be waiting in a callback for this thread's buffer in turn. Nor for one
  // that waits, or will, for such a buffer answered stale, on any thread: that one is answered
  // only once its callbacks return, and one of them may be this thread's.
  class AwaitedHere {
   public:
    bool operator()(const DbClntPutBuffer& pbuf);

   private:
    const bool inCallback_ = CompletingPutsOnThisThread();
    // Earlier on the list: answered stale with callbacks under way, or held back by one.
    std::vector<const DbClntPutBuffer*> waitOnCallbacks_;
  };
  // Whether the half-open key ranges of two buffers (an empty end: none) overlap.
  static bool RangesOverlap(const DbClntPutBuffer& a, const DbClntPutBuffer& b);
  static void AppendToList(DbClntPutBuffer** head, DbClntPutBuffer** tail, DbClntPutBuffer* pbuf);
  static void RemoveFromList(DbClntPutBuffer** head, DbClntPutBuffer** tail, DbClntPutBuffer* pbuf);
  void WaitFor(std::unique_lock<std::mutex>& tableLock, DbClntPutBufferWaiter& waiter);

  TableState& table_;
  ClientPutBuffers& client_;
  // The process's forks so far when the table's puts were made: another count in a forked child
  // marks them its parent's.
  const uint32_t forksAtMaking_;
  bool Inherited() const;

  std::mutex& putMtx_;
  PutBufferMap putbufMap_;
  std::array<DbClntPutBuffer*, kNumSizeBuckets> pbufBucketBySizeHead_{};
  DbClntPutBuffer* pbFlushHead_ = nullptr;  // Taken for flushing and not yet clean, in order.
  DbClntPutBuffer* pbFlushTail_ = nullptr;
  // True whenever the map or the flush list holds a buffer, and at times after both have emptied:
  // set under putMtx_ before either gains one, cleared under it only when both are found empty.
  // Read without the lock by NothingToFlush, which every get of the table asks, so that gets
  // neither take the lock's line nor find it held by another's look while nothing is buffered.
  mutable std::atomic<bool> mayHoldPuts_ = false;
  int pbufCount_ = 0;  // On the flush list.
  // In open buffers: this plus what AddToOpenBuffer added (UnflushedBytes), each changed with the
  // buffer's lock held or before the row is in its intake slot, so that a buffer taken under
  // putMtx_ finds all its rows' bytes counted.
  uint64_t unflushedPutBytes_ = 0;
  uint64_t flushedPutBytes_ = 0;  // On the flush list.
  // Added without putMtx_, by the sender's slot: a line each, which senders on threads of their own
  // do not share.
  struct alignas(64) AddedBytes {
    std::atomic<uint64_t> bytes = 0;
  };
  static constexpr size_t kAddedSlots = PutBufferMap::kLookSlots;
  std::array<AddedBytes, kAddedSlots> addedBytes_;
  uint32_t memFullWaiters_ = 0;
  // Found gone from its path (TableReplaced), until OpenedAgain. Written under putMtx_, read
  // without it by AddToOpenBuffer: a row it admits into an open buffer meanwhile is in a buffer
  // that TableReplaced takes and counts after it.
  std::atomic<bool> gone_ = false;
  uint32_t forgetting_ = 0;            // TableReplaced calls not yet followed by PathForgotten.
  uint64_t forgottenAt_ = 0;           // The stamp of opens when the path was last forgotten.
  std::condition_variable memFullCv_;  // Signalled as buffers get clean.
  uint32_t orderWaiters_ = 0;          // Flushes that wait, and parked buffers.
  uint32_t numParked_ = 0;
  // Signalled as buffers on the flush list put their keys in order, are answered or get clean,
  // for the flushes that wait.
  std::condition_variable orderCv_;

  std::mutex recordMtx_;
  std::atomic<int> periodicFlushError_ = 0;  // Written under recordMtx_.
};

// The one flush of a whole table for the layers above: the scanner before it reads (with
// `takeRecord` false, so that the failure stays for the writer who can act on it), a table's
// flush or close. Returns the failure record; 0 for a table that never buffered a put.
[[nodiscard]] VEKT_EXPORT int FlushTablePutBuffers(TableState& table, bool takeRecord);

}  // namespace vekt::fs
