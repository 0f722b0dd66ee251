// The operations of document tables, as the library exports them: documents put and deleted by
// key through the put buffers, read back whole or by field paths, changed under a condition, and
// scanned. Each document row is cut into one piece per column family by the row codec
// (json_codec.h).
//
// Memory comes from the caller's arena and is never freed piece by piece. Blocking, on any thread
// but an RPC, dispatch or write-queue flusher one, bar the completions of the asynchronous forms.
// The calling thread's user goes with every request.
#pragma once

#include <cstdint>

#include "format/document/time_and_uniq.h"
#include "vekt/export.h"

namespace vekt::fs {

class Arena;
class ClientPutBuffers;
class FilterMsg;
class JsonRecord;
class Scanner;
class StringRef;
struct OpTable;

// Hands over `numList` outcomes: entry k of `idxArray` is a position in the caller's array, entry k
// of `errArray` its outcome (0 or an errno). The arrays live in the caller's arena.
using cbJsonFunc = void(void* ctx, int* errArray, int* idxArray, int numList);

// The asynchronous forms. Over all the calls of `cb` that one operation makes, every position of
// the batch gets exactly one outcome; the caller has them all when the counts add up. Calls come
// from the threads that complete the put buffers' flushes, possibly two at once, or from the
// caller's thread before the operation returns; a call goes out as soon as more than 20 outcomes
// wait, and the last one takes whatever waits. The caller keeps the arena, the keys and the
// records unchanged, and allocates nothing from the arena, until it has every outcome.
//
// A record that does not encode, encodes to nothing, or names a family that the schema no longer
// knows (ENOENT) gets its error and no request; a record that the put buffers did not take gets
// theirs. The result is the put buffers' error, 0 when they took everything. Encoding consumes
// each record's document.
[[nodiscard]] VEKT_EXPORT int jsonPut(OpTable& table, ClientPutBuffers& buffers, Arena* arena,
                                      JsonRecord** records, uint32_t count, cbJsonFunc* cb,
                                      void* ctx, bool privileged, TimeAndUniq version);
// Deletes the rows of `keys` whole. EINVAL, and no call of `cb`, without keys.
[[nodiscard]] VEKT_EXPORT int jsonDelete(OpTable& table, ClientPutBuffers& buffers, Arena* arena,
                                         const StringRef* keys, uint32_t count, cbJsonFunc* cb,
                                         void* ctx);
// The same, waiting until the deletes are flushed: `*errOut` gets an arena array with the
// batch's result for every key. EINVAL, `*errOut` untouched, without keys or `errOut`.
[[nodiscard]] VEKT_EXPORT int jsonDelete(OpTable& table, ClientPutBuffers& buffers, Arena* arena,
                                         const StringRef* keys, uint32_t count, int** errOut);

// Reads the documents of `keys`, restricted to the `numFields` field paths (none: whole
// documents). `records` has an entry per key, each null on entry: it receives the key's record,
// or stays null for a row that does not exist or does not decode. `*errOut` gets an arena array
// of one outcome per key. The records point into the reply arenas, which are linked at the end of
// `arena`'s chain: free them with apiCommonFreeArenas(arena->getNext()) when done. Results:
// EINVAL for a null key array, `errOut` or a record entry that is set; a field lookup's or the
// get's error (then `*errOut` is not set); else the last decoded row's outcome.
[[nodiscard]] VEKT_EXPORT int jsonGet(OpTable& table, Arena* arena, const StringRef* keys,
                                      uint32_t numKeys, const StringRef* fields, uint32_t numFields,
                                      int** errOut, JsonRecord** records, bool isChangelog);
[[nodiscard]] VEKT_EXPORT int jsonGet(OpTable& table, Arena* arena, const StringRef* keys,
                                      uint32_t numKeys, int** errOut, JsonRecord** records);

// Puts (or deletes whole) each record's row if its condition holds for the stored row, one record
// after another, each in one request. `conds` may be null, and so may its entries: no condition.
// `*retErrors` and `*opExecuted` get arena arrays: (error, false) for a record that failed, (0,
// true) for one applied, (0, false) for one whose condition did not hold. The result is the last
// record's outcome.
[[nodiscard]] VEKT_EXPORT int jsonCheckAndPut(OpTable& table, Arena* arena, FilterMsg** conds,
                                              JsonRecord** records, uint32_t count, int** retErrors,
                                              bool** opExecuted, bool isChangelog);
[[nodiscard]] VEKT_EXPORT int jsonCheckAndDelete(OpTable& table, Arena* arena, FilterMsg** conds,
                                                 JsonRecord** records, uint32_t count,
                                                 int** retErrors, bool** opExecuted,
                                                 bool isChangelog);

// The next row of an open scan of a document table as a record in `arena`, its key and pieces
// copied there, so it outlives the scanner's buffers. Null at the end and on a failure, the failed
// row consumed: the next call goes on after it.
VEKT_EXPORT JsonRecord* jsonScanNext(OpTable& table, Scanner& scanner, Arena* arena);

}  // namespace vekt::fs
