// Setting up RPC-over-RDMA connections: the active side's connect attempts, from a new
// connection-manager id to an established connection, and the passive side's acceptance of a
// peer's request. All of it runs on the RDMA server's queue.
#pragma once

#include <cstdint>

struct rdma_cm_id;
struct sockaddr;
struct sockaddr_in;

namespace vekt::fs {

struct RdmaDevice;
struct RdmaServer;
struct RdmaWA;
class RdmaConnectInfo;

// Fills the transport's set-up steps with those below. Before any server exists.
void InstallRdmaSetupSteps();

// An IPv4 socket address for `ip` and `port`, both in host order.
sockaddr_in InitSockAddr(uint32_t ip, uint16_t port);
// The IPv4 address (host order) and port (host order) of a socket address; 0 for another family.
uint32_t GetIP(const sockaddr* address);
uint16_t GetPort(const sockaddr* address);

// Attaches a fresh queue-pair context to the id's queue pair.
void AllocateQpContext(rdma_cm_id* id);

// The server's device that an id with a resolved route, or one that a request arrived on, runs
// on: the device whose verbs context is the id's own; else, by the interfaces of the host, the
// last device whose address sits on the interface of the id's local address or on the interface
// that the local one is an alias of ("ib0" for "ib0:1"). Null when none.
RdmaDevice* RdmaDeviceForId(RdmaServer* server, rdma_cm_id* id);

// Whether the device address `ip1` (host order) and the local address `ip2` (network order) sit
// on one interface, or `ip2` on an alias of the interface of `ip1`.
bool CanUseSameRdmaDevice(uint32_t ip1, uint32_t ip2);

// Starts an attempt of the connect work area `arg`, or, after a failed one (`err`, or an attempt
// still holding its id), retries or, at the third failure, ends the connect with the saved error.
void RdmaCMConnectOne(void* arg, int err);
// The route is known: device, queue pair and connect request with this side's connect info.
void RdmaEstablishConnection(RdmaWA* wa, rdma_cm_id* id);
// The peer accepted: the outbound connection is connected and this side's segment is published.
void RdmaPostProcessEstablishedConnection(RdmaWA* wa, rdma_cm_id* id);
// A peer's request for the inbound connection that its connect info names.
void RdmaHandleConnectRequest(RdmaServer* server, const RdmaConnectInfo& peer, rdma_cm_id* id);

}  // namespace vekt::fs
