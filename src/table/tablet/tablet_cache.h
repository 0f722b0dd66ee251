// The tablets the process has looked up, for every table of every client: per table an ordered set
// of disjoint ranges, and one LRU list over them all with one item limit. Entries never expire;
// they leave when evicted, replaced by an overlapping tablet, invalidated, or when their table's
// state goes. Callers get copies and never hold a pointer into the cache.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/intrusive_list.h"
#include "table/tablet/row_key.h"
#include "table/tablet/tablet_entry.h"
#include "vekt/export.h"

namespace vekt::fs {

class TabletSet;

struct CachedTablet {
  TabletEntry entry;
  TabletSet* set = nullptr;
  ListLink<CachedTablet> lruLink;
};

// The cached tablets of one table, by start key. Its owner clears it from the cache before it
// destroys it. Only the cache touches it, under the cache's mutex.
class TabletSet {
 public:
  explicit TabletSet(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

 private:
  friend class TabletCache;
  const std::string name_;  // Of the table, for traces.
  std::map<std::string, std::unique_ptr<CachedTablet>, KeyLess> byStart_;
};

// Thread-safe. Its mutex is taken last, after any other lock of the table client, and never held
// while a lookup is sent or an entry is destroyed.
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
  using Lookup = std::function<int(TabletEntry* found)>;
  [[nodiscard]] int GetTabletEntry(TabletSet& set, std::string_view key, TabletEntry* output,
                                   const Lookup& lookup);

  // Copies the cached tablet that holds `key`, and makes it the most recently used.
  bool Find(TabletSet& set, std::string_view key, TabletEntry* output);
  // Replaces every cached tablet that overlaps `tablet`, unless one equal to it is cached, which
  // then counts as used. A malformed range is not kept.
  void Add(TabletSet& set, TabletEntry tablet);
  // Drops the cached tablet that equals `tablet` in range and fid, if there is one.
  void Invalidate(TabletSet& set, const TabletEntry& tablet);
  void Clear(TabletSet& set);

  size_t size() const;
  size_t size(const TabletSet& set) const;
  // In key order.
  std::vector<TabletEntry> Entries(const TabletSet& set) const;

 private:
  using Tablets = std::map<std::string, std::unique_ptr<CachedTablet>, KeyLess>;
  // The cached tablets of `set` that overlap [start, end).
  static std::pair<Tablets::iterator, Tablets::iterator> Overlapping(TabletSet& set,
                                                                     std::string_view start,
                                                                     std::string_view end);
  int limit() const;
  // Evicts the least recently used tablet if the cache has reached its limit.
  void UpdateLRU();

  const int limit_;
  mutable std::mutex mutex_;                                 // Guards every set and the list.
  IntrusiveList<CachedTablet, &CachedTablet::lruLink> lru_;  // The most recently used first.
};

}  // namespace vekt::fs
