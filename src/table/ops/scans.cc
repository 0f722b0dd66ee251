/*
 * Opens scanners from scan requests and turns fetched batches of row records into the caller's
 * result objects. The blocking and the asynchronous fetch differ in where the records live, in the
 * call itself or in the caller's work area, but share the error mapping and the decoding. The
 * asynchronous one decodes in its completion callback, which finds all it needs through the work
 * area. The area, the results and the row count must therefore stay in place until the caller's
 * own callback runs.
 */
#include "table/ops/scans.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "base/string_ref.h"
#include "cluster/call/call_loop.h"
#include "proto/dbfilters.pb.h"
#include "proto/dbserver.pb.h"
#include "table/ops/op_table.h"
#include "table/request/api_common.h"
#include "table/result/row_fill.h"
#include "table/scan/scanner.h"
#include "trace/error_text.h"
#include "trace/throttle.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// The asynchronous EAGAIN line, thinned out over all scans of the process.
constinit LogThrottle g_scanAgain;

// No value from the throttle means that this line is left out, 0 prints it without a count, and
// another value is printed as the number of hits.
void TraceAgain(size_t batch) {
  const std::optional<int> hits = g_scanAgain.Hit();
  if (!hits) return;
  if (*hits == 0) {
    VEKT_TRACE(Global, Info, "Scanner failed to get %d rows error = %d\n", batch, EAGAIN);
  } else {
    VEKT_TRACE(Global, Info, "Scanner failed to get %d rows error = %d hit %d times\n", batch,
               EAGAIN, *hits);
  }
}

// The fetch's error as the caller sees it: a document table's refused row asks for another try.
int FetchError(int err, bool isJson, size_t batch, bool async) {
  // Either sign is accepted, and nothing is traced: for a document table -EINVAL becomes EAGAIN,
  // while for a binary table it is traced below and returned unchanged.
  if (isJson && (err == EINVAL || err == -EINVAL)) return EAGAIN;
  // Only the asynchronous path thins this line out; a blocking fetch that gets EAGAIN traces it as
  // an error each time.
  if (async && err == EAGAIN) {
    TraceAgain(batch);
    return err;
  }
  VEKT_TRACE(ApiCommon, Err, "Scanner failed to get %lld rows error = %lld", batch, err);
  return err;
}

// The rows into the results, which keep a share of their batches' bytes rather than copies of
// the rows.
int Decode(OpTable& table, std::vector<ApiCommonResult*>& results, const ScannedRow* rows,
           int count, bool isJson) {
  TryTimer decoding;
  decoding.Start();
  ScannedRowBytes bytes;
  const ScanBatch* shared = nullptr;  // Whose bytes `bytes.keep` holds.
  // Bounded by both sizes, so a count of 10 with 8 results decodes 8 rows and never runs past the
  // results.
  for (int i = 0; i < count && static_cast<size_t>(i) < results.size(); ++i) {
    const ScannedRow& row = rows[i];
    // A negative count has to become 0 before the cast, which would otherwise turn -1 into the
    // largest size_t and make the spans below run far past their arrays.
    const size_t families = row.families > 0 ? static_cast<size_t>(row.families) : 0;
    bytes.data = reinterpret_cast<const uint8_t*>(row.data);
    bytes.keyLength = row.keyLength;
    bytes.rowLength = row.rowLength;
    bytes.fIds = {row.fIds, row.fIds != nullptr ? families : 0};
    bytes.fLengths = {row.fLengths, row.fLengths != nullptr ? families : 0};
    // A share is taken once per run of rows from the same batch: rows from A, A, A, B, B call
    // ShareBytes twice. A row without a batch after one with a batch drops the share, so it does
    // not hold bytes that are not its own.
    if (row.batch != shared) {
      shared = row.batch;
      bytes.keep = shared != nullptr ? row.batch->ShareBytes() : nullptr;
    }
    if (const int err = results[i]->parseScannedRow(bytes, isJson)) {
      VEKT_TRACE(ApiCommon, Err, "Decoder failed for table %s, row # %lld", table.name(), i);
      return err;
    }
  }
  // A negative value means that the decoding was not slow. A slow one is traced but still
  // succeeds.
  if (const int64_t millis = decoding.SlowMillis(); millis >= 0) {
    VEKT_TRACE(ApiCommon, Err,
               "Scan() decoding for table %s with fid %llu.%llu.%llu, numRows %lld, took %lld ms",
               table.name(), VEKT_FID(table.inode().primaryFid()), count, millis);
  }
  return 0;
}

// Completes the batch that apiCommonAsyncScan began. The number of results is taken from the
// vector again here, so the caller must not resize it in between.
void apiCommonScanNextCB(void* arg, int err) {
  auto* wa = static_cast<ClientScanWA*>(arg);
  OpTable& table = *wa->table;
  std::vector<ApiCommonResult*>& results = *wa->results;
  const bool isJson = table.isJson();
  // The records and the row count are read only after a fetch without error.
  int result = err != 0 ? FetchError(err, isJson, results.size(), true)
                        : Decode(table, results, wa->rowdata, *wa->retRows, isJson);
  // The address tells which vector holds the records. Those in `ownRows` stay for the next batch;
  // the large ones are dropped, with shrink_to_fit because clear alone keeps the capacity.
  if (wa->rowdata != wa->ownRows.data()) {
    wa->heapRows.clear();
    wa->heapRows.shrink_to_fit();
    wa->rowdata = nullptr;
  }
  VEKT_TRACE(ApiCommon, Debug,
             "-- Exit API ScanNext -- table %s, rows = %lld, scanner = %lld, error = %lld",
             table.name(), results.size(), static_cast<void*>(wa->scanner), result);
  // The caller may reuse the work area at once.
  wa->cb(wa->cbarg, result);
}

}  // namespace

Scanner* apiCommonGetScanner(ApiCommonScan* scan, OpTable& table) {
  const std::string name = table.name();
  VEKT_TRACE(ApiCommon, Debug, "-- Enter API GetScanner -- table %s", name);
  auto scanner = std::make_unique<Scanner>();
  RowConstraint constraint;
  // Encoded into a local message, so the borrowed constraint can go back at once. Without one,
  // Init gets the empty message.
  if (ApiCommonRowConstraint* rc = scan->getRowConstraint()) {
    rc->encodeRowConstraintMsg(&constraint, table.isJson(), table.isRunnel());
    scan->releaseRowConstraint(rc);
  }
  FilterMsg* filter = scan->getFilterMsg();
  // The filter is set before Init opens the scanner. The release below is called for a null filter
  // too.
  if (filter != nullptr) scanner->set_filter(*filter);
  scan->releaseFilterMsg(filter);
  StringRef* start = scan->getStartKey();
  StringRef* stop = scan->getStopKey();
  VEKT_TRACE(ApiCommon, Debug, "GetScanner: table %s, startkeyLen = %lld, stopkeyLen = %lld", name,
             start->size(), stop->size());
  if (constraint.has_mintimestamp()) {
    VEKT_TRACE(ApiCommon, Debug, "GetScanner: minTimestamp = %lld", constraint.mintimestamp());
  }
  if (constraint.has_maxtimestamp()) {
    VEKT_TRACE(ApiCommon, Debug, "GetScanner: maxTimestamp = %lld", constraint.maxtimestamp());
  }
  ScannerOptions options{.shouldFlush = scan->getShouldFlush(),
                         .shouldDecompress = scan->getShouldDecompress()};
  // Init gets views into the borrowed keys, so they are given back only after it, and before its
  // error is looked at, so that both outcomes return them.
  const int err = scanner->Init(table.core, table.state, start->view(), stop->view(), constraint,
                                std::move(options));
  scan->releaseStartKey(start);
  scan->releaseStopKey(stop);
  if (err != 0) {
    if (err == -EOPNOTSUPP) {
      VEKT_TRACE(ApiCommon, Err,
                 "Cannot create scanner since the bulkload attribute is set on the table");
    }
    VEKT_TRACE(ApiCommon, Err, "Failed to init scanner for table %s, error = %s(%lld)", name,
               STRERROR(err), err);
    (void)scanner->Close();
    // The unique_ptr still owns the scanner here and deletes it, after the Close above.
    return nullptr;
  }
  VEKT_TRACE(ApiCommon, Debug, "-- Exit API GetScanner -- table %s, scanner %p", name,
             static_cast<void*>(scanner.get()));
  return scanner.release();
}

int apiCommonScanNext(std::vector<ApiCommonResult*>& results, OpTable& table, Scanner& scanner,
                      int* rows) {
  const size_t batch = results.size();
  ScannedRow own[kStackRows];
  std::unique_ptr<ScannedRow[]> heap;
  // A batch of 128 rows uses the stack array, one of 129 the heap.
  if (batch > kStackRows) heap = std::make_unique<ScannedRow[]>(batch);
  ScannedRow* rowdata = heap ? heap.get() : own;
  *rows = 0;
  VEKT_TRACE(ApiCommon, Debug, "-- Enter JNI ScanNext -- table %s, rows = %lld, scanner = %lld",
             table.name(), batch, static_cast<void*>(&scanner));
  const int err = scanner.Next(static_cast<int>(batch), rowdata, rows);
  const bool isJson = table.isJson();
  const int result = err != 0 ? FetchError(err, isJson, batch, false)
                              : Decode(table, results, rowdata, *rows, isJson);
  heap.reset();
  VEKT_TRACE(ApiCommon, Debug,
             "-- Exit API ScanNext -- table %s, rows = %lld, scanner = %lld, error = %lld",
             table.name(), batch, static_cast<void*>(&scanner), result);
  return result;
}

void apiCommonAsyncScan(std::vector<ApiCommonResult*>* results, OpTable& table, Scanner& scanner,
                        int* rows, void (*cb)(void* cbarg, int err), void* cbarg,
                        ClientScanWA* wa) {
  const size_t batch = results->size();
  VEKT_TRACE(ApiCommon, Debug, "-- Enter JNI ScanNext -- table %s, rows = %lld, scanner = %lld",
             table.name(), batch, static_cast<void*>(&scanner));
  // Every field has to be set before Next is called, because the completion may run inside that
  // call and reads them.
  wa->results = results;
  wa->table = &table;
  wa->scanner = &scanner;
  wa->retRows = rows;
  *rows = 0;
  if (batch > kOwnRows) {
    wa->heapRows.assign(batch, ScannedRow());
    wa->rowdata = wa->heapRows.data();
  } else {
    // The vector only grows: after a batch of 300, one of 50 reuses the same records. Growing can
    // move them, so `rowdata` is taken afterwards.
    if (wa->ownRows.size() < batch) wa->ownRows.resize(batch);
    wa->rowdata = wa->ownRows.data();
  }
  wa->cb = cb;
  wa->cbarg = cbarg;
  // Has to stay the last step: once Next returns, the callback may already have run and the caller
  // may be using the work area for another batch.
  scanner.Next(static_cast<int>(batch), wa->rowdata, rows, nullptr, apiCommonScanNextCB, wa);
}

}  // namespace vekt::fs
