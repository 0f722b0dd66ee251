#pragma once

#include <sys/uio.h>

#include <optional>
#include <span>

namespace vekt::fs {

class RpcBinding;
class RpcCallContext;

// Bulk data that needs no read from a socket: it came whole with its message, or an in-process
// sender's buffers hold it. Both run on the RPC thread of the context's binding.

// Ends a read that needs no socket, as DataReceiver::GetData's would end: ESTALE if the binding is
// in process and has begun a new life since the context came, ENOTCONN if the
// connection closed under the context, EPROTO if `buffers` are too small, EINVAL for a request's
// data that was read before, and 0 once the data is copied into `buffers`. The first three end the
// read wherever its data waits, in the socket too, as they end it before any read starts. Nothing
// if the data is still to be read from the socket into buffers that hold it.
std::optional<int> ReadDataInHand(RpcBinding& binding, RpcCallContext* ctx,
                                  std::span<const iovec> buffers);

// For a caller that has a reply's context: the same, and then the context is freed (which
// discards any data still in the socket), so that the call goes on at once as the read's
// completion would have it. Returns nothing, and leaves the context to GetData, if the data is
// still to be read from the socket or comes by RDMA.
std::optional<int> TakeReplyDataInHand(RpcBinding& binding, RpcCallContext* ctx,
                                       std::span<const iovec> buffers);

}  // namespace vekt::fs
