// Requests to a file server or the table service that the caller has serialized itself.
#pragma once

#include <cstdint>
#include <span>

#include "cluster/call/async.h"
#include "cluster/fid.h"
#include "vekt/export.h"

namespace vekt::fs {

class ClientCore;
class FileCaches;
class PosixClient;

// Receives a reply's bytes on the RPC thread, once for every reply, retries included; they are
// valid only during the call.
using RawReplyCallback = void(int dataLen, uint8_t* dataBuf, void* arg);

// Sends `request` as procedure `procId` of program 28 or 35 to the server of `fid`'s container, on
// `fid`'s queue, retrying as a hard mount does whatever the client's mount: it ends on success or
// on a final error. The reply's status is read from its bytes; an empty reply counts as EPROTO. A
// bucket rename that succeeds drops the cached paths of the fids that its request lists, and ends
// with EBADMSG if the request cannot be read back. `request` must outlive the step.
VEKT_EXPORT Async SendRawRequestToFsrvAsync(ClientCore& core, FileCaches& caches, Fid fid,
                                            uint16_t progId, uint16_t procId,
                                            std::span<const uint8_t> request,
                                            RawReplyCallback* copyCb, void* copyCbArg,
                                            bool forceSoftMount = false);

// Sends `request` once to a service of this node: program 32 on `port`, or program 39 on the local
// file server's port `port`, 5660 to 5691 (EINVAL otherwise, and nothing is sent). Ends with the
// RPC's error, and never retries; the reply's bytes, if any, go to `copyCb`. ENOTCONN when there is
// no binding, or no ticket for program 32. Ends on the first file-server queue.
VEKT_EXPORT Async SendRequestToLocalServiceAsync(ClientCore& core, PosixClient& posix,
                                                 uint16_t port, uint16_t progId, uint16_t procId,
                                                 std::span<const uint8_t> request,
                                                 RawReplyCallback* copyCb, void* copyCbArg);

}  // namespace vekt::fs
