// Reading rows by key: each request names one key, a projection and an optional filter, and gets
// its own result. Both calls run on the caller's thread, hand all their RPCs but one to the write
// queue's flushers, run the last themselves and wait for all of them; then they build every result
// on the caller's thread (ApiCommonGet::setResult), and hand the arena chain that the results
// point into to the first request (get_calls.h). The calling thread's user goes with every RPC.
//
// Blocking; any thread but an RPC, dispatch or write-queue flusher one. The request objects are
// touched on the caller's thread only, bar setBatchOp.
#pragma once

#include <vector>

namespace vekt::fs {

class ApiCommonGet;
class Arena;
struct OpTable;

// Runs of consecutive keys of one tablet go as one get of at most 100 keys; keys are not sorted.
// Rows that belong to another tablet, that are too big or whose container is not on the server
// are sent again on their own, without limit. All or nothing: on an error no result may be used
// and the arenas are freed. Errors: a lookup's or an RPC's positive errno (116 for a tablet that
// stays stale, 95 for a bulk-load table), -EINVAL for a reply with another number of rows, -EFBIG
// when every row of a reply is too big, EAGAIN for a document row the server refused, minus the
// status of any other failed row, or the error of a setResult.
//
// `shouldFlush`: send the buffered puts of each key's range first; a failure is only traced.
// `userArena`: given to setResult. `isChangelog`: the reads are of a change log.
// `vektGetsFreeMem`: give each request's key, projection and filter back as soon as they are
// encoded, not as the call ends.
[[nodiscard]] int apiCommonGet(const std::vector<ApiCommonGet*>& vektGets, bool shouldFlush,
                               OpTable& table, Arena* userArena, bool isChangelog,
                               bool vektGetsFreeMem);

// The same in one RPC per file server and per 100 keys, each carrying the keys of several tablets
// of that server. Keys that fail on the way are read again with apiCommonGet, and only its failure
// or a failed setResult fails the call; results delivered before a failure stay, though their
// arenas are freed. -EOPNOTSUPP for a stream's table, nothing done.
[[nodiscard]] int apiCommonMultiTabletGet(const std::vector<ApiCommonGet*>& vektGets,
                                          bool shouldFlush, OpTable& table, Arena* userArena);

}  // namespace vekt::fs
