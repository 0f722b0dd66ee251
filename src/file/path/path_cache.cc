/*
 * Keeps the last path given for a fid, with one mutex held for the whole of each call.
 */
#include "file/path/path_cache.h"

#include "file/path/path_text.h"
#include "trace/trace.h"

namespace vekt::fs {

void PathCache::CreatePathCacheEntry(const Fid& fid, std::string_view path) {
  const std::lock_guard lock(mutex_);
  // The limit counts the final NUL, so 4095 bytes is the longest path kept. The old entry goes
  // even so, since it would answer with an outdated path.
  if (path.size() >= kPathBufferSize) {
    entries_.Remove(fid);
    return;
  }
  entries_.Put(fid, std::string(path), [](const Fid&, const std::string& oldest, size_t size) {
    VEKT_TRACE(Pathcache, Debug,
               "LRU threshold crossed items = %llu limit = %llu ..removing fid for path = %s", size,
               size, oldest);
  });
}

bool PathCache::GetPathFromCache(const Fid& fid, std::string* path) {
  const std::lock_guard lock(mutex_);
  const std::string* cached = entries_.Find(fid);
  // Copied under the lock, as another thread could drop the string right after it. On a miss
  // `*path` is untouched.
  if (cached != nullptr) *path = *cached;
  return cached != nullptr;
}

bool PathCache::DeletePathCacheEntry(const Fid& fid) {
  const std::lock_guard lock(mutex_);
  return entries_.Remove(fid);
}

}  // namespace vekt::fs
