/*
 * Keeps a small, short-lived list of offline containers, where both a check and a mark first drop
 * the list if it has outlived its term.
 */
#include "tier/tokens/offline_cids.h"

#include <algorithm>

#include "base/coarse_clock.h"
#include "trace/trace.h"

namespace vekt::fs {

bool OfflineCidCache::IsContainerOfflineLocked(uint32_t cid, uint64_t now) {
  if (cids_.empty()) return false;
  // Later marks do not extend the term, which runs from the first: a list started at second 1000
  // still counts at 1300 and is dropped at 1301.
  if (startedAt_ + kLifeSecs < now) {
    cids_.clear();
    startedAt_ = 0;
    any_.store(false, std::memory_order_relaxed);
    return false;
  }
  if (std::find(cids_.begin(), cids_.end(), cid) == cids_.end()) return false;
  VEKT_TRACE(StripeletTokencache, Debug, "OfflineCidCache: Container %u Found Offline", cid);
  return true;
}

bool OfflineCidCache::IsContainerOffline(uint32_t cid) {
  if (!any_.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(mutex_);
  return IsContainerOfflineLocked(cid, CoarseMonotonicSeconds());
}

void OfflineCidCache::MarkContainerOffline(uint32_t cid) {
  std::lock_guard lock(mutex_);
  const uint64_t now = CoarseMonotonicSeconds();
  // A container marked again keeps its place in the order.
  if (IsContainerOfflineLocked(cid, now)) return;
  if (cids_.empty()) {
    startedAt_ = now;
  } else if (cids_.size() >= capacity_) {
    cids_.erase(cids_.begin());
  }
  cids_.push_back(cid);
  any_.store(true, std::memory_order_relaxed);
  VEKT_TRACE(StripeletTokencache, Debug, "OfflineCidCache: Container %u Marked Offline", cid);
}

}  // namespace vekt::fs
