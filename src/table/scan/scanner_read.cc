// Reading a scanner on the caller's thread, the stream consumer's poll and supplied replies, and
// the blocking close.
#include <sys/uio.h>

#include <cerrno>
#include <mutex>

#include "file/writeback/write_queue.h"
#include "proto/dbserver.pb.h"
#include "table/data/scan_ahead.h"
#include "table/data/scan_reply.h"
#include "table/scan/fetch_call.h"
#include "table/scan/scanner.h"
#include "table/tablet/table_state.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// A read-ahead on a write-queue flusher thread.
void BackgroundFetchData(JNIEnv_* /*env*/, void* scanner, int /*err*/) {
  static_cast<Scanner*>(scanner)->FetchData();
}

}  // namespace

// Makes `fetched` the current buffer and retires the old one. With a list given, the old buffer
// goes to its head, so current B and list A become B, A, and the caller deletes them later.
// Without one it is deleted here, and rows taken from it go too. A null `fetched` leaves no
// current buffer.
void Scanner::UpdateBufferInfo(BufferInfo* fetched, BufferInfo** toBeDeleted) {
  if (binfo_ != nullptr) {
    if (toBeDeleted != nullptr) {
      binfo_->bnext = *toBeDeleted;
      *toBeDeleted = binfo_;
    } else {
      delete binfo_;
    }
  }
  binfo_ = fetched;
}

void Scanner::ReleaseFetchJob() {
  if (fetchJob_ != nullptr) std::exchange(fetchJob_, nullptr)->Free(nullptr);
}

// Hands out rows of one buffer per call: with 3 rows left and 5 asked for, it returns 3, and the
// next call moves to another buffer. The mutex is taken only once the current buffer is used up.
int Scanner::Next(int numRows, ScannedRow* srows, int* retRows, BufferInfo** toBeDeleted) {
  VEKT_TRACE(Client, Debug, " -- Enter Scanner Next -- table %s, numRows = %lld",
             table_->TableName(), numRows);
  int err = 0;
  if (rowIterator_ >= NumRowsInCurrentBuffer()) {
    std::unique_lock lock(fetchMutex_);
    // The conditions are tested again after every fetch, because a reply without rows adds no
    // buffer to the list.
    while (!HasFetchedBuffers()) {
      if (scanFinished_ || rowIterator_ < NumRowsInCurrentBuffer()) break;
      if (!fetchScheduled_) {
        ReleaseFetchJob();
        VEKT_TRACE(Client, Debug, "Scanner::Next() calling scanRPC");
        // Set before the mutex is let go, so that a second thread sees a fetch under way and does
        // not start its own.
        fetchScheduled_ = true;
        lock.unlock();
        FetchData();
        lock.lock();
      } else {
        VEKT_TRACE(Client, Debug, "Scanner::Next() waiting for scanRPC");
        AsyncReqBuffer* const job = fetchJob_;
        if (job == nullptr) {
          // A fetch of the asynchronous reader: this scanner is read both ways.
          *retRows = 0;
          return EBUSY;
        }
        // Storing a reply in UpdateScanAheadBuffer takes this mutex, so waiting for the job while
        // holding it could block the very fetch waited for. The job pointer was copied under the
        // lock for that reason.
        lock.unlock();
        job->WaitOnCompletion();
        lock.lock();
      }
    }
    err = fetchererr_;
    // An error wins over batches already queued: they stay in the list and the caller gets the
    // error.
    if (HasFetchedBuffers() && err == 0) {
      UpdateBufferInfo(RemoveFromHead(), toBeDeleted);
      rowIterator_ = 0;
      VEKT_TRACE(Client, Debug,
                 " -- Scanner Next Got New Buffer -- table %s, Error = %s(%lld), totalRows = %lld, "
                 "bufferSize = %lld",
                 table_->TableName(), STRERROR(err), err, binfo_->numRows(), binfo_->size());
      // From the fourth fetch on, the next batch is fetched while the caller reads this one.
      if (numScans_ > 3 && !fetchScheduled_) {
        ReleaseFetchJob();
        WriteQueue& queue = options_.writeQueue != nullptr ? *options_.writeQueue : g_WriteQueue();
        // With a full queue nothing is scheduled; the call that runs out of rows then fetches on
        // its own thread.
        if (!queue.IsFull()) {
          // Job and flag are both set under the mutex, so whoever finds this read-ahead scheduled
          // also finds the job to wait on.
          fetchJob_ = queue.ScheduleAsyncRequest(BackgroundFetchData, this);
          fetchScheduled_ = true;
        }
      }
    }
  }
  int count = 0;
  const uint32_t total = NumRowsInCurrentBuffer();
  while (numRows > 0 && rowIterator_ < total) {
    srows[count++] = binfo_->rows[rowIterator_++];
    --numRows;
  }
  *retRows = count;
  VEKT_TRACE(Client, Debug,
             " -- Exit Scanner Next -- table %s, Error = %s(%lld), retRows = %lld, numRows = %lld",
             table_->TableName(), STRERROR(err), err, count, numRows);
  return err;
}

// Gives a pointer to the current row without moving rowIterator_, so polling again yields the same
// row until the iterator is advanced elsewhere. `*row` is written only when there is a row, so the
// caller has to set it beforehand to tell the two cases apart.
int Scanner::GetRowFromBuffer(ScannedRow** row, int32_t* bufferMemFreedp,
                              BufferInfo** toBeDeleted) {
  VEKT_TRACE(Client, Debug,
             " -- Enter GetRowFromBuffer -- table %s, rowIterator at %d and totalRows %d",
             table_->TableName(), rowIterator_, NumRowsInCurrentBuffer());
  int err = 0;
  int32_t bufferMemFreed = 0;
  if (rowIterator_ >= NumRowsInCurrentBuffer()) {
    // A poll must not block: if another thread holds the mutex, this call keeps the used-up buffer
    // and reports no new row.
    std::unique_lock lock(fetchMutex_, std::try_to_lock);
    if (lock.owns_lock()) {
      err = fetchererr_;
      do {
        BufferInfo* const fetched = RemoveFromHead();
        // Added up before the swap, while the outgoing buffer is still the current one. Passing a
        // 4000-byte buffer and then an empty batch of 200 reports 4200 freed.
        bufferMemFreed += static_cast<int32_t>(CurrentBufferMemUsage());
        UpdateBufferInfo(fetched, toBeDeleted);
        rowIterator_ = 0;
        VEKT_TRACE(Client, Debug,
                   " -- Scanner Poll Got New Buffer -- table %s, Error = %s(%lld), totalRows = "
                   "%lld, bufferSize = %lld",
                   table_->TableName(), STRERROR(err), err, NumRowsInCurrentBuffer(),
                   CurrentBufferSize());
      } while (binfo_ != nullptr && binfo_->rows.empty());
    }
  }
  if (rowIterator_ < NumRowsInCurrentBuffer()) {
    *row = &binfo_->rows[rowIterator_];
  } else {
    err = fetchererr_;
  }
  VEKT_TRACE(Client, Debug,
             " -- Exit GetRowFromBuffer Poll -- table %s, Error = %s(%lld), rowIterator at %d and "
             "totalRows %d",
             table_->TableName(), STRERROR(err), err, rowIterator_, NumRowsInCurrentBuffer());
  if (bufferMemFreedp != nullptr) *bufferMemFreedp = bufferMemFreed;
  return err;
}

// Stores one reply and sets where the next request starts. With rows, the data behind `iov` passes
// to the new batch, and goes back to `iov` if cutting the rows fails; without rows `iov` stays the
// caller's.
int Scanner::UpdateScanAheadBuffer(const ScanResponse& reply, iovec* iov, const FetchHooks& hooks) {
  const std::lock_guard lock(fetchMutex_);
  int32_t sizeAdded = 0;
  const int rows = reply.rows_size();
  std::unique_ptr<ScanBatch> batch;
  if (rows > 0) {
    // The rows are indexed and cut before the scanner changes: a reply that does not fit its data
    // leaves the scanner, and the caller's data, as they were.
    batch = std::make_unique<ScanBatch>();
    batch->TransferIovBuf(iov);
    scanRows_->Clear();
    scanRows_->AddRows(reply);
    if (const int err =
            PopulateFetchedRows(*batch, *scanRows_, *table_, hooks.decoders, shouldDecompress_)) {
      iov->iov_len = batch->size();
      iov->iov_base = batch->bytes.data.release();
      return err;
    }
  }
  *scanResp_ = reply;
  CountReply(reply, static_cast<uint32_t>(rows));
  VEKT_TRACE(Client, Debug,
             "UpdateScanAheadBuffer: Scan of table %s received %lld rows %llu numRowsProcessed",
             table_->TableName(), rows, reply.numrowsprocessed());
  const bool setStartKeyDone = MoveScanStartKeyLocked();
  // The next start key has three sources, tried in order: the move just made, the reply's next
  // key, and for a reply with rows the key after the last one received.
  if (!setStartKeyDone && reply.has_nextkey()) scanReq_->set_startkey(reply.nextkey());
  if (rows == 0) {
    VEKT_TRACE(Client, Debug, "UpdateScanAheadBuffer: %d rows fetched, ignore updating buffer.",
               rows);
    ++nemptyscans_;
    expectedSize_ = 0;
  } else {
    nemptyscans_ = 0;
    expectedSize_ = static_cast<int>(batch->size());
    if (!reply.has_nextkey() && !setStartKeyDone && hooks.getNextKey != nullptr) {
      VEKT_TRACE(Client, Debug,
                 "UpdateScanAheadBuffer: no nextkey, change startkey for next scan to one after "
                 "last received key.");
      RestartAfterLastKey(*batch, hooks.getNextKey);
    }
    // The list owns the batch from here on, so its size and last key had to be read above.
    AddToFetcherBufferList(batch.release(), &sizeAdded);
  }
  if (hooks.needsRefillp != nullptr) *hooks.needsRefillp = NeedsRefill();
  if (hooks.sizeAddedToBufferp != nullptr) *hooks.sizeAddedToBufferp = sizeAdded;
  return 0;
}

// Needs the fetches to be over, as Close makes sure of before calling it with the mutex held.
// Clearing opened_ makes a second Close return 0 at once.
void Scanner::FreeBuffers() {
  ReleaseFetchJob();
  VEKT_TRACE(Client, Debug, "Scanner Close called with buffered size %d",
             CurrentBufferSize() + fetcherBufferSize_);
  delete std::exchange(binfo_, nullptr);
  while (BufferInfo* const batch = RemoveFromHead()) delete batch;
  opened_ = false;
}

int Scanner::Close() {
  if (!opened_) return 0;
  std::unique_lock lock(fetchMutex_);
  // A read-ahead that has not started yet finds the scan over and sends nothing.
  scanFinished_ = true;
  ahead_->Stop();
  if (ahead_->InFlight()) {
    // The asynchronous reader's request sent ahead, which the asynchronous close waits for.
    lock.unlock();
    return CloseAsync().Wait();
  }
  // Tested again after each wait, since the buffers may be freed only when no fetch can still add
  // to them.
  while (fetchScheduled_) {
    VEKT_TRACE(Client, Debug, " -- Scanner Close -- table %s, waiting background thread to finish",
               table_->TableName());
    AsyncReqBuffer* const job = fetchJob_;
    if (job == nullptr) {
      // The asynchronous reader's fetch, which only the asynchronous close waits for.
      lock.unlock();
      return CloseAsync().Wait();
    }
    lock.unlock();
    job->WaitOnCompletion();
    lock.lock();
  }
  FreeBuffers();
  return 0;
}

}  // namespace vekt::fs
