// What the administration program reports of one RDMA server: its state and counters, and one
// entry for each device that was set up.
#pragma once

namespace vekt::fs {

struct RdmaServer;
class RdmaDumpServerInfoRequest;
class RdmaDumpServerInfoResponse;

// Runs on the server's queue, which owns the counters it reads.
void FillRdmaServerInfo(const RdmaServer& server, const RdmaDumpServerInfoRequest& request,
                        RdmaDumpServerInfoResponse* response);

}  // namespace vekt::fs
