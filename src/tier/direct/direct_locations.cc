#include "tier/direct/direct_locations.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "base/clock.h"
#include "base/stat_counters.h"
#include "cluster/call/client_stats.h"
#include "cluster/containers/cid_cache.h"
#include "proto/ferrygateway.pb.h"
#include "table/ops/op_table.h"
#include "table/tables.h"
#include "tier/direct/vcd_map_entry.h"
#include "tier/volumes/volume_cache.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// As Blocking, but the operation goes on on the thread that ran the step, as EndOnExecutor has it
// go on on the executor's: the lookup's last step, whose caller needs no work queue after it.
template <typename Step>
internal::Offload<Step> EndLookupOffQueues(Step step) {
  return {internal::OffloadTo::kBlocking, step, /*staysThere=*/true};
}

}  // namespace

VcdMapPlan PlanVcdMapLookups(const ScanFileClustersResponse& reply, uint32_t clusterIdx,
                             uint32_t count) {
  // Unsigned 32-bit, as the window's bounds are everywhere else.
  const uint32_t finalClusterIdx = clusterIdx + count - 1;
  VcdMapPlan plan;
  for (int i = 0; i < reply.clusters_size(); ++i) {
    const ScanFileClustersResponse::Cluster& cluster = reply.clusters(i);
    if (cluster.idx() > finalClusterIdx) break;
    if (cluster.purged()) plan.offloaded.push_back({.clstRespIdx = i, .lVcdid = &cluster.lvcdid()});
  }
  const int n = static_cast<int>(plan.offloaded.size());
  for (int start = 0; start < n;) {
    int end = start;
    while (end + 1 < n) {
      const LocalVcdidMsg& prev = *plan.offloaded[end].lVcdid;
      const LocalVcdidMsg& next = *plan.offloaded[end + 1].lVcdid;
      if (next.cycleid() != prev.cycleid() || next.seqnum() != prev.seqnum() + 1) break;
      ++end;
    }
    if (end > start) {
      plan.ranges.emplace_back(start, end);
    } else {
      plan.singles.push_back(plan.offloaded[start].clstRespIdx);
    }
    start = end + 1;
  }
  return plan;
}

bool ObjectKeyForId(const ferrygateway::ClObjectId& objId, std::span<char> key) {
  std::fill(key.begin(), key.end(), '\0');
  const std::string& cloudId = objId.cloudid();
  // The SDK reads the key as a C string: one with a NUL inside would name another object.
  if (cloudId.size() >= key.size() || cloudId.find('\0') != std::string::npos) return false;
  memcpy(key.data(), cloudId.data(), cloudId.size());
  return true;
}

int GetObjectLocationInfo(const ferrygateway::ClVcdMapEntryVal& entryVal,
                          get_object_location_info_fn locate, void* ecClient,
                          VcdLoc* locationInfo) {
  char key[kObjectKeyBufLen];
  const ferrygateway::ClObjectId& objId = entryVal.objectid();
  if (!ObjectKeyForId(objId, key)) {
    VEKT_TRACE(Client, Err, "error converting id to key");
    return ENOENT;
  }
  if (objId.id() == 0) {
    locationInfo->isCorrupted = true;
    return 0;
  }
  if (locate == nullptr) return ENOSYS;  // The SDK went away; it is never unloaded once loaded.
  const int err = locate(ecClient, key, entryVal.offset(), entryVal.len(), locationInfo);
  if (err != 0) {
    VEKT_TRACE(Client, Err, "GetObjectLocationInfo failed for objectId %s offset %u len %u err %d",
               key, entryVal.offset(), entryVal.len(), err);
  }
  VEKT_TRACE(
      Client, Debug,
      "GetObjectLocationInfo for objectId %s offset %u len %u returned err %d isCorrupted %d "
      "numFrags %d",
      key, entryVal.offset(), entryVal.len(), err, locationInfo->isCorrupted,
      locationInfo->numFrags);
  return err;
}

int BuildVcdLocationInfo(const VcdLoc& vcdLoc, int idx, uint32_t entryLen,
                         ferrygateway::VcdLocationInfo* loc,
                         const ScanFileClustersResponse& reply) {
  if (idx < 0 || idx >= reply.clusters_size()) {
    VEKT_TRACE(Client, Err, "BuildVcdLocationInfo: invalid cluster index %d", idx);
    return 0;
  }
  // The layout has room for two fragments, and each must lie within the VCD.
  if (vcdLoc.numFrags > 2) {
    VEKT_TRACE(Client, Err, "BuildVcdLocationInfo: %d fragments for cluster %d", vcdLoc.numFrags,
               idx);
    return EIO;
  }
  for (int k = 0; k < vcdLoc.numFrags; ++k) {
    const int32_t len = vcdLoc.frags[k].len;
    if (len <= 0 || static_cast<uint32_t>(len) > entryLen) {
      VEKT_TRACE(Client, Err,
                 "BuildVcdLocationInfo: fragment %d of cluster %d has length %d, the VCD %u", k,
                 idx, len, entryLen);
      return EIO;
    }
  }
  const ScanFileClustersResponse::Cluster& cluster = reply.clusters(idx);
  for (int k = 0; k < vcdLoc.numFrags; ++k) {
    const VcdLocFrag& frag = vcdLoc.frags[k];
    ferrygateway::VcdLocationFragment& out =
        k == 0 ? *loc->mutable_firstfrag() : *loc->mutable_lastfrag();
    FidMsg& fid = *out.mutable_fid();
    fid.set_cid(frag.fid.cid);
    fid.set_cinum(frag.fid.cinum);
    fid.set_uniq(frag.fid.uniq);
    out.set_offset(frag.off);
    out.set_length(static_cast<uint32_t>(frag.len));
    VEKT_TRACE(Client, Debug,
               "VCD Fragment %d for cluster %d idx %u purged %d isCorrupted %d fid "
               "%llu.%llu.%llu offset %u len %u",
               k, idx, cluster.idx(), cluster.purged(), vcdLoc.isCorrupted, frag.fid.cid,
               frag.fid.cinum, frag.fid.uniq, frag.off, frag.len);
  }
  return 0;
}

int LocateOffloadedClusters(const ScanFileClustersResponse& reply, uint32_t clusterIdx,
                            uint32_t count, const std::vector<VcdMapEntry>& entries,
                            get_object_location_info_fn locate, void* ecClient,
                            ferrygateway::GetVcdLocationsResponse* out) {
  // The window that was read, and no further: a purged cluster past it has no entry, which would
  // fail a window that is sound.
  const uint32_t finalClusterIdx = clusterIdx + count - 1;
  for (int i = 0; i < reply.clusters_size(); ++i) {
    const ScanFileClustersResponse::Cluster& cluster = reply.clusters(i);
    if (cluster.idx() > finalClusterIdx) break;
    if (!cluster.purged()) continue;
    if (static_cast<size_t>(i) >= entries.size() || !entries[i].exists) {
      VEKT_TRACE(Client, Err, "VCD does not exist for cluster %d idx %u purged %d err %d", i,
                 cluster.idx(), cluster.purged(), ENOENT);
      return ENOENT;
    }
    const ferrygateway::ClVcdMapEntryVal& entryVal = entries[i].entryVal;
    VcdLoc layout{};
    if (const int err = GetObjectLocationInfo(entryVal, locate, ecClient, &layout); err != 0) {
      VEKT_TRACE(Client, Err, "GetObjectLocationInfo failed for vcdid with err %d", err);
      return err;
    }
    ferrygateway::VcdLocationInfo info;
    if (layout.isCorrupted) {
      info.set_isvcdcorrupted(true);
    } else if (const int err = BuildVcdLocationInfo(layout, i, entryVal.len(), &info, reply);
               err != 0) {
      return err;
    }
    *out->add_vcdlocationinfo() = std::move(info);
  }
  return 0;
}

Async DirectLocations::DirectReadVolume(uint32_t cid, uint64_t* volId) {
  *volId = 0;
  uint64_t vol = cids_.LookupVolIdForCid(cid);
  bool eligible = false;
  if (vol != 0 && volumes_.LookupTierDirectReadEligibility(vol, &eligible)) {
    if (eligible) *volId = vol;
    co_return 0;
  }
  // ZIVU may have to be asked for either.
  (void)co_await Blocking([&] {
    int err = 0;
    if (vol == 0) vol = cids_.GetVolIdForCid(cid, &err);
    if (vol == 0) {
      VEKT_TRACE(Client, Err, "Failed to get volId for cid %u, err %d", cid, err);
      return 0;
    }
    if (const int err = volumes_.GetTierDirectReadEligibility(vol, &eligible)) {
      VEKT_TRACE(Client, Err, "Failed to get tier direct read eligibility for volId %lu, err %d",
                 vol, err);
      eligible = false;
    }
    return 0;
  });
  if (eligible) *volId = vol;
  co_return 0;
}

Async DirectLocations::GetVcdLocationsDirect(const FidMsg& fid, uint64_t volId,
                                             const ScanFileClustersResponse& reply,
                                             uint32_t clusterIdx, uint32_t count,
                                             ferrygateway::GetVcdLocationsResponse* out) {
  const bool timed = VEKT_TRACE_ON(ClntProfileRpc, Debug);
  const uint64_t start = timed ? MonotonicMicros() : 0;
  ClientCounters().clientNumVcdLocations.fetch_add(reply.clusters_size(),
                                                   std::memory_order_relaxed);
  // The volume's pair is held until the last step has let go of it, there: dropping the table's
  // last hold may block.
  // Until the first wait the lookup is on its caller's thread, which may block unless it serves a
  // work queue.
  bool mayBlock = CurrentWorkQueue() == 0;
  DirectReadHandle pair = volumes_.LookupECClientAndVcdMapInode(volId);
  int err = 0;
  if (pair == nullptr) {
    mayBlock = false;
    err = co_await Blocking([&] { return volumes_.GetECClientAndVcdMapInode(volId, &pair); });
  }
  if (err != 0 || pair == nullptr || pair->vcdMapInode() == nullptr) {
    const int failed = err != 0 ? err : ENOENT;
    VEKT_TRACE(Client, Err, "Error in getting VCD map table inode for volume %lu err %d", volId,
               failed);
    co_return failed;
  }
  const VcdMapPlan plan = PlanVcdMapLookups(reply, clusterIdx, count);
  std::vector<VcdMapEntry> entries(reply.clusters_size());
  OpTable table = tables_.OpTableOf(*pair->vcdMapInode());
  if (!plan.offloaded.empty()) {
    AsyncGroup reads;
    for (const auto& [first, last] : plan.ranges) {
      VEKT_TRACE(Client, Debug,
                 "Issuing scan for offloaded range [%d..%d] corresponding to cluster idx range "
                 "[%u..%u]",
                 first, last, reply.clusters(plan.offloaded[first].clstRespIdx).idx(),
                 reply.clusters(plan.offloaded[last].clstRespIdx).idx());
      // Only the first scan starts before anything has waited.
      reads.Add(VcdScanAsync(table, plan.offloaded, first, last, &entries,
                             std::exchange(mayBlock, false)));
    }
    if (!plan.singles.empty()) {
      reads.Add([](OpTable& table, const ScanFileClustersResponse& reply, uint32_t clusterIdx,
                   uint32_t count, std::span<const int> singles,
                   std::vector<VcdMapEntry>* entries) -> Async {
        co_return co_await Blocking([&] {
          return BatchGetVcdMapEntries(table, reply, clusterIdx, count, singles, entries);
        });
      }(table, reply, clusterIdx, count, plan.singles, &entries));
    }
    if (const int opErr = co_await reads.Join(); opErr != 0) {
      VEKT_TRACE(Client, Debug,
                 "MultiOpDone: one or more scan ops failed, falling back to batch get,err=%d",
                 opErr);
      std::vector<int> all;
      all.reserve(plan.offloaded.size());
      for (const OffloadedClusterRef& ref : plan.offloaded) all.push_back(ref.clstRespIdx);
      // Every entry is set afresh, so what the failed reads left counts for nothing.
      for (VcdMapEntry& entry : entries) entry.exists = false;
      if (const int err = co_await Blocking([&] {
            return BatchGetVcdMapEntries(table, reply, clusterIdx, count, all, &entries);
          });
          err != 0) {
        (void)co_await BlockingEnd([&] {
          pair.reset();
          return 0;
        });
        co_return err;
      }
    }
  }
  // The SDK may block, and the reply may come back on a work queue: off the queues, and the
  // lookup ends there, sparing its caller a hand-over back to a queue that it does not need.
  const int result = co_await EndLookupOffQueues([&] {
    const int err =
        LocateOffloadedClusters(reply, clusterIdx, count, entries,
                                CloudSdk::Get().getObjectLocationInfo(), pair->ecClient(), out);
    pair.reset();
    return err;
  });
  if (timed) {
    VEKT_TRACE(
        ClntProfileRpc, Debug,
        "<Read & parsing from DB took %ld 100us FID %llu.%llu.%llu count %d clusterIdx : %d, "
        "clust_size %d, numOffloaded %d>",
        static_cast<long>((MonotonicMicros() - start) / 100), fid.cid(), fid.cinum(), fid.uniq(),
        count, clusterIdx, reply.clusters_size(), static_cast<int>(plan.offloaded.size()));
  }
  co_return result;
}

}  // namespace vekt::fs
