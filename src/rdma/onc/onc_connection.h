// The passive side of ONC RPC over RDMA: a client's connect request, which carries no private
// data, becomes a connection of an anonymous binding with a queue pair, a registered pool of
// receive buffers and 128 of them posted, and the connection's credits are kept: the receive
// buffers posted on it. All of it on the RDMA server's queue, without a lock.
#pragma once

struct rdma_cm_id;

namespace vekt::fs {

struct RdmaConn;
struct RdmaServer;

// Receives posted at acceptance, whatever the server's attributes say.
inline constexpr int kOncRdmaInitialCredits = 128;

// Accepts the request of `id` on the ONC server, or rejects it and releases the id: a local address
// outside VEKT_SUBNETS, a peer (address and port) whose connection is connected, no device for
// the local address, or no RPC server to serve the peer. A request that fails after that is
// rejected too, and the connection's record is left unusable with everything it held released.
void OncRdmaHandleConnectRequest(RdmaServer* server, rdma_cm_id* id);

// Posts one receive buffer of the connection's pool: 0, or -1 when the pool has none free or the
// post fails (the buffer then stays on the connection's hold queue).
int OncRdmaPublishOneCredit(RdmaConn* conn, RdmaServer* server);
// Up to `n` of them, stopping at the first failure with -1; those posted stay posted.
int OncRdmaPublishCreditsN(RdmaConn* conn, RdmaServer* server, int n);

}  // namespace vekt::fs
