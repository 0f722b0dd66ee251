#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "base/coarse_clock.h"
#include "base/intrusive_list.h"

namespace vekt::fs {

// A map of bounded size whose entries expire when they have not been used for some whole seconds,
// and, if given a longest age, that many seconds after they were put, however much they are used.
// Expired entries go when they are looked for, or pushed out. Ages are counted on the monotonic
// clock, so that setting the system's clock neither keeps an entry nor drops one. Not thread-safe.
template <typename Key, typename Value, typename Hash = std::hash<Key>>
class ExpiringLru {
 public:
  // A `longestAgeSeconds` of 0 sets no bound on age.
  ExpiringLru(size_t limit, uint64_t lifetimeSeconds, uint64_t longestAgeSeconds = 0)
      : limit_(limit), lifetime_(lifetimeSeconds), longestAge_(longestAgeSeconds) {}

  // Counts as a use. Null if there is no live entry.
  template <typename K>
  Value* Find(const K& key) {
    const auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    Entry& entry = it->second;
    const uint64_t now = CoarseMonotonicSeconds();
    if (now >= entry.lastTouched + lifetime_ ||
        (longestAge_ != 0 && now >= entry.put + longestAge_)) {
      Erase(it);
      return nullptr;
    }
    entry.lastTouched = now;
    if (lru_.front() != &entry) lru_.MoveToFront(&entry);
    return &entry.value;
  }

  // Adds or replaces an entry, whose age starts again. `evicting(key, value, size)` sees the one
  // that has to go for it.
  template <typename Evicting>
  void Put(Key key, Value value, Evicting evicting) {
    auto& [storedKey, entry] = *map_.try_emplace(std::move(key)).first;
    entry.key = &storedKey;
    entry.value = std::move(value);
    entry.lastTouched = entry.put = CoarseMonotonicSeconds();
    lru_.MoveToFront(&entry);
    if (map_.size() <= limit_) return;
    const Entry& oldest = *lru_.back();
    evicting(*oldest.key, oldest.value, map_.size());
    Erase(map_.find(*oldest.key));
  }

  // Returns whether the entry was live.
  template <typename K>
  bool Remove(const K& key) {
    if (Find(key) == nullptr) return false;
    Erase(map_.find(key));
    return true;
  }

  // Removes every entry, live or not, for which `doomed(key, value)` holds.
  template <typename Predicate>
  void RemoveIf(Predicate doomed) {
    for (Entry& entry : lru_) {
      if (doomed(*entry.key, entry.value)) Erase(map_.find(*entry.key));
    }
  }

 private:
  struct Entry {
    const Key* key = nullptr;
    Value value;
    uint64_t lastTouched = 0;
    uint64_t put = 0;
    ListLink<Entry> link;
  };
  using Map = std::unordered_map<Key, Entry, Hash, std::equal_to<>>;

  void Erase(typename Map::iterator it) {
    lru_.Remove(&it->second);
    map_.erase(it);
  }

  const size_t limit_;
  const uint64_t lifetime_;
  const uint64_t longestAge_;
  Map map_;
  IntrusiveList<Entry, &Entry::link> lru_;  // The most recently used first.
};

}  // namespace vekt::fs
