// Reading a scanner without blocking a thread: the fetch and the front as coroutines, serialised by
// the scanner's lock, and the asynchronous close.
#include <chrono>
#include <cstring>
#include <utility>

#include "cluster/call/async.h"
#include "cluster/client_core.h"
#include "cluster/settings/init_params.h"
#include "file/writeback/write_queue.h"
#include "proto/dbserver.pb.h"
#include "table/data/scan_ahead.h"
#include "table/data/table_ref.h"
#include "table/scan/fetch_call.h"
#include "table/scan/scanner.h"
#include "table/tablet/table_state.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

void Ignore(void* /*arg*/, int /*err*/) {}

}  // namespace

// Holds the scanner's lock from its start to its end; the lock passes on, and the operations that
// wait for the background fetch are resumed, in one step as it ends, after which nothing of the
// scanner is touched: a close that was waiting may free it at once.
Async Scanner::FetchAsync(FetchHooks hooks, bool background) {
  WaiterWA waiter;
  (void)co_await Completion(
      [this, &waiter](CallbackFunc* cb, void* arg) { lock_.Acquire(&waiter, cb, arg); });
  VEKT_TRACE(Client, Debug, " -- Enter Scanner FetchData -- table %s", table_->TableName());
  FetchCall call(hooks);
  const TableRef table{table_->inode(), table_};
  // A fetch takes the reply to a request sent ahead for it; one made ahead also sends the next
  // request as soon as its reply has been read. Not for the stream consumer's partitions, nor
  // for a table whose tablets a scan may pass over by their time range.
  ScanAhead* const ahead = !streamsConsumer_ && !table_->isRunnel() ? ahead_.get() : nullptr;
  int err = 0;
  for (PassNext next = BeginFetch(call) ? PassNext::kNextPass : PassNext::kDone;
       next != PassNext::kDone;) {
    if (shouldFlush_) {
      if (NothingToFlush()) {
        // The flush would return at once wherever it ran: no trip to the executor and back.
        VEKT_TRACE(Client, Debug, "Scanner FetchData: nothing to flush for table %s",
                   table_->TableName());
      } else if (CurrentWorkQueue() != 0) {
        // The flush waits for writes: never on a work queue.
        bool ran = false;
        const auto flush = [this, &ran] {
          ran = true;
          FlushPutBuffers();
          return 0;
        };
        (void)co_await OnExecutor(flush);
        if (!ran) {
          VEKT_TRACE(Client, Err,
                     "Scanner FetchData: no executor to flush table %s before the fetch",
                     table_->TableName());
          call.outcome = EAGAIN;
          break;
        }
      } else {
        FlushPutBuffers();
      }
      shouldFlush_ = false;
    }
    // A cached tablet is found here; only a lookup that may wait for the cluster runs off the
    // queue, which costs two thread hand-offs.
    if (!table_->FindCachedTabletEntry(scanReq_->startkey(), &tablet_)) {
      err = co_await Blocking(
          [this] { return table_->GetTabletEntry(scanReq_->startkey(), &tablet_); });
      if (err != 0) {
        next = LookupFailed(call, err);
        break;
      }
    }
    next = BeforeSend(call);
    if (next != PassNext::kSend) continue;
    // A row to continue from is where this request already starts.
    (void)MoveScanStartKeyLocked();
    if (ahead != nullptr) ahead->SetTablet(tablet_.fid(), tablet_.endKey());
    err = co_await DBScanAsync(*core_, table, tablet_.fid(), scanReq_.get(), scanResp_.get(),
                               scanRows_.get(), &call.batch->bytes, &lastBindings_, ahead,
                               /*sendAhead=*/background);
    next = AfterReply(call, err);
    // Whatever was sent after a reply that was not accepted follows from the wrong start.
    if (ahead != nullptr && (next != PassNext::kDone || call.outcome != 0)) ahead->Drop();
    if (next == PassNext::kBackOff) {
      co_await Delay(std::chrono::duration_cast<std::chrono::milliseconds>(call.backoff.Next()));
    } else if (next == PassNext::kCheckMoved) {
      const Fid sentTo = tablet_.fid();
      table_->InvalidateTabletEntry(tablet_);
      err = co_await Blocking(
          [this] { return table_->GetTabletEntry(scanReq_->startkey(), &tablet_); });
      next = AfterStaleLookup(call, err, sentTo);
    }
  }
  EndFetch(call);
  const int outcome = call.outcome;
  if (background) {
    lock_.ReleaseAndWake(&curFetchWA_);
  } else {
    lock_.Release();
  }
  co_return outcome;
}

bool Scanner::ProcessRows(int& numRows, ScannedRow* srows, int* retRows) {
  std::string from;
  {
    const std::lock_guard lock(scanKeyMutex_);
    from = nextRow_;
  }
  const uint32_t total = NumRowsInCurrentBuffer();
  int count = 0;
  bool skipped = false;
  while (rowIterator_ < total && numRows > 0) {
    const ScannedRow& row = binfo_->rows[rowIterator_];
    // Rows before the one to continue from are passed over; the comparison is over the shorter
    // length, so a key that the row to continue from begins with is returned.
    if (!from.empty() &&
        std::memcmp(row.data, from.data(), std::min(row.keyLength, from.size())) < 0) {
      ++rowIterator_;
      skipped = true;
      continue;
    }
    srows[count++] = row;
    ++rowIterator_;
    --numRows;
  }
  if (!from.empty() && count > 0) ClearNextRowLocked();
  // Even at the end of the scan a fetched batch may still hold the row to continue from.
  if (!from.empty() && skipped && count == 0) return false;
  *retRows = count;
  return true;
}

Async Scanner::NextAsync(int numRows, ScannedRow* srows, int* retRows, BufferInfo** toBeDeleted) {
  VEKT_TRACE(Client, Debug, " -- Enter Scanner Next -- table %s, numRows = %lld",
             table_->TableName(), numRows);
  if (binfo_ != nullptr && rowIterator_ < NumRowsInCurrentBuffer() &&
      ProcessRows(numRows, srows, retRows)) {
    VEKT_TRACE(Client, Debug,
               " -- Exit Scanner Next -- table %s, Error = %s(%lld), retRows = %lld, numRows = "
               "%lld",
               table_->TableName(), STRERROR(0), 0, *retRows, numRows);
    return Async::Ready(0);
  }
  return NextSlow(numRows, srows, retRows, toBeDeleted);
}

void Scanner::Next(int numRows, ScannedRow* srows, int* retRows, BufferInfo** toBeDeleted,
                   CallbackFunc* cb, void* cbarg) {
  NextAsync(numRows, srows, retRows, toBeDeleted).Start(cb, cbarg);
}

Async Scanner::NextSlow(int numRows, ScannedRow* srows, int* retRows, BufferInfo** toBeDeleted) {
  WaiterWA waiter;
  const auto acquire = [this, &waiter](CallbackFunc* cb, void* arg) {
    lock_.Acquire(&waiter, cb, arg);
  };
  const auto awaitFetch = [this, &waiter](CallbackFunc* cb, void* arg) {
    lock_.ParkAndRelease(&curFetchWA_, &waiter, cb, arg);
  };
  int err = 0;
  while (true) {
    bool fetchAhead = false;
    BufferInfo* retired = nullptr;  // The batch that this read leaves, freed once it is done.
    (void)co_await Completion(acquire);
    if (numFetcherBuffer_ <= 0 && !scanFinished_ && rowIterator_ >= NumRowsInCurrentBuffer()) {
      if (fetchScheduled_) {
        VEKT_TRACE(Client, Debug, "Scanner::FetchInline() waiting for scanRPC");
        (void)co_await Completion(awaitFetch);
      } else {
        ReleaseFetchJob();
        VEKT_TRACE(Client, Debug, "Scanner::FetchInline() calling scanRPC");
        fetchScheduled_ = true;
        lock_.Release();
        (void)co_await FetchAsync(FetchHooks{}, /*background=*/false);
      }
      (void)co_await Completion(acquire);
    }
    err = fetchererr_;
    if (numFetcherBuffer_ > 0 && err == 0) {
      if (toBeDeleted != nullptr) {
        UpdateBufferInfo(RemoveFromHead(), toBeDeleted);
      } else {
        retired = std::exchange(binfo_, RemoveFromHead());
      }
      rowIterator_ = 0;
      VEKT_TRACE(Client, Debug,
                 " -- Scanner Next Got New Buffer -- table %s, Error = %s(%lld), totalRows = %lld, "
                 "bufferSize = %lld",
                 table_->TableName(), "Success", 0, binfo_->numRows(), binfo_->size());
      WriteQueue& queue = options_.writeQueue != nullptr ? *options_.writeQueue : g_WriteQueue();
      if (numScans_ > 3 && !fetchScheduled_ && !core_->params().scanDisableBackgroundFetch &&
          !queue.IsFull()) {
        fetchScheduled_ = true;
        fetchAhead = true;
      }
    }
    lock_.Release();
    // Started once the lock is free, the fetch ahead takes it at once and runs here until its
    // request is out: the server reads the next rows while this batch's rows are handed out and
    // decoded, rather than after. The rows handed out are the reader's own, which no fetch
    // touches; a close meanwhile finds the fetch scheduled and waits for it.
    if (fetchAhead) FetchAsync(FetchHooks{}, /*background=*/true).Start(Ignore, nullptr);
    // The last batch's rows and arena are freed after the request, not before it.
    delete retired;
    if (ProcessRows(numRows, srows, retRows)) break;
  }
  VEKT_TRACE(Client, Debug,
             " -- Exit Scanner Next -- table %s, Error = %s(%lld), retRows = %lld, numRows = %lld",
             table_->TableName(), STRERROR(err), err, *retRows, numRows);
  co_return err;
}

Async Scanner::CloseAsync() {
  if (!opened_) co_return 0;
  WaiterWA waiter;
  (void)co_await Completion(
      [this, &waiter](CallbackFunc* cb, void* arg) { lock_.Acquire(&waiter, cb, arg); });
  // A background fetch that has not started finds the scan over and sends nothing.
  scanFinished_ = true;
  if (fetchScheduled_) {
    VEKT_TRACE(Client, Debug, " -- Scanner Close -- table %s, waiting background thread to finish",
               table_->TableName());
    (void)co_await Completion([this, &waiter](CallbackFunc* cb, void* arg) {
      lock_.ParkAndRelease(&curFetchWA_, &waiter, cb, arg);
    });
  } else {
    lock_.Release();
  }
  // What was sent ahead is dropped, and waited for: its call writes into the scanner.
  ahead_->Stop();
  (void)co_await Completion([this](CallbackFunc* cb, void* arg) { ahead_->WhenQuiet(cb, arg); });
  FreeBuffers();
  co_return 0;
}

void Scanner::CloseAsync(CallbackFunc* cb, void* cbarg) { CloseAsync().Start(cb, cbarg); }

}  // namespace vekt::fs
