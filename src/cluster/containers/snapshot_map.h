#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace vekt::fs {

// The read-write container that each snapshot container was taken from, whose servers also serve
// the snapshot. Ids outside the range of snapshot containers are ignored without locking.
// Thread-safe.
class SnapshotMap {
 public:
  static constexpr size_t snapMapSize = 131072;

  // The first answer for a snapshot stays. A full map takes no more.
  void AddSnapMapEntry(uint32_t snapCid, uint32_t rwCid);
  void RemoveSnapMapEntry(uint32_t snapCid);

  // 0 when unknown.
  uint32_t GetRWCid(uint32_t snapCid) const { return IsSnapshotId(snapCid) ? Find(snapCid) : 0; }

  // The container whose record serves `cid`.
  uint32_t ServingCid(uint32_t cid) const {
    const uint32_t rwCid = GetRWCid(cid);
    return rwCid != 0 ? rwCid : cid;
  }

 private:
  // Between snapcontainermin and snapcontainermax of VektClusterDefaults.
  static bool IsSnapshotId(uint32_t cid) { return cid > 256000048 && cid < 2147483600; }

  uint32_t Find(uint32_t snapCid) const;

  mutable std::mutex snapCidMapMtx_;
  std::unordered_map<uint32_t, uint32_t> snapCidMap_;  // Guarded by snapCidMapMtx_.
};

}  // namespace vekt::fs
