// The next batch of rows of a tablet's scan, in two forms: blocking on the caller's thread, or as
// a step on a work queue that never blocks it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "cluster/call/async.h"
#include "cluster/fid.h"

namespace vekt::fs {

class ClientCore;
class RpcBinding;
class ScanAhead;
class ScanRequest;
class ScanResponse;
class ScanRowIndex;
struct TableRef;

// A scanner's row buffer: kept from batch to batch, grown when a reply needs more room, never
// shrunk. After a batch, its first `length` bytes are the rows, each its key and then its
// families' cells, as the reply's rows count them.
struct ScanBuffer {
  std::unique_ptr<uint8_t[]> data;
  size_t capacity = 0;
  size_t length = 0;
};

// The bindings of the server that holds the master copy of the scanned tablet's container, one
// per address, owned by the container cache.
using ServerBindings = std::span<RpcBinding* const>;

// Sends `request`, which the caller has built, for `tablet`, retrying as the reply policy says. On
// 0 the reply, `rows` and the buffer hold the batch and, if `bindings` is given, it gets those of
// the server (empty if they are not to be had). The reply's rows are read into `rows` as it
// arrives, and the reply itself keeps none. Otherwise the buffer may have grown but its length is
// unchanged, and `bindings` is empty. A block that does not add up or open gives EBADMSG.
// Negative: no server could be bound and nothing was sent. Blocks, so never on an RPC or dispatch
// thread.
[[nodiscard]] int DBScanRPC(ClientCore& core, const TableRef& table, Fid tablet,
                            ScanRequest* request, ScanResponse* reply, ScanRowIndex* rows,
                            ScanBuffer* buffer, ServerBindings* bindings);

// The same as a step, with the same result; the messages, the buffer and `bindings` must outlive
// it, and are its own until it ends. It goes on on the work queue that it starts on.
// With `ahead`, a reply to a request sent ahead of this one is taken if it is the one this step
// would get (ScanAhead::Take); with `sendAhead` too, the request after this one is sent as soon as
// this one's reply has been read.
Async DBScanAsync(ClientCore& core, const TableRef& table, Fid tablet, ScanRequest* request,
                  ScanResponse* reply, ScanRowIndex* rows, ScanBuffer* buffer,
                  ServerBindings* bindings, ScanAhead* ahead = nullptr, bool sendAhead = false);

// The status of the ScanResponse at `reply`, or -1 for null.
int ScanRespStatus(const void* reply);

}  // namespace vekt::fs
