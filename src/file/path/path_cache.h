#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "cluster/fid.h"
#include "file/path/expiring_lru.h"
#include "vekt/export.h"

namespace vekt::fs {

// The full path of each fid, kept until fifteen minutes after its last use. Thread-safe.
class VEKT_EXPORT PathCache {
 public:
  // A path that would not fit a path buffer only removes the old one.
  void CreatePathCacheEntry(const Fid& fid, std::string_view path);
  bool GetPathFromCache(const Fid& fid, std::string* path);
  bool DeletePathCacheEntry(const Fid& fid);

 private:
  std::mutex mutex_;
  ExpiringLru<Fid, std::string> entries_{32778, 900};
};

}  // namespace vekt::fs
