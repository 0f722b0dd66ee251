#include "cluster/containers/snapshot_map.h"

#include "trace/trace.h"

namespace vekt::fs {

void SnapshotMap::AddSnapMapEntry(uint32_t snapCid, uint32_t rwCid) {
  if (!IsSnapshotId(snapCid)) return;
  std::lock_guard lock(snapCidMapMtx_);
  if (snapCidMap_.size() >= snapMapSize) return;
  VEKT_TRACE(Cidcache, Debug, "AddSnapMapEntry(): snapCid = %d is a snapCid, rwCid = %d", snapCid,
             rwCid);
  if (snapCidMap_.try_emplace(snapCid, rwCid).second) {
    VEKT_TRACE(Cidcache, Debug, "AddSnapMapEntry(): snapCid = %d, rwCid = %d, map added", snapCid,
               rwCid);
    VEKT_TRACE(Cidcache, Debug, "AddSnapMapEntry(): snapMapCount = %d", snapCidMap_.size());
  } else {
    VEKT_TRACE(Cidcache, Debug, "AddSnapMapEntry(): snapCid = %d, rwCid = %d, entry exists",
               snapCid, rwCid);
  }
}

void SnapshotMap::RemoveSnapMapEntry(uint32_t snapCid) {
  if (!IsSnapshotId(snapCid)) return;
  VEKT_TRACE(Cidcache, Debug, "RemoveSnapMapEntry(): snapCid = %d is a snapCid", snapCid);
  std::lock_guard lock(snapCidMapMtx_);
  snapCidMap_.erase(snapCid);
}

uint32_t SnapshotMap::Find(uint32_t snapCid) const {
  VEKT_TRACE(Cidcache, Debug, "GetRWCid(): snapCid = %d is a snapCid", snapCid);
  std::lock_guard lock(snapCidMapMtx_);
  const auto found = snapCidMap_.find(snapCid);
  if (found == snapCidMap_.end()) {
    VEKT_TRACE(Cidcache, Debug,
               "GetRWCid(): didn't find rwCid = %d for the snapCid = %d, in the cache", 0, snapCid);
    return 0;
  }
  VEKT_TRACE(Cidcache, Debug, "GetRWCid(): found rwCid = %d for the snapCid = %d, in the cache",
             found->second, snapCid);
  return found->second;
}

}  // namespace vekt::fs
