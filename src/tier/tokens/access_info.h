// The access information of a range of a file's clusters: which clusters the file server holds
// and which it has purged to the tier, and for those the fragments and tokens that the gateway
// hands out.
#pragma once

#include <chrono>
#include <cstdint>

#include "proto/fileserver.pb.h"

namespace vekt::fs::ferrygateway {

class ClusterAccessInfo;
class GetVcdLocationsRequest;
class GetVcdLocationsResponse;

}  // namespace vekt::fs::ferrygateway

namespace vekt::fs {

class ClientCore;
class GatewayRequests;

// Puts the record of `count` clusters from `clusterIdx` on together from the file server's scan
// and, when some cluster is purged, the gateway's locations. Free of I/O. Position k of the
// record stands for cluster `clusterIdx` + k; a cluster that the scan did not return is a hole.
// EIO, with `record` untouched, for a reply that does not locate every purged cluster whole, or
// a scan whose clusters are not in ascending order from `clusterIdx` on. `directRead`: the
// locations came from the VCD map rather than the gateway, and carry no tokens.
[[nodiscard]] int AssembleClusterAccessInfo(const ScanFileClustersResponse& scan,
                                            const ferrygateway::GetVcdLocationsResponse& locations,
                                            uint32_t clusterIdx, uint32_t count,
                                            ferrygateway::ClusterAccessInfo* record,
                                            bool directRead = false);

// The number of purged clusters that the scan returned within the range.
int CountOffloaded(const ScanFileClustersResponse& scan, uint32_t clusterIdx, uint32_t count);

// Whether the record of the range needs the gateway's locations: some cluster in it is purged.
bool NeedsLocations(const ScanFileClustersResponse& scan, uint32_t clusterIdx, uint32_t count);
// The location request for what `scan` found, but for its credentials. The request names no VCDs:
// the location token that the file server issued stands for them.
void PrepareLocationRequest(const ScanFileClustersResponse& scan,
                            ferrygateway::GetVcdLocationsRequest* request);
// Whether a location request that ended with `err` on try `attempt` (from 1) is waited out, and
// for `*wait`: EAGAIN only, five times, 300 ms more each time. The asynchronous fill asks again
// after each wait; the blocking one gives up after the fifth.
inline constexpr int kLocationRetries = 5;
[[nodiscard]] bool RetryLocations(int err, int attempt, std::chrono::milliseconds* wait);

// Fetches that record: the scan, then the gateway, as the calling thread's user. Blocks; 0 or an
// errno, with `record` untouched on failure.
class AccessInfoFetcher {
 public:
  AccessInfoFetcher(ClientCore& core, GatewayRequests& gateways)
      : core_(core), gateways_(gateways) {}

  [[nodiscard]] int GetAccessToken(const FidMsg& fid, uint32_t clusterIdx, uint32_t count,
                                   ferrygateway::ClusterAccessInfo* record);

  // The file server's description of `count` clusters from `idx` on.
  [[nodiscard]] int GetClusterDesc(const FidMsg& fid, uint32_t idx, uint32_t count,
                                   ScanFileClustersResponse* reply, bool needVcdLocationToken,
                                   bool isTierFileOp);

 private:
  ClientCore& core_;
  GatewayRequests& gateways_;
};

}  // namespace vekt::fs
