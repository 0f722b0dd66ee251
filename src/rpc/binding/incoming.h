// Gives a socket that a peer opened a connection in some binding, so that it can be answered and
// called back. RPC thread only.
#pragma once

namespace vekt::fs {

class RpcCallContext;
class RpcConnection;
class RpcSocket;

// The socket's connection; for a first frame, one found or made from the header in `ctx`. Null when
// the socket is not to be served.
RpcConnection* GetConnectionTo(RpcSocket& socket, const RpcCallContext& ctx);

// Gives the socket an anonymous binding of its own.
RpcConnection* CreateAnon(RpcSocket& socket, bool isONCOrKafka);

}  // namespace vekt::fs
