// The steps of connection set-up that the RPC-over-RDMA layer supplies to the event handlers:
// the active side's attempts and the acceptance of a peer's connect request. Filled at start-up,
// before any server exists. Without them a peer's request is rejected, and no connect attempt
// can have begun.
#pragma once

struct rdma_cm_id;

namespace vekt::fs {

struct RdmaServer;
struct RdmaWA;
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
};

inline constinit RdmaSetupSteps g_RdmaSetupSteps = {};

}  // namespace vekt::fs
