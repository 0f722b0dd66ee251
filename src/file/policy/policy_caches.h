// What one client has learnt from the policy server. The server never reassigns a name or an id, so
// nothing expires. All of it is thread-safe and never waits for I/O; lookups return copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "trace/trace.h"
#include "vekt/export.h"

namespace vekt::fs {

// A longer list of policy ids is never cached.
inline constexpr size_t kMaxCachedPolicyIds = 16;

// Lets a table with string keys be searched by a view.
struct PolicyKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  size_t operator()(uint32_t key) const { return key; }
};

template <typename Key, typename Value>
class PolicyTable {
 public:
  size_t size() const {
    std::shared_lock lock(mutex_);
    return entries_.size();
  }

  // The entries at one instant, in no order.
  std::vector<std::pair<Key, Value>> Snapshot() const {
    std::shared_lock lock(mutex_);
    return {entries_.begin(), entries_.end()};
  }

 protected:
  PolicyTable(const char* name, int numElements) : entries_(numElements) {
    VEKT_TRACE(Policycache, Info, "Init %s with %d elements, %d buckets", name, numElements,
               entries_.bucket_count());
  }

  void Store(Key key, Value value) {
    std::unique_lock lock(mutex_);
    entries_.insert_or_assign(std::move(key), std::move(value));
  }

  // A miss gives the empty value.
  Value Find(const auto& key) const {
    std::shared_lock lock(mutex_);
    const auto entry = entries_.find(key);
    return entry != entries_.end() ? entry->second : Value();
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<Key, Value, PolicyKeyHash, std::equal_to<>> entries_;  // Guarded by mutex_.
};

class VEKT_EXPORT PolicyNameToIdCache : public PolicyTable<std::string, uint32_t> {
 public:
  PolicyNameToIdCache() : PolicyTable("PolicyNameToIdCache", 4096) {}
  void Insert(std::string_view name, uint32_t id);
  uint32_t Lookup(std::string_view name) const;
};

class VEKT_EXPORT PolicyIdToNameCache : public PolicyTable<uint32_t, std::string> {
 public:
  PolicyIdToNameCache() : PolicyTable("PolicyIdToNameCache", 4096) {}
  void Insert(uint32_t id, std::string_view name);
  std::string Lookup(uint32_t id) const;
};

class VEKT_EXPORT CompositeIdToPolicyIdCache : public PolicyTable<uint32_t, std::vector<uint32_t>> {
 public:
  CompositeIdToPolicyIdCache() : PolicyTable("CompositeIdToPolicyIdCache", 65536) {}
  void Insert(uint32_t id, std::span<const uint32_t> ids);
  std::vector<uint32_t> Lookup(uint32_t id) const;
};

// The key is the bytes of the list, so the same ids in another order are another key.
class VEKT_EXPORT PolicyIdToCompositeIdCache : public PolicyTable<std::string, uint32_t> {
 public:
  PolicyIdToCompositeIdCache() : PolicyTable("PolicyIdToCompositeIdCache", 65536) {}
  void Insert(std::span<const uint32_t> ids, uint32_t id);
  uint32_t Lookup(std::span<const uint32_t> ids) const;
};

struct PolicyCaches {
  PolicyNameToIdCache nameToId;
  PolicyIdToNameCache idToName;
  CompositeIdToPolicyIdCache compositeToIds;
  PolicyIdToCompositeIdCache idsToComposite;

  // Both store the two directions.
  void LearnPolicy(std::string_view name, uint32_t id) {
    nameToId.Insert(name, id);
    idToName.Insert(id, name);
  }
  void LearnComposite(uint32_t compositeId, std::span<const uint32_t> ids) {
    compositeToIds.Insert(compositeId, ids);
    idsToComposite.Insert(ids, compositeId);
  }
};

}  // namespace vekt::fs
