// Row puts and deletes: each row is handed to the table's put buffers (table/putbuf), which send
// it with others of its key range later and complete it as its put type says (api_common.h).
// Blocking only with `shouldBlock`; any thread but an RPC, dispatch or write-queue flusher one.
#pragma once

#include <cstddef>
#include <vector>

namespace vekt::fs {

class ApiCommonPut;
class ClientPutBuffers;
struct OpTable;

// Hands the rows to the put buffers in order; with `isRowMut`, all of them as one mutation of the
// first row's key. A put with no cells and no delete bit is skipped, unless it carries object-store
// index instructions. `shouldFlush`: the buffers that took the rows are flushed before the call
// returns; `shouldBlock`: and waited for.
//
// A row that no buffer took is destroyed here exactly when its shouldBeFreedDuringFlush says so,
// else left to the caller. Results: 0; the first row's error that stopped the loop (the rows
// after it untouched), which a flush replaces only by a failure of its own; E2BIG for rows of
// one mutation that together exceed 2,147,483,646 bytes, nothing buffered; the flush's error.
// `taken`, if given, receives how many rows from the first on the buffers took (all or none of a
// mutation): only those complete.
//
// `sender` says who sends a flush that nobody waits for (`shouldFlush` without `shouldBlock`): the
// write queue's flushers, or this thread before the call returns, so that a caller that has to
// wait for the outcome anyway does not also wait for a flusher to wake. The request and the
// completions are the same; with kThisThread the rows' callbacks may run on this thread inside the
// call, and the flush's own failure reaches them, not the result. A single row sent so goes in a
// buffer of its own unless an open one of its range holds rows of the same user
// (TablePuts::SendRowHere).
enum class PutSender { kFlushers, kThisThread };
[[nodiscard]] int apiCommonPutOrDelete(std::vector<ApiCommonPut*>& vektPuts, OpTable& table,
                                       ClientPutBuffers& buffers, bool shouldFlush,
                                       bool shouldBlock, bool isRowMut, size_t* taken = nullptr,
                                       PutSender sender = PutSender::kFlushers);
// One row into the put buffers on this thread and without waiting, making a new buffer when its
// range has none with room (TablePuts::PutRowWithoutWaiting, which says when it refuses and what
// `taking` and `mayLookUp` do). True: a buffer took the row, which completes as
// apiCommonPutOrDelete's do. False: the row was not taken, and goes through apiCommonPutOrDelete;
// so does a put without cells.
[[nodiscard]] bool bufferRowWithoutWaiting(ApiCommonPut* put, OpTable& table,
                                           ClientPutBuffers& buffers, void (*taking)(void*),
                                           void* arg, bool mayLookUp = true);
// The same through the table's own client's put buffers; EINVAL, nothing taken, for a table
// that names none.
[[nodiscard]] int apiCommonPutOrDelete(std::vector<ApiCommonPut*>& vektPuts, OpTable& table,
                                       bool shouldFlush, bool shouldBlock, bool isRowMut);

}  // namespace vekt::fs
