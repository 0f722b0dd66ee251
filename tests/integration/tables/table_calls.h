// What the table soak sends through the C table API and how it hears back: a mutation of one row
// with the row that it leaves, the handle made from it, the completion of each kind of send, and
// a row read from a result. The callbacks run on the library's threads.
#pragma once

#include <vekt/table.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/integration/tables/table_model.h"

namespace vekt::soak {

inline const byte_t* B(const std::string& text) {
  return reinterpret_cast<const byte_t*>(text.data());
}
inline const byte_t* B(const char* text) { return reinterpret_cast<const byte_t*>(text); }

// A row read from a result: every version of "f", the newest of each column of "g". A family of
// neither kind, or two versions of a column at one time, is noted in `wrong`.
TableRow RowOf(hb_result_t result, std::string* key, std::string* wrong);

// The callbacks of one send, counted, and what the first brought. Thread-safe.
struct Completion {
  // With the results handed over, which it destroys.
  void Finish(std::atomic<uint64_t>& callbacks, int32_t err, hb_result_t* results, size_t count);
  // Waits for the first callback.
  void Wait();
  int Calls();

  std::mutex mutex;  // Guards the rest.
  std::condition_variable done;
  int calls = 0;
  int32_t err = -1;
  std::vector<std::pair<std::string, TableRow>> rows;  // Key and cells of each result.
  std::vector<bool> nulls;                             // Results that were NULL.
  std::string wrong;                                   // What did not read.
  // Of a flush: the mutations sent before it that had called back when it did.
  uint64_t completedBefore = 0;
};

// One mutation of one row: what it does and what it leaves.
struct Mutation {
  enum Kind { kPut, kDeleteRow, kDeleteFamily, kDeleteColumn, kDeleteVersion, kIncrement, kAppend };

  TableRow After(const TableRow& before) const;
  std::string ToString() const;
  bool IsCounter() const { return kind == kIncrement || kind == kAppend; }

  Kind kind = kPut;
  std::string key;
  std::vector<std::tuple<std::string, int64_t, std::string>> puts;  // Column, time, value.
  std::string column;
  int64_t time = 0;
  int64_t amount = 0;
  std::string bytes;  // That an append adds.
};

// A mutation on its way: the handle, the bytes it borrows, and the row before and after it.
struct Sent {
  Mutation mutation;
  TableRow before, after;
  hb_cell_t cell{};  // Of an increment or append.
  vdb_mutation_t handle = nullptr;
  Completion completion;
  std::atomic<uint64_t>* callbacks = nullptr;  // Of every send, counted as they come.
  std::atomic<uint64_t>* completed = nullptr;  // The sender's mutations that called back.
};

// The handle of a mutation of `table`, which borrows the bytes of `sent`.
int MakeHandle(Sent& sent, const char* table);
void MutationDone(int32_t err, hb_client_t client, hb_mutation_t mutation, hb_result_t result,
                  void* extra);

// A flush or a client's destroy.
struct Flushed {
  Completion completion;
  std::atomic<uint64_t>* callbacks = nullptr;
  const std::atomic<uint64_t>* completed = nullptr;  // The sender's mutations that called back.
};
void FlushDone(int32_t err, hb_client_t client, void* extra);

// A get, a scanner's batch or its destroy.
struct Reading {
  Completion completion;
  std::atomic<uint64_t>* callbacks = nullptr;
};
void GetDone(int32_t err, hb_client_t client, hb_get_t get, hb_result_t result, void* extra);
void BatchDone(int32_t err, hb_scanner_t scanner, hb_result_t* results, size_t count, void* extra);
void ScannerGone(int32_t err, hb_scanner_t scanner, void* extra);

struct MultiRead {
  Completion completion;
  std::atomic<uint64_t>* callbacks = nullptr;
  size_t rows = 0;
};
void MultiGetDone(int32_t err, hb_client_t client, hb_multiget_t get, hb_result_t* results,
                  void* extra);

}  // namespace vekt::soak
