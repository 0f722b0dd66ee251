#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "cluster/fid.h"
#include "file/path/expiring_lru.h"
#include "vekt/export.h"

namespace vekt::fs {

// The name and mount point of each volume id, kept until ten minutes after their last use.
// Thread-safe.
class VEKT_EXPORT VolumeCache {
 public:
  // Ignores a name that would not fit a path buffer.
  void CreateVolumeCacheEntry(uint32_t volId, const Fid& mountPoint, std::string_view volumeName,
                              bool isClusterRoot);
  bool GetMountPathFromCache(uint32_t volId, Fid* mountPoint, bool* isClusterRoot);
  bool GetVolNameFromCache(uint32_t volId, std::string* volumeName);
  bool DeleteVolCacheEntry(uint32_t volId);

 private:
  struct VolEntry {
    std::string volumeName;
    Fid mountPoint;
    bool isClusterRoot = false;
  };

  std::mutex mutex_;
  ExpiringLru<uint32_t, VolEntry> entries_{16410, 600};
};

}  // namespace vekt::fs
