#include "table/tablet/tablet_cache.h"

#include <cerrno>
#include <utility>

#include "cluster/settings/settings.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {

TabletCache& TabletCache::Process() {
  // Never destroyed: table states of clients that outlive static destruction still clear into it.
  static auto* const cache = new TabletCache();
  return *cache;
}

int TabletCache::limit() const { return limit_ > 0 ? limit_ : g_settings.tabletLruLimit.get(); }

std::pair<TabletCache::Tablets::iterator, TabletCache::Tablets::iterator> TabletCache::Overlapping(
    TabletSet& set, std::string_view start, std::string_view end) {
  Tablets& tablets = set.byStart_;
  auto first = tablets.upper_bound(start);
  if (first != tablets.begin()) {
    const auto before = std::prev(first);
    const std::string& beforeEnd = before->second->entry.endKey();
    if (beforeEnd.empty() || CompareKeys(start, beforeEnd) < 0) first = before;
  }
  // Ranges are well formed, so the end lies above the start and this comes no sooner.
  return {first, end.empty() ? tablets.end() : tablets.lower_bound(end)};
}

bool TabletCache::Find(TabletSet& set, std::string_view key, TabletEntry* output) {
  const std::lock_guard lock(mutex_);
  auto it = set.byStart_.upper_bound(key);
  if (it == set.byStart_.begin()) return false;
  CachedTablet& cached = *std::prev(it)->second;
  if (!cached.entry.Holds(key)) return false;
  if (VEKT_TRACE_ON(Tabletcache, Debug)) {
    VEKT_TRACE(Tabletcache, Debug, "TabletCache HIT VALID search table %s, key %s TE[%s,%s]",
               set.name(), Printable(key), Printable(cached.entry.startKey()),
               Printable(cached.entry.endKey()));
  }
  lru_.Remove(&cached);
  lru_.PushFront(&cached);
  *output = cached.entry;
  return true;
}

int TabletCache::GetTabletEntry(TabletSet& set, std::string_view key, TabletEntry* output,
                                const Lookup& lookup) {
  if (Find(set, key, output)) return 0;
  if (VEKT_TRACE_ON(Tabletcache, Debug)) {
    VEKT_TRACE(Tabletcache, Debug, "TabletCache GetTablet MISS search table %s, key %s", set.name(),
               Printable(key));
  }
  TabletEntry found;
  if (const int err = lookup(&found)) return err;
  if (!found.Holds(key) || !RangeWellFormed(found.startKey(), found.endKey())) {
    VEKT_TRACE(Tabletcache, Err, "TabletCache table %s: tablet [%s,%s] does not hold key %s",
               set.name(), Printable(found.startKey()), Printable(found.endKey()), Printable(key));
    return EIO;
  }
  *output = found;
  Add(set, std::move(found));
  return 0;
}

void TabletCache::Add(TabletSet& set, TabletEntry tablet) {
  if (!RangeWellFormed(tablet.startKey(), tablet.endKey())) return;
  std::vector<std::unique_ptr<CachedTablet>> replaced;
  {
    const std::lock_guard lock(mutex_);
    auto [first, last] = Overlapping(set, tablet.startKey(), tablet.endKey());
    if (first != last && std::next(first) == last && TabletEquals(first->second->entry, tablet)) {
      lru_.Remove(first->second.get());
      lru_.PushFront(first->second.get());
      return;
    }
    for (auto it = first; it != last; ++it) {
      lru_.Remove(it->second.get());
      replaced.push_back(std::move(it->second));
    }
    set.byStart_.erase(first, last);
    auto cached = std::make_unique<CachedTablet>();
    cached->set = &set;
    cached->entry = std::move(tablet);
    if (VEKT_TRACE_ON(Tabletcache, Debug)) {
      VEKT_TRACE(Tabletcache, Debug, "TabletCache AddTablet tablename=%s, TE[%s,%s]", set.name(),
                 Printable(cached->entry.startKey()), Printable(cached->entry.endKey()));
    }
    lru_.PushFront(cached.get());
    const std::string start = cached->entry.startKey();
    set.byStart_.emplace(start, std::move(cached));
  }
  replaced.clear();
  UpdateLRU();
}

void TabletCache::UpdateLRU() {
  std::unique_ptr<CachedTablet> evicted;
  {
    const std::lock_guard lock(mutex_);
    const int max = limit();
    if (static_cast<int64_t>(lru_.size()) < max) return;
    CachedTablet* last = lru_.PopBack();
    if (last == nullptr) return;
    VEKT_TRACE(Tabletcache, Debug,
               "TabletCache LRU threshold crossed items = %llu limit = %llu ..removing tablet "
               "%llu.%llu.%llu",
               lru_.size() + 1, max, VEKT_FID(last->entry.fid()));
    Tablets& tablets = last->set->byStart_;
    const auto it = tablets.find(last->entry.startKey());
    evicted = std::move(it->second);
    tablets.erase(it);
  }
}

void TabletCache::Invalidate(TabletSet& set, const TabletEntry& tablet) {
  std::unique_ptr<CachedTablet> dropped;
  const std::lock_guard lock(mutex_);
  const auto it = set.byStart_.find(tablet.startKey());
  if (it == set.byStart_.end() || !TabletEquals(it->second->entry, tablet)) return;
  lru_.Remove(it->second.get());
  dropped = std::move(it->second);
  set.byStart_.erase(it);
}

void TabletCache::Clear(TabletSet& set) {
  Tablets detached;
  {
    const std::lock_guard lock(mutex_);
    VEKT_TRACE(Tabletcache, Debug, "TabletCache clear %s has %lld map=%p", set.name(),
               set.byStart_.size(), &set);
    detached.swap(set.byStart_);
    for (auto& [start, cached] : detached) {
      VEKT_TRACE(Tabletcache, Debug, "TabletCache removing name %s %llu.%llu.%llu %p", set.name(),
                 VEKT_FID(cached->entry.fid()), cached.get());
      lru_.Remove(cached.get());
    }
  }
}

size_t TabletCache::size() const {
  const std::lock_guard lock(mutex_);
  return lru_.size();
}

size_t TabletCache::size(const TabletSet& set) const {
  const std::lock_guard lock(mutex_);
  return set.byStart_.size();
}

std::vector<TabletEntry> TabletCache::Entries(const TabletSet& set) const {
  const std::lock_guard lock(mutex_);
  std::vector<TabletEntry> entries;
  for (const auto& [start, cached] : set.byStart_) entries.push_back(cached->entry);
  return entries;
}

}  // namespace vekt::fs
