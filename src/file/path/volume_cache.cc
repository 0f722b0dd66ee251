/*
 * Remembers a name, mount point and cluster-root flag for each volume id. Every method holds
 * mutex_ for its whole body, and the getters copy fields out under it, so no caller keeps a
 * pointer into entries_.
 */
#include "file/path/volume_cache.h"

#include "file/path/path_text.h"
#include "trace/trace.h"

namespace vekt::fs {

void VolumeCache::CreateVolumeCacheEntry(uint32_t volId, const Fid& mountPoint,
                                         std::string_view volumeName, bool isClusterRoot) {
  const std::lock_guard lock(mutex_);
  // A name of kPathBufferSize characters or more also drops the id's earlier entry, so that later
  // lookups miss instead of returning the old name.
  if (volumeName.size() >= kPathBufferSize) {
    entries_.Remove(volId);
    return;
  }
  entries_.Put(volId, {std::string(volumeName), mountPoint, isClusterRoot},
               [](uint32_t oldest, const VolEntry&, size_t size) {
                 VEKT_TRACE(Volcache, Debug,
                            "LRU threshold crossed items = %llu limit = %llu ..removing vol = %llu",
                            size, size, oldest);
               });
}

bool VolumeCache::GetMountPathFromCache(uint32_t volId, Fid* mountPoint, bool* isClusterRoot) {
  const std::lock_guard lock(mutex_);
  const VolEntry* entry = entries_.Find(volId);
  // On a miss both outputs keep what the caller had in them, so only the return value tells
  // whether they were filled.
  if (entry == nullptr) return false;
  *mountPoint = entry->mountPoint;
  *isClusterRoot = entry->isClusterRoot;
  return true;
}

bool VolumeCache::GetVolNameFromCache(uint32_t volId, std::string* volumeName) {
  const std::lock_guard lock(mutex_);
  const VolEntry* entry = entries_.Find(volId);
  if (entry != nullptr) *volumeName = entry->volumeName;
  return entry != nullptr;
}

bool VolumeCache::DeleteVolCacheEntry(uint32_t volId) {
  const std::lock_guard lock(mutex_);
  return entries_.Remove(volId);
}

}  // namespace vekt::fs
