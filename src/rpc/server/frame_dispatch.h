// Where a received frame goes once it has been accepted. Both take the context, which names its
// connection. RPC thread only.
#pragma once

namespace vekt::fs {

class RpcCallContext;
class RpcSocket;

// Adds what is known about the caller and hands a request to its program.
void DispatchNewCall(RpcCallContext* ctx);

// Hands a reply to the call that waits for it, if one does. May close the socket.
void MatchReply(RpcSocket& socket, RpcCallContext* ctx);

}  // namespace vekt::fs
