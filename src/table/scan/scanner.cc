// The scanner's set-up and the one fetch step that every way of filling it runs.
#include "table/scan/scanner.h"

#include <cerrno>
#include <utility>

#include "base/clock.h"
#include "base/random.h"
#include "base/stat_counters.h"
#include "cluster/call/client_stats.h"
#include "cluster/client_core.h"
#include "cluster/settings/host_info.h"
#include "cluster/settings/init_params.h"
#include "file/writeback/write_queue.h"
#include "proto/dbfilters.pb.h"
#include "proto/dbserver.pb.h"
#include "table/admin/table_schema.h"
#include "table/data/scan_ahead.h"
#include "table/data/scan_reply.h"
#include "table/data/table_ref.h"
#include "table/putbuf/table_puts.h"
#include "table/scan/fetch_call.h"
#include "table/tablet/table_state.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// 65536 bytes. BeginFetch also compares the current size with this value to tell whether it has
// grown yet.
constexpr size_t kDefaultPrefetchBytes = 64 << 10;
constexpr size_t kGrownPrefetchBytes = 128 << 10;
// Secondary-index scans start with few rows per reply, as their rows are costly to serve.
constexpr int64_t kIndexFirstRows = 128;
constexpr int64_t kIndexNextRows = 512;

}  // namespace

// Zero stands for not yet seeded; all scanners of the process draw from this one counter.
std::atomic<uint32_t> Scanner::globSeqNumber_ = 0;

Scanner::Scanner()
    : scanReq_(std::make_unique<ScanRequest>()),
      scanResp_(std::make_unique<ScanResponse>()),
      scanRows_(std::make_unique<ScanRowIndex>()),
      ahead_(std::make_unique<ScanAhead>()),
      filter_(std::make_unique<FilterMsg>()) {}

// A scanner is closed first; what an unclosed one still holds is freed all the same.
Scanner::~Scanner() {
  // binfo_ is freed apart from the list, just as MemoryUsage counts it apart.
  delete binfo_;
  while (BufferInfo* const batch = RemoveFromHead()) delete batch;
}

// The filter is kept outside the request, so the Clear in InitInternal does not drop it.
// BeginFetch copies it into the request, and AcceptRows merges into it what a reply sends back.
void Scanner::set_filter(const FilterMsg& filter) { *filter_ = filter; }

// Call it after Init, which clears the request. For an index table the limit does not last:
// BeginFetch sets or clears the row limit itself.
void Scanner::SetMaxRowsPerScan(int64_t rows) { scanReq_->set_maxrows(rows); }

uint32_t Scanner::fetchesSentAhead() const { return ahead_->sent(); }
uint32_t Scanner::fetchesTakenAhead() const { return ahead_->taken(); }
size_t Scanner::bytesHeldAhead() const { return ahead_->heldBytes(); }

int Scanner::Init(ClientCore& core, TableState& table, std::string_view startKey,
                  std::string_view stopKey, const RowConstraint& constraint,
                  ScannerOptions options) {
  return InitInternal(core, table, startKey, stopKey, constraint, /*isStreamsConsumer=*/false,
                      /*maxNFetcherBuffer=*/1, /*maxFetcherSize=*/kDefaultPrefetchBytes,
                      std::move(options));
}

// Returns 0, or 1 when the credentials could not be added; the error itself is then in
// fetchererr_, and scanFinished_ makes BeginFetch decline. The batch pointers are reset here and
// not freed, so a scanner that is set up again must have given up its batches before.
int Scanner::InitInternal(ClientCore& core, TableState& table, std::string_view startKey,
                          std::string_view stopKey, const RowConstraint& constraint,
                          bool isStreamsConsumer, int maxNFetcherBuffer, size_t maxFetcherSize,
                          ScannerOptions options) {
  VEKT_TRACE(Client, Debug, " -- Enter Scanner Init -- table %s", table.TableName());
  // Scanners of one process differ in the low 16 bits of their id; the numbering starts at a
  // random point in each process.
  if (globSeqNumber_.load(std::memory_order_relaxed) == 0) {
    globSeqNumber_.fetch_add(static_cast<uint32_t>(RandomU64()), std::memory_order_relaxed);
  }
  const uint32_t seq = globSeqNumber_.fetch_add(1, std::memory_order_relaxed);
  // A sequence number of 0x12345 contributes 0x2345, so the low bits repeat after 65536 scanners.
  clientId_ = ProcessClientIds().scanaheadClientId | (seq & 0xffffu);
  consumerId_ = 0;
  streamsConsumer_ = isStreamsConsumer;
  isPrivilegedOp_ = options.isPrivilegedOp;
  numScans_ = 0;
  defScanPrefetchBytes_ = core.params().scanPrefetchBytes;
  // A configured size holds for the whole scan. Zero means none is configured: the scan starts at
  // the default and BeginFetch may raise it.
  scannerPrefetchBytes_ =
      defScanPrefetchBytes_ != 0 ? defScanPrefetchBytes_ : kDefaultPrefetchBytes;

  core_ = &core;
  table_ = &table;
  binfo_ = nullptr;
  fetchererr_ = 0;
  numFetcherBuffer_ = 0;
  maxNFetcherBuffer_ = maxNFetcherBuffer;
  fetcherBufferSize_ = 0;
  maxFetcherBufferSize_ = static_cast<uint32_t>(maxFetcherSize);
  fetcherHead_ = fetcherTail_ = nullptr;
  fetchScheduled_ = false;
  fetchJob_ = nullptr;
  ahead_->Restart();
  lastBindings_ = {};
  nextRow_.clear();
  movedScanKey_ = false;

  scanReq_->Clear();
  scanReq_->set_startkey(startKey.data(), startKey.size());
  // With "abc" as both keys, the end becomes "abc" plus a zero byte, the smallest key after "abc"
  // in byte order. Two empty keys are equal as well but name no single row, so they are left as
  // they are.
  if (!stopKey.empty() && stopKey == startKey) {
    // Equal keys scan that one row: the stop key is its successor.
    std::string endKey(stopKey);
    endKey.push_back('\0');
    scanReq_->set_endkey(std::move(endKey));
  } else {
    scanReq_->set_endkey(stopKey.data(), stopKey.size());
  }
  *scanReq_->mutable_constraint() = constraint;
  scanReq_->set_bufsz(static_cast<uint32_t>(scannerPrefetchBytes_));
  if (const int err = core.AddCredentials(scanReq_->mutable_creds())) {
    // A request without the caller's credentials would go out as someone else.
    VEKT_TRACE(Client, Err, "Failed to init scanner for table %s, error = %s(%lld)",
               table.TableName(), STRERROR(err), err);
    // Nothing is sent for it: its reads end at once with that error.
    fetchererr_ = err;
    scanFinished_ = true;
    opened_ = false;
    return 1;
  }

  scanFinished_ = false;
  shouldFlush_ = options.shouldFlush;
  shouldDecompress_ = options.shouldDecompress;
  options_ = std::move(options);
  rowIterator_ = 0;
  nemptyscans_ = 0;
  expectedSize_ = static_cast<int>(kDefaultPrefetchBytes);
  VEKT_TRACE(Client, Debug, "Init scannerPrefetchBytes: %u, expectedSize: %u",
             scannerPrefetchBytes_, kDefaultPrefetchBytes);
  opened_ = true;
  VEKT_TRACE(Client, Debug, " -- Exit Scanner Init -- table %s", table.TableName());
  return 0;
}

// Waits for a blocking fetch in progress, because FetchData keeps fetchMutex_ through its calls
// and sleeps.
int32_t Scanner::MemoryUsage() {
  const std::lock_guard lock(fetchMutex_);
  uint32_t total = binfo_ != nullptr ? static_cast<uint32_t>(binfo_->totalMemUsage) : 0;
  for (const BufferInfo* batch = fetcherHead_; batch != nullptr; batch = batch->bnext) {
    total += static_cast<uint32_t>(batch->totalMemUsage);
  }
  return static_cast<int32_t>(total);
}

// Sets a key for the scan to jump to and arms one jump, which the next accepted reply carries out.
// Despite their suffix, this method and the next two take scanKeyMutex_ themselves.
void Scanner::SetNextRowLocked(std::string_view key) {
  const std::lock_guard lock(scanKeyMutex_);
  nextRow_.assign(key.data(), key.size());
  movedScanKey_ = false;
}

void Scanner::ClearNextRowLocked() {
  const std::lock_guard lock(scanKeyMutex_);
  nextRow_.clear();
  movedScanKey_ = false;
}

// Applies the key at most once. After SetNextRowLocked("m") the first call makes "m" the start key
// and returns true; later calls return false until another key is set. Without movedScanKey_ every
// reply would send the scan back to "m".
bool Scanner::MoveScanStartKeyLocked() {
  const std::lock_guard lock(scanKeyMutex_);
  if (nextRow_.empty() || movedScanKey_) return false;
  scanReq_->set_startkey(nextRow_);
  movedScanKey_ = true;
  return true;
}

// The list owns `batch` from here until RemoveFromHead. The two sizes differ: `sizeAdded` reports
// the memory with the arena, while fetcherBufferSize_ counts the received bytes alone, and
// RemoveFromHead subtracts that same figure.
void Scanner::AddToFetcherBufferList(BufferInfo* batch, int32_t* sizeAdded) {
  *sizeAdded = static_cast<int32_t>(batch->totalMemUsage);
  ++numFetcherBuffer_;
  fetcherBufferSize_ += batch->size();
  batch->bnext = nullptr;
  if (fetcherTail_ != nullptr) fetcherTail_->bnext = batch;
  fetcherTail_ = batch;
  if (fetcherHead_ == nullptr) fetcherHead_ = batch;
}

Scanner::BufferInfo* Scanner::RemoveFromHead() {
  BufferInfo* const batch = fetcherHead_;
  if (batch == nullptr) return nullptr;
  fetcherHead_ = batch->bnext;
  // With a stale tail, the next append would link its batch behind one that has already been
  // handed out, and the list would lose it.
  if (fetcherHead_ == nullptr) fetcherTail_ = nullptr;
  --numFetcherBuffer_;
  fetcherBufferSize_ -= batch->size();
  batch->bnext = nullptr;
  return batch;
}

// Returns nothing: a failed flush is traced and the fetch goes on.
void Scanner::FlushPutBuffers() {
  VEKT_TRACE(Client, Debug, "Scanner FetchData: Flush before fetch for table %s",
             table_->TableName());
  // The failure stays on the table's record for the writer, who can act on it.
  const int err = options_.flushPutBuffers ? options_.flushPutBuffers()
                                           : FlushTablePutBuffers(*table_, /*takeRecord=*/false);
  VEKT_TRACE(Client, Debug, "Scanner FetchData: Flush before fetch for table %s Done err %d",
             table_->TableName(), err);
}

bool Scanner::NothingToFlush() const {
  if (options_.flushPutBuffers) return false;  // The caller's own flush, which only it knows.
  const auto* puts = table_->puts().get<TablePuts>();
  // A table without a put record has nothing buffered.
  return puts == nullptr || puts->NothingToFlush();
}

void Scanner::CountReply(const ScanResponse& reply, uint32_t rows) {
  ClientStats& stats = ClientCounters();
  stats.scannumrows.fetch_add(rows, std::memory_order_relaxed);
  stats.scannumrowsprocessed.fetch_add(reply.numrowsprocessed(), std::memory_order_relaxed);
}

// --- The fetch step.

bool Scanner::BeginFetch(FetchCall& call) {
  VEKT_TRACE(Client, Debug, "Buffers %d - %d", numFetcherBuffer_, maxNFetcherBuffer_);
  VEKT_TRACE(Client, Debug, "Buffersize %d - %d", fetcherBufferSize_, maxFetcherBufferSize_);
  // Declining leaves `call` without a batch and its timer unstarted. It happens when the buffers
  // need no refill or when the scan is over, and EndFetch treats the two differently through
  // keepOutcome.
  if (!NeedsRefill() || scanFinished_) {
    VEKT_TRACE(Client, Debug,
               "Exiting fetch data: Another thread already fetched rows, background refill not "
               "needed");
    // What ended the scan stays its outcome for every later reader.
    call.keepOutcome = scanFinished_;
    return false;
  }
  call.timer.Start();
  // Counts fetches and not requests: a fetch that passes over several tablets adds one. Without a
  // configured size, the first three fetches ask for 65536 bytes each and the fourth and later
  // ones for 131072.
  ++numScans_;
  if (defScanPrefetchBytes_ != 0) {
    scannerPrefetchBytes_ = defScanPrefetchBytes_;
  } else if (numScans_ > 3 && scannerPrefetchBytes_ == kDefaultPrefetchBytes) {
    scannerPrefetchBytes_ = kGrownPrefetchBytes;
  }
  VEKT_TRACE(Client, Debug, "FetchDataInternal numScans %d, scannerPrefetchBytes %u",
             numScans_.load(), scannerPrefetchBytes_);
  // The first fetch asks for 128 rows, the second and third for 512, and from the fourth on only
  // the buffer size limits a reply.
  if (table_->inode().fattr().isIndexTable()) {
    if (numScans_ <= 1) {
      scanReq_->set_maxrows(kIndexFirstRows);
    } else if (numScans_ <= 3) {
      scanReq_->set_maxrows(kIndexNextRows);
    } else {
      scanReq_->clear_maxrows();
    }
  }
  // One batch serves all passes of the fetch. A pass that brings no rows leaves it in `call` for
  // the next one.
  call.batch = std::make_unique<ScanBatch>();
  scanReq_->set_bufsz(static_cast<uint32_t>(scannerPrefetchBytes_));
  scanReq_->set_clientid(clientId_);
  scanReq_->set_consumerid(consumerId_);
  // A scanner without a filter sends none: an empty envelope names no filter class.
  if (filter_->has_id()) {
    *scanReq_->mutable_filter() = *filter_;
  } else {
    scanReq_->clear_filter();
  }
  return true;
}

// A failed lookup ends the whole scan and not just this fetch: scanFinished_ makes later fetches
// decline, and EndFetch stores the error for the readers.
Scanner::PassNext Scanner::LookupFailed(FetchCall& call, int err) {
  VEKT_TRACE(Client, Err, "Unable to get tablet entry for table %s, Unexpected error: %s(%lld).",
             table_->TableName(), STRERROR(err), err);
  scanFinished_ = true;
  call.outcome = err;
  return PassNext::kDone;
}

// Completes the request for the tablet just looked up, or passes over that tablet without a call.
// It reads tablet_, so it must follow the lookup of the same pass. The flags are only ever
// switched on here; the Clear in InitInternal takes them back.
Scanner::PassNext Scanner::BeforeSend(FetchCall& call) {
  if (streamsConsumer_) scanReq_->set_streamsconsumer(true);
  if (isPrivilegedOp_) scanReq_->set_isprivilegedop(true);
  const bool runnel = table_->isRunnel();
  if (runnel) scanReq_->set_runnelcompactedrowok(true);
  const RowConstraint& constraint = scanReq_->constraint();
  const TabletTimeRange range = tablet_.runnelTimeRange();
  VEKT_TRACE(Client, Debug,
             "FetchData: runnel %d has_mintimestamp %d hasRunnelTimeRange %dconstraint mints %ld "
             "mints %ld maxts %ld ",
             runnel, constraint.has_mintimestamp(), tablet_.hasRunnelTimeRange(),
             constraint.mintimestamp(), range.mints, range.maxts);
  // If the scan wants time stamps from 600 on and the tablet's range ends at 500, nothing in it
  // can match. The comparison is strict, so a tablet ending at exactly 600 is still read.
  if (runnel && constraint.has_mintimestamp() && tablet_.hasRunnelTimeRange() &&
      constraint.mintimestamp() > range.maxts) {
    VEKT_TRACE(Client, Debug, "FetchData: Skipping tablet %llu.%llu.%llu", VEKT_FID(tablet_.fid()));
    if (!tablet_.endKey().empty()) {
      // Starting at this tablet's end key makes the next lookup find the one after it.
      scanReq_->set_startkey(tablet_.endKey());
      return PassNext::kNextPass;
    }
    // The last tablet: as a reply with no rows and nowhere to go on, so the scan ends here (or,
    // with a next-key function, polls the same range again) instead of starting over.
    scanResp_->Clear();
    // An earlier reply may have left its rows and its length behind, and AcceptRows reads both.
    scanRows_->Clear();
    call.batch->bytes.length = 0;
    return AcceptRows(call);
  }
  scanReq_->set_schemaversion(table_->schemaVersion());
  scanReq_->set_schemaversionpri(table_->schemaVersionPri());
  if (table_->inode().fattr().isIndexTable()) scanReq_->set_siexpectedversion(SIndexInfo::v6dot1);
  VEKT_TRACE(Client, Debug, "Scanner FetchData: Sending ScanRPC for table %s with bufferSize %d ",
             table_->TableName(), call.batch->size());
  return PassNext::kSend;
}

// Decides from the call's status whether to take the rows, try again or end the scan. The sign of
// the outcome depends on the case: EINVAL, EOPNOTSUPP, EFBIG and EACCES are stored negated, ENOSYS
// and the others as they came, so code that compares fetchererr_ must use the same sign.
Scanner::PassNext Scanner::AfterReply(FetchCall& call, int status) {
  ScanBatch& batch = *call.batch;
  // Starts again from the received bytes; PopulateFetchedRows adds what the arena grows by.
  batch.totalMemUsage = batch.size();
  VEKT_TRACE(Client, Debug, "Scanner FetchData: Received ScanRPC for table %s with bufferSize %d ",
             table_->TableName(), batch.size());
  if (scanResp_->schemaversionold()) call.updateSchema = true;
  const auto end = [&](int outcome) {
    scanFinished_ = true;
    call.outcome = outcome;
    return PassNext::kDone;
  };
  switch (status) {
    case 0:
      return AcceptRows(call);
    case ERANGE:
      // Drops the entry so that the pass after the sleep looks the tablet up afresh.
      table_->InvalidateTabletEntry(tablet_);
      VEKT_TRACE(Client, Debug, "Scanner FetchData: ERANGE during scan for table %s, trying again",
                 table_->TableName());
      return PassNext::kBackOff;
    case EINVAL:
      // A JSON table gets the same outcome without the error trace.
      if (!table_->isJson()) {
        VEKT_TRACE(Client, Err,
                   "Invalid Scan Request for table %s. Terminating Scan on tablet %llu.%llu.%llu",
                   table_->TableName(), VEKT_FID(tablet_.fid()));
      }
      return end(-EINVAL);
    case EOPNOTSUPP:
      VEKT_TRACE(Client, Err,
                 "Scanner initialization failed since bulkload attribute is set on the table");
      return end(-EOPNOTSUPP);
    case ESTALE:
      return PassNext::kCheckMoved;
    case EFBIG:
      return end(-EFBIG);
    default:
      break;
  }
  if (status == ENOSYS && scanReq_->streamsconsumer()) return end(ENOSYS);
  if (status == EACCES) status = -EACCES;
  VEKT_TRACE(Client, Err,
             "Failed scanner initialization for table %s, Unexpected error: %s(%lld) for fid "
             "%llu.%llu.%llu",
             table_->TableName(), STRERROR(status), status, VEKT_FID(tablet_.fid()));
  return end(status);
}

// Expects tablet_ to hold the result of the new lookup and `sentTo` the tablet that answered
// ESTALE. Only a tablet that moved is worth another pass; one that is still in place would give
// the same answer again and keep the loop turning. A failed lookup is reported as ESTALE too, not
// with its own error.
Scanner::PassNext Scanner::AfterStaleLookup(FetchCall& call, int lookupErr, const Fid& sentTo) {
  if (lookupErr == 0 && TabletMoved(sentTo, tablet_.fid())) {
    VEKT_TRACE(Client, Debug,
               "Scanner FetchData: Got ESTALE during scan for table %s, trying again after "
               "refreshing tablet-map",
               table_->TableName());
    return PassNext::kNextPass;
  }
  VEKT_TRACE(Client, Err,
             "Failed scanner initialization for table %s, Unexpected error: %s(%lld) for fid "
             "%llu.%llu.%llu",
             table_->TableName(), STRERROR(ESTALE), ESTALE, VEKT_FID(tablet_.fid()));
  scanFinished_ = true;
  call.outcome = ESTALE;
  return PassNext::kDone;
}

Scanner::PassNext Scanner::AcceptRows(FetchCall& call) {
  ScanBatch& batch = *call.batch;
  const ScanResponse& reply = *scanResp_;
  const uint32_t rows = scanRows_->rows();
  // Cut first: a reply whose rows do not fit its data ends the scan with none of them handed out.
  if (rows > 0) {
    if (const int err = PopulateFetchedRows(batch, *scanRows_, *table_, call.hooks.decoders,
                                            shouldDecompress_)) {
      scanFinished_ = true;
      call.outcome = err;
      return PassNext::kDone;
    }
  }
  // The merged filter goes out with the next fetch, since BeginFetch is where it is copied;
  // further passes of this fetch still send the earlier one.
  if (reply.has_filter()) filter_->MergeFrom(reply.filter());
  CountReply(reply, rows);
  VEKT_TRACE(Client, Debug, "Scanner FetchData: Scan of table %s received %lld rows memoryadded %d",
             table_->TableName(), rows, batch.size());
  if (rows != 0) {
    nemptyscans_ = 0;
    expectedSize_ = static_cast<int>(batch.size());
  } else {
    expectedSize_ = 0;
    ++nemptyscans_;
  }
  // Provisional: once the batch is listed, AddToFetcherBufferList replaces this with the size
  // including the arena.
  call.sizeAdded = static_cast<int32_t>(batch.size());

  // A key set by SetNextRowLocked wins over the reply's next key. It also keeps the scan going
  // when the reply names none, since scanFinished_ is set only on the other branch.
  const bool setStartKeyDone = MoveScanStartKeyLocked();
  if (!setStartKeyDone) {
    if (reply.has_nextkey()) {
      scanReq_->set_startkey(reply.nextkey());
    } else {
      VEKT_TRACE(Client, Debug, "Scanner FetchData: Finished scanning for table %s",
                 table_->TableName());
      scanFinished_ = true;
    }
  }
  // An empty reply with more to scan is not handed out: three tablets without matches cost three
  // passes within one fetch.
  if (rows == 0 && !scanFinished_) {
    VEKT_TRACE(Client, Debug,
               "Scanner FetchData: No data returned from current tablet during scan for table %s, "
               "moving to next one.",
               table_->TableName());
    return PassNext::kNextPass;
  }
  // With a next-key function the end of the range is not the end of the scan. The start key moves
  // past the last row received and later fetches go on from there. A jump made just above is left
  // alone, or its key would be overwritten.
  if (scanFinished_ && call.hooks.getNextKey != nullptr && !setStartKeyDone) {
    VEKT_TRACE(Client, Debug,
               "FetchData: scan finished for table, changing startkey to one after last received "
               "key.");
    RestartAfterLastKey(batch, call.hooks.getNextKey);
    scanFinished_ = false;
  }
  // The last batch of a finished scan is listed even when it has no rows. After release() the call
  // holds no batch, so EndFetch frees nothing that the list owns.
  AddToFetcherBufferList(call.batch.release(), &call.sizeAdded);
  // The rows are already listed, so the result of the update can be ignored without losing any. A
  // fetch that ends in an error does not get here.
  if (call.updateSchema) {
    (void)(options_.updateSchema         ? options_.updateSchema()
           : table_->schema() != nullptr ? table_->schema()->UpdateSchema()
                                         : 0);
  }
  // The time runs from BeginFetch over all passes, sleeps included, while the tablet named is only
  // the last one.
  if (const int64_t millis = call.timer.SlowMillis(); millis >= 0) {
    VEKT_TRACE(Client, Err, "Scanner FetchData for table %s tablet %llu.%llu.%llu took %lld ms",
               table_->TableName(), VEKT_FID(tablet_.fid()), millis);
  }
  call.outcome = 0;
  return PassNext::kDone;
}

// Must run while the batch is still the caller's, because the last key points into its bytes.
// Without rows the start key stays, and the next fetch asks for the same range again.
void Scanner::RestartAfterLastKey(const ScanBatch& batch, GetScanNextKey getNextKey) {
  if (batch.rows.empty()) return;
  const std::string next = getNextKey(batch.rows.back().key());
  scanReq_->set_startkey(next);
  char printable[128];
  VEKT_TRACE(Client, Debug, "StartKey:[%s]",
             DumpPrintableString(next.data(), next.size(), printable, sizeof(printable)));
}

// Closes every fetch, declined ones included, so the hooks' results are filled in and
// fetchScheduled_ is cleared on each path. A batch that was not listed is freed here.
void Scanner::EndFetch(FetchCall& call) {
  // A declined fetch has outcome 0, which would otherwise wipe out the error that ended the scan.
  // If the buffers were merely full, 0 is stored.
  if (!call.keepOutcome) fetchererr_ = call.outcome;
  const bool needsRefill = NeedsRefill();
  if (call.hooks.needsRefillp != nullptr) *call.hooks.needsRefillp = needsRefill;
  if (call.hooks.sizeAddedToBufferp != nullptr) *call.hooks.sizeAddedToBufferp = call.sizeAdded;
  call.batch.reset();
  fetchScheduled_ = false;
  VEKT_TRACE(Client, Debug, " -- Exit Scanner FetchData -- table %s, err %lld needsRefill %d",
             table_->TableName(), call.outcome, needsRefill);
}

// --- The blocking fetch.

void Scanner::FetchData(const FetchHooks& hooks) {
  VEKT_TRACE(Client, Debug, " -- Enter Scanner FetchData -- table %s", table_->TableName());
  // Held to the end, through remote calls and backoff sleeps, so blocking fetches of one scanner
  // run one after another.
  const std::lock_guard lock(fetchMutex_);
  FetchCall call(hooks);
  const TableRef table{table_->inode(), table_};
  for (PassNext next = BeginFetch(call) ? PassNext::kNextPass : PassNext::kDone;
       next != PassNext::kDone;) {
    // Done once, before the first lookup, so that buffered puts go out ahead of the scan. The flag
    // is cleared even after a failed flush and is set again only by InitInternal.
    if (shouldFlush_) {
      FlushPutBuffers();
      shouldFlush_ = false;
    }
    // Looked up on every pass, as the start key may have moved since the last one.
    if (const int err = table_->GetTabletEntry(scanReq_->startkey(), &tablet_)) {
      next = LookupFailed(call, err);
      break;
    }
    next = BeforeSend(call);
    // Covers both a skipped tablet, which needs another pass, and a fetch that BeforeSend has
    // already ended.
    if (next != PassNext::kSend) continue;
    const int status = DBScanRPC(*core_, table, tablet_.fid(), scanReq_.get(), scanResp_.get(),
                                 scanRows_.get(), &call.batch->bytes, &lastBindings_);
    next = AfterReply(call, status);
    if (next == PassNext::kBackOff) {
      SleepFor(call.backoff.Next());
    } else if (next == PassNext::kCheckMoved) {
      // Copied first, because the lookup below overwrites tablet_ and AfterStaleLookup compares
      // the two.
      const Fid sentTo = tablet_.fid();
      table_->InvalidateTabletEntry(tablet_);
      const int err = table_->GetTabletEntry(scanReq_->startkey(), &tablet_);
      next = AfterStaleLookup(call, err, sentTo);
    }
  }
  EndFetch(call);
}

}  // namespace vekt::fs
