// Table scans for the table faces: a scanner made from an ApiCommonScan, and batches of its rows
// decoded into the caller's result objects, blocking or asynchronously. The caller owns the
// scanner (Scanner::Close, then delete) and the results; one batch at a time per scanner.
#pragma once

#include <vector>

#include "table/scan/scan_batch.h"

namespace vekt::fs {

class ApiCommonResult;
class ApiCommonScan;
class Scanner;
struct OpTable;

// An asynchronous work area keeps room for the row records of batches of up to this many rows.
inline constexpr size_t kOwnRows = 1024;
// A blocking batch of up to this many rows keeps its row records on the stack, a larger one on the
// heap. Every record is made before the fetch, so the stack's room is that of a table API batch.
inline constexpr size_t kStackRows = 128;

// A new, opened scanner of the scan's range, constraint and filter, or null (traced) when it
// cannot be opened. Everything borrowed from `scan` is given back before it returns.
Scanner* apiCommonGetScanner(ApiCommonScan* scan, OpTable& table);

// The next rows, one into each result of `results` at most; `*rows` says how many came. 0 with
// 0 rows is the end. The fetch's error as it came, EAGAIN for a document table's refused row, or
// the first row's decoder error (the rows after it untouched, `*rows` not reduced). Blocks.
[[nodiscard]] int apiCommonScanNext(std::vector<ApiCommonResult*>& results, OpTable& table,
                                    Scanner& scanner, int* rows);

// The work area of one asynchronous batch, the caller's, reused from batch to batch.
struct ClientScanWA {
  std::vector<ApiCommonResult*>* results = nullptr;
  OpTable* table = nullptr;
  Scanner* scanner = nullptr;
  // The batch's row records: room for the largest batch asked for so far, up to kOwnRows, kept
  // from batch to batch; a larger batch has room of its own, given back after it. A scan's
  // batches are small, so the area is made for what they ask, never for the largest.
  std::vector<ScannedRow> ownRows;
  std::vector<ScannedRow> heapRows;  // For batches above kOwnRows.
  ScannedRow* rowdata = nullptr;
  int* retRows = nullptr;
  void (*cb)(void* cbarg, int err) = nullptr;
  void* cbarg = nullptr;
};

// The same as apiCommonScanNext without blocking: `cb(cbarg, err)` runs once, on this thread
// before the call returns when rows were ready, else on the thread that completes the fetch.
// An EAGAIN of the fetch is traced at most once a minute or per 101 times.
void apiCommonAsyncScan(std::vector<ApiCommonResult*>* results, OpTable& table, Scanner& scanner,
                        int* rows, void (*cb)(void* cbarg, int err), void* cbarg, ClientScanWA* wa);

}  // namespace vekt::fs
