/*
 * Keeps fids by whole path under one mutex, beside a counter that rises whenever paths are dropped
 * on request. A lookup reads the counter, asks its servers, then stores through the overload that
 * takes `asked`, which refuses if the counter has moved. Expiry, eviction and a uid mismatch leave
 * the counter alone, so they do not make lookups under way discard their answers.
 */
#include "file/path/fid_cache.h"

#include <algorithm>

#include "file/inode/inode_tab.h"
#include "trace/trace.h"

namespace vekt::fs {

bool FidCache::GetFidFromCache(std::string_view path, Fid* fid, uint32_t uid) {
  if (dontCache_) return false;
  const std::lock_guard lock(mutex_);
  const FidEntry* entry = entries_.Find(path);
  if (entry == nullptr) return false;
  if (entry->uid != uid) {
    entries_.Remove(path);
    return false;
  }
  *fid = entry->fid;
  return true;
}

void FidCache::CreateFidCacheEntry(std::string_view path, const Fid& fid, uint32_t uid) {
  if (dontCache_) return;
  const std::lock_guard lock(mutex_);
  CreateLocked(path, fid, uid);
}

void FidCache::CreateFidCacheEntry(std::string_view path, const Fid& fid, uint32_t uid,
                                   Forgets asked) {
  if (dontCache_) return;
  const std::lock_guard lock(mutex_);
  // Compared under the lock that a forget also takes, so none can slip in between check and store;
  // that lock is also why a relaxed load is enough.
  if (forgets_.load(std::memory_order_relaxed) != static_cast<uint64_t>(asked)) {
    VEKT_TRACE(Fidcache, Debug, "fid cache: not storing %s, looked up before a forget", path);
    return;
  }
  CreateLocked(path, fid, uid);
}

void FidCache::CreateLocked(std::string_view path, const Fid& fid, uint32_t uid) {
  entries_.Put(std::string(path), {fid, uid}, [](auto&, const FidEntry& oldest, size_t size) {
    VEKT_TRACE(Fidcache, Debug,
               "LRU threshold crossed items = %llu limit = %llu ..removing fid (%llu, %llu)", size,
               size, oldest.fid.cid, oldest.fid.cinum);
  });
}

bool FidCache::DeleteFidCacheEntry(std::string_view path, Fid* fid) {
  const std::lock_guard lock(mutex_);
  // Also when nothing is cached: a lookup under way may be about to store the path.
  forgets_.fetch_add(1, std::memory_order_release);
  const FidEntry* entry = entries_.Find(path);
  if (entry == nullptr) return false;
  // Copied first, because Remove destroys what `entry` points to.
  if (fid != nullptr) *fid = entry->fid;
  return entries_.Remove(path);
}

void FidCache::PurgeFidCacheEntries(std::span<const std::string_view> prefixes) {
  const std::lock_guard lock(mutex_);
  forgets_.fetch_add(1, std::memory_order_release);
  entries_.RemoveIf([&](const std::string& path, const FidEntry& entry) {
    // Compares bytes, not components: the prefix "/a/b" also takes "/a/bc".
    if (std::ranges::none_of(prefixes, [&](auto prefix) { return path.starts_with(prefix); })) {
      return false;
    }
    inodes_.Invalidate(entry.fid);
    return true;
  });
}

}  // namespace vekt::fs
