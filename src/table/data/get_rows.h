// Reading rows: a batch of keys of one tablet, or batches of several tablets from one server.
//
// Blocking; any thread but an RPC or dispatch thread. The request, the reply and the arena belong
// to the caller, who reads the reply and the cells only after a result of 0.
#pragma once

#include <sys/uio.h>

#include "cluster/call/async.h"
#include "cluster/fid.h"

namespace vekt::fs {

class Arena;
class ClientCore;
class GetRequest;
class GetResponse;
class IovArray;
class MultiTabletGetRequest;
class MultiTabletGetResponse;
class RpcBinding;
struct TableRef;

// Sends `request`, whose keys, credentials and flags the caller has set, to the server of `tablet`,
// retrying as the reply policy says. On 0, `reply` holds one row per key, in order, and `block` the
// cells of the rows read, in memory from `arena`; each row's lie at its `offset`. Otherwise
// `block` is left alone. A block that is not the one the reply describes, or does not open, gives
// EBADMSG. Negative: no server could be bound and nothing was sent.
[[nodiscard]] int DBGetRPC(ClientCore& core, const TableRef& table, Fid tablet, GetRequest* request,
                           GetResponse* reply, iovec* block, Arena* arena);

// The same as a step, with the same result; the messages, `block` and the arena must outlive it,
// and are its own until it ends. Started on a thread that serves no queue, it sends from a work
// queue and goes on there.
Async DBGetAsync(ClientCore& core, const TableRef& table, Fid tablet, GetRequest* request,
                 GetResponse* reply, iovec* block, Arena* arena);

// One exchange with `binding`, chosen by the caller, with no retries: one response per request.
// On 0, `parts`, which must be empty, gets one entry per response, in order, pointing into memory
// from `arena`; an empty one for a response without bytes. Otherwise it stays empty. A reply with
// more or fewer responses than requests, or a block that does not add up or open, gives EBADMSG.
// -ENOENT without a binding; EINVAL, with nothing sent, if `parts` was not empty.
[[nodiscard]] int DBMultiTabletGetRPC(ClientCore& core, const TableRef& table,
                                      MultiTabletGetRequest* request, MultiTabletGetResponse* reply,
                                      IovArray* parts, Arena* arena, RpcBinding* binding);

}  // namespace vekt::fs
