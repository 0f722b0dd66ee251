// The connecting side of the handshake. We send our ticket with a random challenge; a peer that can
// open the ticket proves it by its answer, and hands us the session key.
#pragma once

namespace vekt::fs {

class RpcConnection;

// RPC thread. The outcome settles every connection of the binding that is authenticating: all
// become connected, or all are closed with the error.
void StartAuthentication(RpcConnection& conn);

}  // namespace vekt::fs
