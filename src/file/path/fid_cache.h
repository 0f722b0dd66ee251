#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "cluster/fid.h"
#include "file/path/cache_forgets.h"
#include "file/path/expiring_lru.h"
#include "vekt/export.h"

namespace vekt::fs {

class InodeTab;

// Whole paths from the root, byte for byte, and the fids that they led to. An entry lives for as
// long as it is used every three seconds, and no longer than thirty seconds after it was stored,
// however much it is used: another client may rename the file away, which no forget here tells
// of, and the path must then find the file that now has the name. Thread-safe.
//
// A hit does not know whether the caller follows links, so a path that ends in a symbolic link must
// never be stored.
class VEKT_EXPORT FidCache {
 public:
  // How many times paths were forgotten (DeleteFidCacheEntry, PurgeFidCacheEntries). A lookup
  // reads it as it begins, and stores its path only if none was forgotten since: its answer may be
  // older than the forget, and would bring back the fid that it removed.
  using Forgets = PathForgets;

  static constexpr uint64_t kIdleSeconds = 3;
  static constexpr uint64_t kLongestSeconds = 30;

  FidCache(InodeTab& inodes, bool dontCache) : inodes_(inodes), dontCache_(dontCache) {}

  Forgets forgets() const { return Forgets{forgets_.load(std::memory_order_acquire)}; }

  // Another user's entry is a miss, and is removed.
  bool GetFidFromCache(std::string_view path, Fid* fid, uint32_t uid);
  // For what is known to be true now, such as a file just made. A path stored again starts its
  // age again.
  void CreateFidCacheEntry(std::string_view path, const Fid& fid, uint32_t uid);
  // For the answer to a lookup that began when the cache had counted `asked`: nothing is stored
  // if a path was forgotten since.
  void CreateFidCacheEntry(std::string_view path, const Fid& fid, uint32_t uid, Forgets asked);
  // Returns whether there was a live entry, and then its fid if asked.
  bool DeleteFidCacheEntry(std::string_view path, Fid* fid = nullptr);
  // Removes every path that begins with one of `prefixes`, and invalidates its inode.
  void PurgeFidCacheEntries(std::span<const std::string_view> prefixes);

 private:
  void CreateLocked(std::string_view path, const Fid& fid, uint32_t uid);

  struct FidEntry {
    Fid fid;
    uint32_t uid = 0;
  };
  struct PathHash : std::hash<std::string_view> {
    using is_transparent = void;
  };

  InodeTab& inodes_;
  const bool dontCache_;
  std::mutex mutex_;                   // Taken before the inode table's.
  std::atomic<uint64_t> forgets_ = 0;  // Changed only with mutex_ held.
  ExpiringLru<std::string, FidEntry, PathHash> entries_{16410, kIdleSeconds, kLongestSeconds};
};

}  // namespace vekt::fs
