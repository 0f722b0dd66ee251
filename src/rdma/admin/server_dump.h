// What the administration program reports of one RDMA server: its state and counters with one
// entry for each device that was set up, and the connections of its endpoints.
#pragma once

namespace vekt::fs {

struct RdmaServer;
class RdmaDumpServerInfoRequest;
class RdmaDumpServerInfoResponse;
class RdmaListEndPointResponse;
class RdmaConnHashTable;

// Runs on the server's queue, which owns the counters it reads.
void FillRdmaServerInfo(const RdmaServer& server, const RdmaDumpServerInfoRequest& request,
                        RdmaDumpServerInfoResponse* response);

// One entry for each connection of the table that serves an RPC connection and has a session of
// its own, all in one reply. Runs on the server's queue.
void FillRdmaEndPointList(const RdmaConnHashTable* list, RdmaListEndPointResponse* response);

}  // namespace vekt::fs
