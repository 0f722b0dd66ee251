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
// rejected too, and the connection's record gives back everything it held and goes.
void OncRdmaHandleConnectRequest(RdmaServer* server, rdma_cm_id* id);

// The peer of the ONC connection went (its disconnect, or a request abandoned part-way): the RPC
// server lets go of the placeholder socket and the binding, and the record leaves the server's
// tables, so that the peer's next request, from the same port too, gets a record of its own. The
// record and its endpoint go once the connection's last call has ended and its last posted receive
// has come back. At most once a record.
void OncRdmaPeerGone(RdmaConn* conn);
// The connection-manager event that says the peer of an ONC connection disconnected.
void OncRdmaDisconnected(RdmaConn* conn);
// Destroys the record of a peer that has gone with its endpoint, once nothing refers to it.
void OncRdmaFreeIfDone(RdmaConn* conn);

// Posts one receive buffer of the connection's pool: 0, or -1 when the pool has none free or the
// post fails (the buffer then stays on the connection's hold queue).
int OncRdmaPublishOneCredit(RdmaConn* conn, RdmaServer* server);
// Up to `n` of them, stopping at the first failure with -1; those posted stay posted.
int OncRdmaPublishCreditsN(RdmaConn* conn, RdmaServer* server, int n);

}  // namespace vekt::fs
