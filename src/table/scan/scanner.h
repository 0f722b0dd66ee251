// One scan of a table: walks a key range tablet by tablet with one scan request per pass, and
// keeps the batches it has fetched ahead of its reader. Rows come back once each, in key order,
// while tablets split, merge and move under the scan.
//
//   Scanner scanner;
//   if (scanner.Init(core, table, start, stop, constraint) != 0) ...;
//   ScannedRow rows[64];
//   int got = 0;
//   while (scanner.Next(64, rows, &got) == 0 && got > 0) ...;   // got 0 with 0: the end
//   scanner.Close();
//
// A scanner is read one way only: with the blocking Next (or the stream consumer's
// GetRowFromBuffer and its own fetches), closed with Close; or with NextAsync, closed with
// CloseAsync. One read at a time. Rows point into their batch and stay valid until the reader
// takes the next batch, or, with a retired-batch list, until the caller deletes the batch.
//
// Locks, in this order: `fetchMutex_` (the fetched list and the fetch's state, held for a whole
// blocking fetch), `scanKeyMutex_` (the row to continue from), a write-queue job's own. The
// asynchronous operations hold `lock_` across their waits instead of `fetchMutex_`; they guard
// the same fields with it. The current batch and its iterator belong to the one reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/callback.h"
#include "cluster/call/async.h"
#include "dispatch/waiter_list.h"
#include "table/data/scan_rows.h"
#include "table/scan/scan_batch.h"
#include "table/scan/scan_lock.h"
#include "table/tablet/tablet_entry.h"
#include "vekt/export.h"

struct iovec;

namespace vekt::fs {

class AsyncReqBuffer;
class ClientCore;
class FilterMsg;
class RowConstraint;
class ScanAhead;
class ScanRequest;
class ScanResponse;
class ScanRowIndex;
class TableState;
class WriteQueue;

// What a scanner is given besides its range.
struct ScannerOptions {
  bool shouldFlush = false;       // Flush the table's buffered puts before the first request.
  bool shouldDecompress = false;  // Expand compressed documents of a stream's table.
  bool isPrivilegedOp = false;
  // Writes the table's buffered puts and waits for them; its result is only traced. None: the
  // table's own put buffers are flushed.
  std::function<int()> flushPutBuffers;
  // Brings the table's schema up to date after a reply said it is old. None: the table's schema
  // cache, if it has one.
  std::function<int()> updateSchema;
  // Where the blocking reader runs its read-ahead; null: the process's queue.
  WriteQueue* writeQueue = nullptr;
};

// What a fetch reports and applies beyond filling the fetched list; all may be null.
struct FetchHooks {
  bool* needsRefillp = nullptr;  // Whether the list still has room afterwards.
  // Given: a scan that reaches its end goes on after its last key, and so never finishes.
  GetScanNextKey getNextKey = nullptr;
  RowDecoders decoders;
  int32_t* sizeAddedToBufferp = nullptr;  // The memory that the fetch added to the list.
};

class VEKT_EXPORT Scanner {
 public:
  using BufferInfo = ScanBatch;

  Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;
  // Every scanner is closed first: nothing of it may be in flight.
  ~Scanner();

  // Readies a table scan of [startKey, stopKey) (an empty stop key: to the end; equal keys: that
  // row alone), at most one batch ahead of the reader. Sends nothing: the first read meets the
  // table's errors. 0, or 1 when the caller's credentials cannot be had (traced), the scanner
  // then unopened. `core` and `table` must outlive the scanner.
  int Init(ClientCore& core, TableState& table, std::string_view startKey, std::string_view stopKey,
           const RowConstraint& constraint, ScannerOptions options = {});
  // The same with the limits of the fetched list, for the stream consumer's partitions.
  int InitInternal(ClientCore& core, TableState& table, std::string_view startKey,
                   std::string_view stopKey, const RowConstraint& constraint,
                   bool isStreamsConsumer, int maxNFetcherBuffer, size_t maxFetcherSize,
                   ScannerOptions options = {});

  // Blocking reads, on any thread but an RPC or dispatch one.

  // Copies up to `numRows` rows of one batch into `srows`, fetching when none is left; `*retRows`
  // gets their number. 0 rows with 0 is the end of the scan. Otherwise the error that ended it,
  // again at every later call; EBUSY while an asynchronous fetch of the scanner is out.
  // `toBeDeleted`: the batches the call retires go on this list rather than being freed.
  [[nodiscard]] int Next(int numRows, ScannedRow* srows, int* retRows,
                         BufferInfo** toBeDeleted = nullptr);
  // The stream consumer's poll: never fetches, never waits. Points `*row` at the next row, if there
  // is one, without consuming it (Advance does); `*bufferMemFreedp` gets the memory of the batches
  // it retired. 0 when a row was ready at entry, else the outcome of the last fetch.
  [[nodiscard]] int GetRowFromBuffer(ScannedRow** row, int32_t* bufferMemFreedp,
                                     BufferInfo** toBeDeleted);
  void Advance() { ++rowIterator_; }

  // Fetches one batch into the fetched list unless it is full or the scan is done; the outcome
  // goes to fetchererr(). Blocks.
  void FetchData(const FetchHooks& hooks = {});

  // Takes a scan reply that the caller received itself, and its row data, allocated with
  // new uint8_t[] and taken over when the reply has rows: moves the start key on and appends the
  // rows as a batch. EINVAL, with nothing changed, for rows that do not lie inside the data.
  [[nodiscard]] int UpdateScanAheadBuffer(const ScanResponse& reply, iovec* iov,
                                          const FetchHooks& hooks);

  // Waits for a queued read-ahead, frees every batch and leaves the scanner unopened. 0; a
  // scanner that was read asynchronously is closed as CloseAsync does, waited for.
  int Close();

  // Asynchronous reads, which never block a thread. The result's callback runs exactly once.

  // The same as Next. Ends at once, with rows of the current batch alone, when that batch has rows
  // left; goes on to the next batch only when every row left lay before the row to continue from.
  Async NextAsync(int numRows, ScannedRow* srows, int* retRows, BufferInfo** toBeDeleted = nullptr);
  // Calls `cb(cbarg, err)` once, on this thread before it returns or later on a work queue.
  void Next(int numRows, ScannedRow* srows, int* retRows, BufferInfo** toBeDeleted,
            CallbackFunc* cb, void* cbarg);
  // Waits for a background fetch in flight, then frees as Close does. Ends with 0. The callback of
  // the form that takes one may delete the scanner.
  Async CloseAsync();
  void CloseAsync(CallbackFunc* cb, void* cbarg);

  // The continue-from row: the next fetch moves the scan to it, once.
  void SetNextRowLocked(std::string_view key);
  void ClearNextRowLocked();

  // What the scanner holds in batches, for the consumer's memory budget.
  int32_t MemoryUsage();

  bool opened() const { return opened_; }
  // 0, or what ended the scan: the server's EINVAL, EOPNOTSUPP, EFBIG and EACCES negated, which
  // callers tell apart from the client's own errors; any other code as it came.
  int fetchererr() const { return fetchererr_; }
  void setFetchererr(int err) { fetchererr_ = err; }
  bool scanFinished() const { return scanFinished_.load(); }
  const ScanRequest& scanReq() const { return *scanReq_; }
  // At most this many rows in each scan reply, from the next request on.
  void SetMaxRowsPerScan(int64_t rows);
  std::mutex* fetchMutex() { return &fetchMutex_; }
  uint64_t clientId() const { return clientId_; }
  uint64_t consumerId() const { return consumerId_; }
  void SetConsumerId(uint64_t id) { consumerId_ = id; }
  bool shouldFlush() const { return shouldFlush_; }
  void SetShouldFlush(bool flush) { shouldFlush_ = flush; }
  void set_filter(const FilterMsg& filter);
  const FilterMsg& filter() const { return *filter_; }
  int numScans() const { return numScans_; }
  int nemptyscans() const { return nemptyscans_; }
  int expectedSize() const { return expectedSize_; }
  ServerBindings lastBindings() const { return lastBindings_; }
  TableState& table() const { return *table_; }
  ClientCore& getClient() const { return *core_; }

  // Fetches whose requests went out as the reply before them was read, and those whose replies
  // were taken; the rest of the requests sent ahead were dropped.
  uint32_t fetchesSentAhead() const;
  uint32_t fetchesTakenAhead() const;
  // The bytes of row data held by replies to requests sent ahead that no fetch has taken yet.
  size_t bytesHeldAhead() const;

  uint32_t NumRowsInCurrentBuffer() const { return binfo_ ? binfo_->numRows() : 0; }
  size_t CurrentBufferSize() const { return binfo_ ? binfo_->size() : 0; }
  size_t CurrentBufferMemUsage() const { return binfo_ ? binfo_->totalMemUsage : 0; }
  bool HasFetchedBuffers() const { return numFetcherBuffer_ > 0; }
  bool HasMoreRows() const {
    return HasFetchedBuffers() || rowIterator_ < NumRowsInCurrentBuffer();
  }
  bool NeedsRefill() const {
    return numFetcherBuffer_ < maxNFetcherBuffer_ && fetcherBufferSize_ < maxFetcherBufferSize_;
  }

 private:
  struct FetchCall;
  enum class PassNext : uint8_t;

  // The one fetch step that the blocking and the asynchronous fetch and the supplied replies run.
  bool BeginFetch(FetchCall& call);
  PassNext BeforeSend(FetchCall& call);
  PassNext AfterReply(FetchCall& call, int status);
  PassNext AfterStaleLookup(FetchCall& call, int lookupErr, const Fid& sentTo);
  PassNext LookupFailed(FetchCall& call, int err);
  PassNext AcceptRows(FetchCall& call);
  void RestartAfterLastKey(const ScanBatch& batch, GetScanNextKey getNextKey);
  void EndFetch(FetchCall& call);
  bool MoveScanStartKeyLocked();
  void FlushPutBuffers();  // Without clearing `shouldFlush_`, which is the fetch's.
  // True when the table's own buffers are to be flushed and hold nothing buffered or in flight.
  bool NothingToFlush() const;
  void CountReply(const ScanResponse& reply, uint32_t rows);

  // The asynchronous fetch and front.
  // `background`: the read-ahead, whose end resumes the operations that wait for it.
  Async FetchAsync(FetchHooks hooks, bool background);
  Async NextSlow(int numRows, ScannedRow* srows, int* retRows, BufferInfo** toBeDeleted);
  // Hands out rows of the current batch; false when all that it held lay before the row to
  // continue from, so that the caller is to look for the next batch.
  bool ProcessRows(int& numRows, ScannedRow* srows, int* retRows);

  void UpdateBufferInfo(BufferInfo* fetched, BufferInfo** toBeDeleted);
  BufferInfo* RemoveFromHead();
  void AddToFetcherBufferList(BufferInfo* batch, int32_t* sizeAdded);
  void ReleaseFetchJob();
  void FreeBuffers();

  ClientCore* core_ = nullptr;
  TableState* table_ = nullptr;
  ScannerOptions options_;

  // The reader's.
  BufferInfo* binfo_ = nullptr;
  uint32_t rowIterator_ = 0;

  std::mutex fetchMutex_;
  bool fetchScheduled_ = false;
  AsyncReqBuffer* fetchJob_ = nullptr;  // The last read-ahead queued; one of its references.
  BufferInfo* fetcherHead_ = nullptr;
  BufferInfo* fetcherTail_ = nullptr;
  // Atomic: a poll that could not take the fetch mutex still reads it.
  std::atomic<int> fetchererr_ = 0;
  int numFetcherBuffer_ = 0;
  int maxNFetcherBuffer_ = 0;
  uint64_t fetcherBufferSize_ = 0;
  uint32_t maxFetcherBufferSize_ = 0;

  std::mutex scanKeyMutex_;
  std::string nextRow_;  // Empty: none.
  bool movedScanKey_ = false;

  // The fetch's, under whichever lock the fetch holds.
  const std::unique_ptr<ScanRequest> scanReq_;    // Its start key is the scan position.
  const std::unique_ptr<ScanResponse> scanResp_;  // A fetched reply's rows are in scanRows_.
  const std::unique_ptr<ScanRowIndex> scanRows_;
  // The requests of the asynchronous reader's fetches made ahead, sent from the RPC thread.
  const std::unique_ptr<ScanAhead> ahead_;
  std::atomic<bool> scanFinished_ = false;  // Also set, unlocked, by a close.
  std::atomic<int> numScans_ = 0;           // Read by the caller while a read-ahead counts it.
  size_t scannerPrefetchBytes_ = 0;
  size_t defScanPrefetchBytes_ = 0;
  ServerBindings lastBindings_;
  int nemptyscans_ = 0;
  int expectedSize_ = 0;
  uint64_t clientId_ = 0;
  uint64_t consumerId_ = 0;
  TabletEntry tablet_;
  const std::unique_ptr<FilterMsg> filter_;
  bool shouldFlush_ = false;
  bool shouldDecompress_ = false;
  bool streamsConsumer_ = false;
  bool isPrivilegedOp_ = false;
  bool opened_ = false;

  // The asynchronous side: the lock, and the operations that wait for the background fetch.
  ScanLock lock_;
  WaiterWA* curFetchWA_ = nullptr;  // Guarded by lock_'s own mutex.

  static std::atomic<uint32_t> globSeqNumber_;
};

}  // namespace vekt::fs
