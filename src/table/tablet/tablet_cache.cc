/*
 * Keeps looked-up tablets in memory, one ordered map of ranges per table, and bounds their number
 * across the tables. A lookup tries the map first; on a miss it runs the caller's callable with no
 * mutex held, checks the range that came back and stores it, pushing out whatever it overlaps.
 * Storing may then trigger an eviction, which scans the registered sets for the oldest use stamp.
 * The shared count is changed under the mutex of the set concerned, so the limit check can read it
 * without visiting the sets.
 */
#include "table/tablet/tablet_cache.h"

#include <cerrno>
#include <chrono>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "cluster/settings/settings.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {

// Registers the set so that eviction can reach its tablets. The set keeps a reference to the
// cache, which must therefore outlive it.
TabletSet::TabletSet(TabletCache& cache, std::string name) : cache_(cache), name_(std::move(name)) {
  const std::lock_guard lock(cache_.setsMutex_);
  cache_.sets_.insert(this);
}

// Unregisters before clearing: eviction holds setsMutex_ from its search to its removal, so once
// the erase is done no eviction can still hold a pointer to this set. Clear then takes the tablets
// off the shared count.
TabletSet::~TabletSet() {
  {
    const std::lock_guard lock(cache_.setsMutex_);
    cache_.sets_.erase(this);
  }
  cache_.Clear(*this);
}

TabletCache& TabletCache::Process() {
  // Never destroyed: table states of clients that outlive static destruction still clear into it.
  static auto* const cache = new TabletCache();
  return *cache;
}

uint64_t TabletCache::Now() {
  // A clock rather than a shared counter, which every hit of every thread would contend for. On
  // x86 the time-stamp counter itself, which the kernel keeps in step across cores: reading it
  // costs a third of the steady clock, which every hit pays. One thread's stamps still rise
  // strictly, clock resolution aside.
  thread_local uint64_t last = 0;
#if defined(__x86_64__) || defined(__i386__)
  const uint64_t now = __rdtsc();
#else
  const auto now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count());
#endif
  // If the clock has not moved past the last stamp, the stamp goes up by one: with last at 500 and
  // a reading of 480 or 500, the result is 501.
  last = now > last ? now : last + 1;
  return last;
}

int TabletCache::limit() const { return limit_ > 0 ? limit_ : g_settings.tabletLruLimit.get(); }

// With [b,d), [d,f) and [f,h) cached, the range [c,e) first finds d, steps back to b because c
// lies below d, and stops at f, giving the first two. One step back is enough, as cached ranges
// are disjoint. The caller must hold the set's mutex for as long as it uses the iterators.
std::pair<TabletSet::Tablets::iterator, TabletSet::Tablets::iterator> TabletCache::Overlapping(
    TabletSet& set, std::string_view start, std::string_view end) {
  TabletSet::Tablets& tablets = set.byStart_;
  auto first = tablets.upper_bound(start);
  if (first != tablets.begin()) {
    const auto before = std::prev(first);
    const std::string& beforeEnd = before->second.entry.endKey();
    if (beforeEnd.empty() || CompareKeys(start, beforeEnd) < 0) first = before;
  }
  // Ranges are well formed, so the end lies above the start and this comes no sooner.
  return {first, end.empty() ? tablets.end() : tablets.lower_bound(end)};
}

bool TabletCache::Find(TabletSet& set, std::string_view key, TabletEntry* output) {
  const std::lock_guard lock(set.mutex_);
  const auto it = set.byStart_.upper_bound(key);
  if (it == set.byStart_.begin()) return false;
  TabletSet::Cached& cached = std::prev(it)->second;
  // Its start lies at or below the key, as the search found it; only the end is left to test.
  const std::string& end = cached.entry.endKey();
  // Ends are exclusive and an empty end means no upper bound. With [b,d) and [f,h) cached, key d
  // falls in the gap and misses.
  if (!end.empty() && CompareKeys(key, end) >= 0) return false;
  if (VEKT_TRACE_ON(Tabletcache, Debug)) {
    VEKT_TRACE(Tabletcache, Debug, "TabletCache HIT VALID search table %s, key %s TE[%s,%s]",
               set.name(), Printable(key), Printable(cached.entry.startKey()),
               Printable(cached.entry.endKey()));
  }
  cached.used = Now();
  *output = cached.entry;
  return true;
}

// Threads that miss on the same key at once each run their own lookup; Add then settles which copy
// stays. The lookup fills a local entry, so a failure or a bad range leaves the caller's output as
// it was.
int TabletCache::GetTabletEntry(TabletSet& set, std::string_view key, TabletEntry* output,
                                Lookup lookup) {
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
  TabletSet::Tablets replaced;
  {
    const std::lock_guard lock(set.mutex_);
    auto [first, last] = Overlapping(set, tablet.startKey(), tablet.endKey());
    // A sole overlap that equals the new tablet stays in place, and just its stamp is renewed.
    if (first != last && std::next(first) == last && TabletEquals(first->second.entry, tablet)) {
      first->second.used = Now();
      return;
    }
    while (first != last) {
      // The iterator moves on before its node leaves the map. Moving nodes into a local map copies
      // no entries and puts off their destruction until the mutex is released.
      auto node = set.byStart_.extract(first++);
      replaced.insert(std::move(node));
    }
    size_ -= replaced.size();
    if (VEKT_TRACE_ON(Tabletcache, Debug)) {
      VEKT_TRACE(Tabletcache, Debug, "TabletCache AddTablet tablename=%s, TE[%s,%s]", set.name(),
                 Printable(tablet.startKey()), Printable(tablet.endKey()));
    }
    const uint64_t now = Now();
    std::string start = tablet.startKey();
    set.byStart_.emplace(std::move(start), TabletSet::Cached{std::move(tablet), now});
    ++size_;
  }
  replaced.clear();
  UpdateLRU();
}

// Evicts at most one tablet per call. With a limit of 3, the third insertion brings the count to 3
// and one tablet goes, leaving 2. The first test takes no lock; the loop repeats it, since another
// thread may have made room meanwhile.
void TabletCache::UpdateLRU() {
  const int max = limit();
  if (static_cast<int64_t>(size_) < max) return;
  TabletSet::Tablets::node_type evicted;
  {
    const std::lock_guard sets(setsMutex_);
    // A tablet found, replaced or dropped between the search and the eviction is not the one
    // used longest ago any more: search again.
    while (static_cast<int64_t>(size_) >= max) {
      TabletSet* oldestSet = nullptr;
      // A copy of the key, not an iterator: the set's mutex is released between search and
      // removal, and the entry may be gone by then. The stamp tells whether it is still the same
      // use.
      std::string oldestStart;
      uint64_t oldest = UINT64_MAX;
      for (TabletSet* set : sets_) {
        const std::lock_guard lock(set->mutex_);
        for (const auto& [start, cached] : set->byStart_) {
          if (cached.used < oldest) {
            oldest = cached.used;
            oldestSet = set;
            oldestStart = start;
          }
        }
      }
      // The count can be at the limit with nothing found here, as a set being destroyed is
      // unregistered before its tablets are subtracted.
      if (oldestSet == nullptr) return;
      const std::lock_guard lock(oldestSet->mutex_);
      const auto it = oldestSet->byStart_.find(oldestStart);
      if (it == oldestSet->byStart_.end() || it->second.used != oldest) continue;
      VEKT_TRACE(Tabletcache, Debug,
                 "TabletCache LRU threshold crossed items = %llu limit = %llu ..removing tablet "
                 "%llu.%llu.%llu",
                 size_.load(), max, VEKT_FID(it->second.entry.fid()));
      evicted = oldestSet->byStart_.extract(it);
      --size_;
      break;
    }
  }
}

void TabletCache::Invalidate(TabletSet& set, const TabletEntry& tablet) {
  // Declared before the lock, so the entry is destroyed after the mutex is released.
  TabletSet::Tablets::node_type dropped;
  const std::lock_guard lock(set.mutex_);
  const auto it = set.byStart_.find(tablet.startKey());
  // A different tablet with the same start stays: dropping [b,d) leaves a cached [b,f) alone.
  if (it == set.byStart_.end() || !TabletEquals(it->second.entry, tablet)) return;
  dropped = set.byStart_.extract(it);
  --size_;
}

void TabletCache::Clear(TabletSet& set) {
  TabletSet::Tablets detached;
  {
    const std::lock_guard lock(set.mutex_);
    VEKT_TRACE(Tabletcache, Debug, "TabletCache clear %s has %lld map=%p", set.name(),
               set.byStart_.size(), &set);
    // The swap empties the set in one step, so tracing and destroying the entries happen outside
    // the mutex.
    detached.swap(set.byStart_);
    size_ -= detached.size();
  }
  if (VEKT_TRACE_ON(Tabletcache, Debug)) {
    for (const auto& [start, cached] : detached) {
      VEKT_TRACE(Tabletcache, Debug, "TabletCache removing name %s %llu.%llu.%llu", set.name(),
                 VEKT_FID(cached.entry.fid()));
    }
  }
}

size_t TabletCache::size(const TabletSet& set) const {
  const std::lock_guard lock(set.mutex_);
  return set.byStart_.size();
}

// Copies under the mutex, so the result is a snapshot that later changes to the set do not affect.
std::vector<TabletEntry> TabletCache::Entries(const TabletSet& set) const {
  const std::lock_guard lock(set.mutex_);
  std::vector<TabletEntry> entries;
  for (const auto& [start, cached] : set.byStart_) entries.push_back(cached.entry);
  return entries;
}

}  // namespace vekt::fs
