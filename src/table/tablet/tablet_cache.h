// The tablets the process has looked up, for every table of every client: per table an ordered set
// of disjoint ranges, and one item limit over them all, beyond which the least recently used
// tablet of any table goes. Entries never expire; they leave when evicted, replaced by an
// overlapping tablet, invalidated, or when their table's state goes. Callers get copies and never
// hold a pointer into the cache.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "table/tablet/row_key.h"
#include "table/tablet/tablet_entry.h"
#include "vekt/export.h"

namespace vekt::fs {

class TabletCache;

// The cached tablets of one table, by start key. Only its cache touches them. Destroying it drops
// them; no call on it may be running then.
class VEKT_EXPORT TabletSet {
 public:
  TabletSet(TabletCache& cache, std::string name);
  TabletSet(const TabletSet&) = delete;
  TabletSet& operator=(const TabletSet&) = delete;
  ~TabletSet();

  const std::string& name() const { return name_; }

 private:
  friend class TabletCache;
  struct Cached {
    TabletEntry entry;
    uint64_t used = 0;  // When it was last added or found (TabletCache::Now).
  };
  using Tablets = std::map<std::string, Cached, KeyLess>;

  TabletCache& cache_;
  const std::string name_;  // Of the table, for traces.
  mutable std::mutex mutex_;
  Tablets byStart_;  // Guarded by mutex_.
};

// Thread-safe. A table's set has a mutex of its own, taken last, after any other lock of the table
// client; eviction takes the cache's own mutex before the sets'. None is held while a lookup is
// sent or an entry is destroyed.
class VEKT_EXPORT TabletCache {
 public:
  // The process's, whose limit is the tabletLruLimit setting.
  static TabletCache& Process();

  // At most `limit` - 1 entries stay cached; 0 reads the setting at every insertion.
  explicit TabletCache(int limit = 0) : limit_(limit) {}
  TabletCache(const TabletCache&) = delete;
  TabletCache& operator=(const TabletCache&) = delete;

  // Fills the caller's own `output` from the tablet that holds `key`; a miss asks `lookup`, with
  // no lock held, and keeps what it found. A found range that does not hold the key is EIO and not
  // kept. On error `output` is untouched.
  // The caller's callable `int(TabletEntry* found)`, called in place: neither copied nor kept, so
  // it must outlive the call, as a lambda written in the call's arguments does.
  class Lookup {
   public:
    template <typename Callable>
    requires(!std::is_same_v<std::remove_cvref_t<Callable>, Lookup> &&
             std::is_invocable_r_v<int, const Callable&, TabletEntry*>)
        Lookup(const Callable& callable)  // NOLINT(google-explicit-constructor): a lambda converts
        : callable_(&callable), call_([](const void* callable, TabletEntry* found) -> int {
            return (*static_cast<const Callable*>(callable))(found);
          }) {}

    int operator()(TabletEntry* found) const { return call_(callable_, found); }

   private:
    const void* callable_;
    int (*call_)(const void* callable, TabletEntry* found);
  };
  [[nodiscard]] int GetTabletEntry(TabletSet& set, std::string_view key, TabletEntry* output,
                                   Lookup lookup);

  // Copies the cached tablet that holds `key`, and counts it as used.
  bool Find(TabletSet& set, std::string_view key, TabletEntry* output);
  // Replaces every cached tablet that overlaps `tablet`, unless one equal to it is cached, which
  // then counts as used. A malformed range is not kept.
  void Add(TabletSet& set, TabletEntry tablet);
  // Drops the cached tablet that equals `tablet` in range and fid, if there is one.
  void Invalidate(TabletSet& set, const TabletEntry& tablet);
  void Clear(TabletSet& set);

  size_t size() const { return size_; }
  size_t size(const TabletSet& set) const;
  // In key order.
  std::vector<TabletEntry> Entries(const TabletSet& set) const;

 private:
  friend class TabletSet;

  // The cached tablets of `set` that overlap [start, end).
  static std::pair<TabletSet::Tablets::iterator, TabletSet::Tablets::iterator> Overlapping(
      TabletSet& set, std::string_view start, std::string_view end);
  int limit() const;
  // The stamp of a use: later than every earlier one of this thread.
  static uint64_t Now();
  // Once the cache has reached its limit, evicts the tablet added or found longest ago.
  void UpdateLRU();

  const int limit_;
  std::atomic<size_t> size_ = 0;  // Changed under the mutex of the set concerned.
  std::mutex setsMutex_;          // Guards sets_, and serialises evictions.
  std::set<TabletSet*> sets_;
};

}  // namespace vekt::fs
