// The steps that the RPC-over-RDMA layer supplies to the transport: the active side's connect
// attempts, the acceptance of a peer's connect request, the peer's access information and the
// ONC transfers. Filled at start-up, before any server exists. Without them a peer's request is
// rejected, a connect or an ONC transfer ends with EOPNOTSUPP, and access information is not
// taken over.
#pragma once

struct rdma_cm_id;

namespace vekt::fs {

struct RdmaServer;
struct RdmaWA;
struct RdmaEndPoint;
struct RdmaConn;
class RdmaConnectInfo;

struct RdmaSetupSteps {
  // Starts, or after a failed attempt (err) retries or ends, the connect work area's attempt.
  void (*connectOne)(RdmaWA* wa, int err) = nullptr;
  // The route is known: queue pair and connect request.
  void (*establishConnection)(RdmaWA* wa, rdma_cm_id* id) = nullptr;
  // The peer accepted: the connection takes the id over and the work area ends.
  void (*postProcessEstablished)(RdmaWA* wa, rdma_cm_id* id) = nullptr;
  // A peer's connect request, with its parsed private data, on a regular and on an ONC server.
  void (*handleConnectRequest)(RdmaServer* server, const RdmaConnectInfo& peer,
                               rdma_cm_id* id) = nullptr;
  void (*oncHandleConnectRequest)(RdmaServer* server, rdma_cm_id* id) = nullptr;
  // Takes over the access information the peer sent through RPC headers.
  void (*setRdmaAccessInfo)(RdmaEndPoint* ep) = nullptr;
  // ONC RPC over RDMA: the read of a request's data, the write and the send of a reply. Each ends
  // its work area later.
  void (*oncRead)(RdmaWA* wa) = nullptr;
  void (*oncWrite)(RdmaWA* wa) = nullptr;
  void (*oncSend)(RdmaWA* wa) = nullptr;
  // The peer of an ONC connection disconnected. Without it the connection is only disconnected.
  void (*oncDisconnected)(RdmaConn* conn) = nullptr;
};

inline constinit RdmaSetupSteps g_RdmaSetupSteps = {};

}  // namespace vekt::fs
