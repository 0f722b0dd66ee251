// Gets, multigets and scans of the flat table interface, and their completions, which hand the
// server its rows by reference for the length of its callback.
#include <cerrno>
#include <cstdint>
#include <vector>

#include "api/embed/table_flat.h"
#include "trace/trace.h"

using vekt::fs::BytesOf;
using vekt::fs::HandleOf;
using vekt::fs::RefuseLongBytes;
using vekt::fs::TextOf;
using vekt::fs::ValueOf;

namespace {

// One row record, pointing into the result; a missing result is a row without key or cells.
VdbResult VdbFillResult(hb_result_t result) {
  // Starts out empty, so a missing result keeps its place among the rows: with results {A, null,
  // B} the server sees three rows, the second with a null key and no cells.
  VdbResult row = {nullptr, 0, nullptr, 0};
  if (result == nullptr) return row;
  vdb_result_get_key(result, &row.key, &row.keyLen);
  vdb_result_get_cells(result, &row.cells, &row.cellCount);
  return row;
}

// Fills the record with the rows, calls the server back, then destroys the results.
void HandOver(int32_t err, hb_result_t* results, size_t count, DizVdbResultsWA* wa) {
  // The row records live in this frame and their keys and cells in the results, so `wa->results`
  // is valid only until the callback returns. The array itself stays with whoever passed it; only
  // its elements are destroyed below.
  std::vector<VdbResult> rows(count);
  for (size_t i = 0; i < count; ++i) rows[i] = VdbFillResult(results[i]);
  wa->results = rows.data();
  wa->numResults = static_cast<int32_t>(count);
  // One schema version serves the whole batch and is read from its first result; if that one is
  // missing, `schemaVn` stays as it was.
  if (count > 0 && results[0] != nullptr) {
    vdb_result_get_schemavn(results[0], &wa->schemaVn);
  }
  // Between filling and destroying: the rows point into the results until here. The loop below
  // uses only `results` and `count`, so the server may free or reuse the record in its callback.
  vekt::fs::CallbackOf(dizVdbCalls.cgoCallback)(wa->cbarg, err);
  for (size_t i = 0; i < count; ++i) {
    if (results[i] != nullptr) vdb_result_destroy(results[i]);
  }
}

// The three read calls that complete through `dizVdbCalls` share this check. It must come before
// they write to the record, which they do without a null test of their own.
int32_t RefuseRead(const char* entry, DizVdbResultsWA* wa) {
  return vekt::fs::RefuseSend(entry, dizVdbCalls.cgoCallback, wa);
}

}  // namespace

int32_t VdbGetCreate(struct iovec key, uint64_t* get) {
  if (const int32_t err = RefuseLongBytes("VdbGetCreate", {key})) return err;
  vdb_get_t made = nullptr;
  const int32_t err = vdb_get_create(BytesOf(key), key.iov_len, get == nullptr ? nullptr : &made);
  // The handle is written only on success, so after an error the caller's variable holds what it
  // held before and there is nothing to destroy.
  if (err == 0) *get = ValueOf(made);
  return err;
}

int32_t VdbGetSetTableName(uint64_t get, struct iovec tableName) {
  if (const int32_t err = RefuseLongBytes("VdbGetSetTableName", {tableName})) return err;
  return vdb_get_set_table(HandleOf(get), TextOf(tableName), tableName.iov_len);
}

int32_t VdbGetSetFilter(uint64_t get, struct iovec filter) {
  if (const int32_t err = RefuseLongBytes("VdbGetSetFilter", {filter})) return err;
  // The client takes a filter's length as a signed 32-bit number, unlike the size_t lengths of
  // keys and columns; the length check has to precede the narrowing.
  return vdb_get_set_filter(HandleOf(get), BytesOf(filter), static_cast<int32_t>(filter.iov_len));
}

int32_t VdbGetAddColumn(uint64_t get, struct iovec family, struct iovec qual) {
  if (const int32_t err = RefuseLongBytes("VdbGetAddColumn", {family, qual})) return err;
  return vdb_get_add_column(HandleOf(get), TextOf(family), family.iov_len, BytesOf(qual),
                            qual.iov_len);
}

int32_t VdbGetSend(uint64_t client, uint64_t get, void* cbarg, DizVdbResultsWA* wa) {
  if (const int32_t err = RefuseRead("VdbGetSend", wa)) return err;
  // Stored before the send, because the completion reads it and may run before the send returns.
  // The get itself is destroyed by VdbGetCallback, so one handle serves one completed send.
  wa->cbarg = cbarg;
  return vdb_get_send(HandleOf(client), HandleOf(get), VdbGetCallback, wa);
}

int32_t VdbMultiGetCreate(struct iovec** keys, int32_t nkeys, uint64_t* multiget) {
  // Has to precede the vectors: a negative count converted to their unsigned size would ask for an
  // enormous allocation.
  if (keys == nullptr || nkeys < 1) {
    VEKT_TRACE(LibHdfsApi, Err, "VdbMultiGetCreate: %d keys at %p", nkeys,
               static_cast<void*>(keys));
    return EINVAL;
  }
  std::vector<const byte_t*> bytes(nkeys);
  std::vector<size_t> lengths(nkeys);
  for (int32_t i = 0; i < nkeys; ++i) {
    // Every key is checked before the client is called, so a bad one in the middle leaves nothing
    // to undo: with three keys and the second null, the call ends with EINVAL and no multiget
    // exists.
    if (keys[i] == nullptr) {
      VEKT_TRACE(LibHdfsApi, Err, "VdbMultiGetCreate: key %d is NULL", i);
      return EINVAL;
    }
    if (const int32_t err = RefuseLongBytes("VdbMultiGetCreate", {*keys[i]})) return err;
    // Splits the server's array of iovec pointers into the two parallel arrays that the client
    // takes. Only pointers are gathered; the key bytes stay the caller's.
    bytes[i] = BytesOf(*keys[i]);
    lengths[i] = keys[i]->iov_len;
  }
  vdb_multiget_t made = nullptr;
  const int32_t err =
      vdb_multiget_create(bytes.data(), lengths.data(), static_cast<uint32_t>(nkeys),
                          multiget == nullptr ? nullptr : &made);
  if (err == 0) *multiget = ValueOf(made);
  return err;
}

int32_t VdbMultiGetSetTableName(uint64_t multiget, struct iovec tableName) {
  if (const int32_t err = RefuseLongBytes("VdbMultiGetSetTableName", {tableName})) return err;
  return vdb_multiget_set_table(HandleOf(multiget), TextOf(tableName), tableName.iov_len);
}

// `index` picks one get of the batch and is passed on unchecked, here and in the other per-get
// setters; the client's code is the answer for one out of range.
int32_t VdbMultiGetSetFilter(uint64_t multiget, uint32_t index, struct iovec filter) {
  if (const int32_t err = RefuseLongBytes("VdbMultiGetSetFilter", {filter})) return err;
  return vdb_multiget_set_filter(HandleOf(multiget), index, BytesOf(filter),
                                 static_cast<int32_t>(filter.iov_len));
}

int32_t VdbMultiGetAddColumn(uint64_t multiget, uint32_t index, struct iovec family,
                             struct iovec qual) {
  if (const int32_t err = RefuseLongBytes("VdbMultiGetAddColumn", {family, qual})) return err;
  return vdb_multiget_add_column(HandleOf(multiget), index, TextOf(family), family.iov_len,
                                 BytesOf(qual), qual.iov_len);
}

int32_t VdbMultiGetSetMaxVersions(uint64_t multiget, uint32_t index, int32_t maxVersions) {
  return vdb_multiget_set_num_versions(HandleOf(multiget), index, maxVersions);
}

int32_t VdbMultiGetSetTimeStamp(uint64_t multiget, uint32_t index, int64_t ts) {
  return vdb_multiget_set_timestamp(HandleOf(multiget), index, ts);
}

int32_t VdbMultiGetSetTimeRange(uint64_t multiget, uint32_t index, int64_t minTs, int64_t maxTs) {
  return vdb_multiget_set_timerange(HandleOf(multiget), index, minTs, maxTs);
}

// As with a single get, the completion destroys the multiget, so the handle is spent once its
// callback has returned.
int32_t VdbMultiGetSend(uint64_t client, uint64_t multiget, void* cbarg, DizVdbResultsWA* wa) {
  if (const int32_t err = RefuseRead("VdbMultiGetSend", wa)) return err;
  wa->cbarg = cbarg;
  return vdb_multiget_send(HandleOf(client), HandleOf(multiget), VdbMultiGetCallback, wa);
}

// Unlike gets and mutations, a scanner is tied to its client from creation, which is why
// VdbScannerNext takes no client.
int32_t VdbScannerCreate(uint64_t client, uint64_t* scannerHandle) {
  vdb_scanner_t made = nullptr;
  const int32_t err =
      vdb_scanner_create(HandleOf(client), scannerHandle == nullptr ? nullptr : &made);
  if (err == 0) *scannerHandle = ValueOf(made);
  return err;
}

int32_t VdbScannerSetTable(uint64_t scan, struct iovec tableName) {
  if (const int32_t err = RefuseLongBytes("VdbScannerSetTable", {tableName})) return err;
  return vdb_scanner_set_table(HandleOf(scan), TextOf(tableName), tableName.iov_len);
}

int32_t VdbScannerAddFilter(uint64_t scanner, struct iovec filter) {
  if (const int32_t err = RefuseLongBytes("VdbScannerAddFilter", {filter})) return err;
  return vdb_scanner_set_filter(HandleOf(scanner), BytesOf(filter),
                                static_cast<int32_t>(filter.iov_len));
}

int32_t VdbScannerAddColumn(uint64_t scanner, struct iovec family, struct iovec qual) {
  if (const int32_t err = RefuseLongBytes("VdbScannerAddColumn", {family, qual})) return err;
  return vdb_scanner_add_column(HandleOf(scanner), BytesOf(family), family.iov_len, BytesOf(qual),
                                qual.iov_len);
}

int32_t VdbScannerSetStartRowKey(uint64_t scanner, struct iovec rowKey) {
  if (const int32_t err = RefuseLongBytes("VdbScannerSetStartRowKey", {rowKey})) return err;
  return vdb_scanner_set_start_row(HandleOf(scanner), BytesOf(rowKey), rowKey.iov_len);
}

int32_t VdbScannerSetEndRowKey(uint64_t scanner, struct iovec rowKey) {
  if (const int32_t err = RefuseLongBytes("VdbScannerSetEndRowKey", {rowKey})) return err;
  return vdb_scanner_set_end_row(HandleOf(scanner), BytesOf(rowKey), rowKey.iov_len);
}

int32_t VdbScannerSetNextRowKey(uint64_t scanner, struct iovec rowKey) {
  if (const int32_t err = RefuseLongBytes("VdbScannerSetNextRowKey", {rowKey})) return err;
  return vdb_scanner_set_next_row(HandleOf(scanner), BytesOf(rowKey), rowKey.iov_len);
}

// Asks for one batch of rows, delivered through the callback. The scanner outlives the call, so
// the server can ask again with the same handle; the record must last until the callback.
int32_t VdbScannerNext(uint64_t scanner, void* cbarg, DizVdbResultsWA* res) {
  if (const int32_t err = RefuseRead("VdbScannerNext", res)) return err;
  res->cbarg = cbarg;
  return vdb_scanner_next(HandleOf(scanner), HBaseScannerCallback, res);
}

void VdbGetCallback(int32_t err, hb_client_t /*client*/, hb_get_t get, hb_result_t result,
                    void* cbarg) {
  auto* wa = static_cast<DizVdbResultsWA*>(cbarg);
  // Reset at once, so that the error path never shows the row count of an earlier use of the
  // record.
  wa->numResults = 0;
  if (err != 0) {
    vekt::fs::CallbackOf(dizVdbCalls.cgoCallback)(wa->cbarg, err);
    if (result != nullptr) vdb_result_destroy(result);
  } else {
    // A successful get reports one row even when the client gave no result: the server tells a
    // missing row by its null key, not by a count of 0.
    HandOver(0, &result, 1, wa);
  }
  vdb_get_destroy(get);
}

void VdbMultiGetCallback(int32_t err, hb_client_t /*client*/, hb_multiget_t multiget,
                         hb_result_t* results, void* cbarg) {
  auto* wa = static_cast<DizVdbResultsWA*>(cbarg);
  wa->numResults = 0;
  // Success without an array of results is reported as code 0 with no rows.
  if (err != 0 || results == nullptr) {
    vekt::fs::CallbackOf(dizVdbCalls.cgoCallback)(wa->cbarg, err);
  } else {
    const int32_t count = vdb_multiget_get_batch_size(multiget);
    // The count is clamped before it becomes unsigned: a batch size of 3 gives three rows, while
    // -1 would turn into the largest size_t and so gives none.
    HandOver(0, results, count > 0 ? static_cast<size_t>(count) : 0, wa);
  }
  // Comes last, since the batch size was read from the multiget and HandOver has finished with the
  // results by now.
  vdb_multiget_destroy(multiget);
}

void HBaseScannerCallback(int32_t err, hb_scanner_t /*scanner*/, hb_result_t* results,
                          size_t num_results, void* extra) {
  auto* wa = static_cast<DizVdbResultsWA*>(extra);
  wa->numResults = 0;
  // No rows to hand over: the server gets the code with `numResults` at 0, which is also how a
  // scan with nothing left can show itself. `results` and `schemaVn` in the record keep their old
  // values, so the count must be looked at first.
  if (num_results == 0 || results == nullptr) {
    vekt::fs::CallbackOf(dizVdbCalls.cgoCallback)(wa->cbarg, err);
    return;
  }
  // Passes `err` along with the rows, where the get callbacks drop the rows on an error: a server
  // may receive a non-zero code and a filled batch together. The scanner is deliberately not
  // destroyed here, as more batches may follow.
  HandOver(err, results, num_results, wa);
}
