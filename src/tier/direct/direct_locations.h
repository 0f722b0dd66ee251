// Where the offloaded clusters of a window lie in an erasure-coded tier, found without the tiering
// gateway: their VCD-map rows (one range scan per run of consecutive VCD ids, one batch get for the
// rest) and the cloud SDK's fragment layout of each row's range. The answer has the shape of the
// gateway's GetVcdLocations reply, so the token fetch takes either.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "cluster/call/async.h"
#include "proto/fileserver.pb.h"
#include "tier/direct/vcd_map_reads.h"
#include "tier/volumes/cloud_sdk.h"

namespace vekt::fs::ferrygateway {

class ClObjectId;
class ClVcdMapEntryVal;
class GetVcdLocationsResponse;
class VcdLocationInfo;

}  // namespace vekt::fs::ferrygateway

namespace vekt::fs {

class CidCache;
class Tables;
class VolCache;
struct VcdMapEntry;

// The reads of a window, free of I/O. Only the reply's clusters up to the window's last index
// count; of them the purged ones are looked up. A purged cluster continues the run of the purged
// cluster before it when its VCD id has the same cycle and the next sequence number; resident
// clusters between them do not break a run.
struct VcdMapPlan {
  std::vector<OffloadedClusterRef> offloaded;  // In reply order.
  std::vector<std::pair<int, int>> ranges;     // First and last position in `offloaded`.
  std::vector<int> singles;                    // Reply positions of the runs of one.

  int numOps() const { return static_cast<int>(ranges.size()) + (singles.empty() ? 0 : 1); }
};
VcdMapPlan PlanVcdMapLookups(const ScanFileClustersResponse& reply, uint32_t clusterIdx,
                             uint32_t count);

// The object store's key of an object: its `cloudid` as it stands, which must be shorter than the
// buffer and hold no NUL; `key` is zero-filled first, so the key ends with a NUL. False, nothing
// copied, otherwise.
bool ObjectKeyForId(const ferrygateway::ClObjectId& objId, std::span<char> key);

inline constexpr size_t kObjectKeyBufLen = 256;

// The SDK's layout of an entry's range: 0 or the SDK's error; ENOENT for a key that does not fit
// or holds a NUL.
// An object id 0 (or none) is a corrupted VCD, reported without asking the SDK.
[[nodiscard]] int GetObjectLocationInfo(const ferrygateway::ClVcdMapEntryVal& entryVal,
                                        get_object_location_info_fn locate, void* ecClient,
                                        VcdLoc* locationInfo);

// Copies a layout into `loc`: the first fragment into `firstfrag`, a second into `lastfrag`. EIO,
// `loc` unchanged, for a layout the SDK could not have meant: more than two fragments, or one
// whose length is not within (0, the entry's length]. An index outside the reply leaves `loc`
// unchanged with 0, as it is traced.
[[nodiscard]] int BuildVcdLocationInfo(const VcdLoc& vcdLoc, int idx, uint32_t entryLen,
                                       ferrygateway::VcdLocationInfo* loc,
                                       const ScanFileClustersResponse& reply);

// Appends one location per purged cluster of the window, in reply order, from the entries read for
// them. ENOENT for a cluster without an entry; else the first error of the SDK or of a layout. The
// clusters before a failing one keep their locations. Calls the SDK: may block.
[[nodiscard]] int LocateOffloadedClusters(const ScanFileClustersResponse& reply,
                                          uint32_t clusterIdx, uint32_t count,
                                          const std::vector<VcdMapEntry>& entries,
                                          get_object_location_info_fn locate, void* ecClient,
                                          ferrygateway::GetVcdLocationsResponse* out);

// The lookup of one client. Thread-safe: it keeps nothing between lookups.
class DirectLocations {
 public:
  DirectLocations(CidCache& cids, VolCache& volumes, Tables& tables)
      : cids_(cids), volumes_(volumes), tables_(tables) {}

  // Whether the locations of container `cid`'s offloaded clusters are found here rather than by
  // the gateway: the volume of the container, which the volume cache marks eligible for direct
  // reads; 0 in `*volId` otherwise. What cannot be had counts as not eligible, so it ends with 0.
  // Answers from the caches; a miss asks in a blocking step.
  Async DirectReadVolume(uint32_t cid, uint64_t* volId);

  // Appends to `out` one location per purged cluster of the window [clusterIdx, clusterIdx +
  // count) of `reply`, the file server's scan of the file `fid` of volume `volId`. 0 or an errno;
  // on failure `out` may hold the locations of the clusters before the one that failed. Reads
  // that fail are retried once, as one batch get of every purged cluster. `reply` and `out` must
  // outlive it. Acts as the user that starts it; its blocking steps (the volume cache, opening
  // scanners, the batch get, the SDK) run off the work queues.
  Async GetVcdLocationsDirect(const FidMsg& fid, uint64_t volId,
                              const ScanFileClustersResponse& reply, uint32_t clusterIdx,
                              uint32_t count, ferrygateway::GetVcdLocationsResponse* out);

 private:
  CidCache& cids_;
  VolCache& volumes_;
  Tables& tables_;
};

}  // namespace vekt::fs
