/*
 * Keeps policy names, policy ids and composite ids in four in-memory tables, one for each
 * direction of lookup. Each Insert and Lookup wraps the base table's Store or Find, which do the
 * locking, and traces outside that lock. A miss comes back as an empty value, not as an error.
 */
#include "file/policy/policy_caches.h"

namespace vekt::fs {
namespace {

// The view borrows the memory of `ids`, at four bytes an id: {1, 2} gives an 8-byte key. Insert
// must therefore copy it into a string, while Lookup can search with the view itself.
std::string_view KeyOf(std::span<const uint32_t> ids) {
  return {reinterpret_cast<const char*>(ids.data()), ids.size_bytes()};
}

void TraceIds(const char* label, std::span<const uint32_t> ids) {
  // Tested once here so that the loop is skipped when debug tracing is off.
  if (!VEKT_TRACE_ON(Policycache, Debug)) return;
  for (size_t i = 0; i < ids.size(); ++i) {
    VEKT_TRACE(Policycache, Debug, "%s[%d] = %d", label, i, ids[i]);
  }
}

}  // namespace

void PolicyNameToIdCache::Insert(std::string_view name, uint32_t id) {
  Store(std::string(name), id);
  VEKT_TRACE(Policycache, Debug, "PolicyNameToIdCache Insert %s : %d", name, id);
}

// Gives 0 for an unknown name.
uint32_t PolicyNameToIdCache::Lookup(std::string_view name) const {
  const uint32_t id = Find(name);
  VEKT_TRACE(Policycache, Debug, "PolicyNameToIdCache Lookup %s : %d", name, id);
  return id;
}

void PolicyIdToNameCache::Insert(uint32_t id, std::string_view name) {
  Store(id, std::string(name));
  VEKT_TRACE(Policycache, Debug, "PolicyIdToNameCache Insert %d : %s", id, name);
}

std::string PolicyIdToNameCache::Lookup(uint32_t id) const {
  std::string name = Find(id);
  VEKT_TRACE(Policycache, Debug, "PolicyIdToNameCache Lookup %d : %s", id, name);
  return name;
}

void CompositeIdToPolicyIdCache::Insert(uint32_t id, std::span<const uint32_t> ids) {
  if (ids.size() > kMaxCachedPolicyIds) return;
  Store(id, {ids.begin(), ids.end()});
  VEKT_TRACE(Policycache, Debug, "CompositeIdToPolicyIdCache Insert key: %d", id);
  TraceIds("CompositeIdToPolicyIdCache Insert val", ids);
}

// An empty result can mean a miss or a stored empty list.
std::vector<uint32_t> CompositeIdToPolicyIdCache::Lookup(uint32_t id) const {
  std::vector<uint32_t> ids = Find(id);
  VEKT_TRACE(Policycache, Debug, "CompositeIdToPolicyIdCache Lookup key: %d", id);
  TraceIds("CompositeIdToPolicyIdCache Lookup val", ids);
  return ids;
}

void PolicyIdToCompositeIdCache::Insert(std::span<const uint32_t> ids, uint32_t id) {
  if (ids.size() > kMaxCachedPolicyIds) return;
  Store(std::string(KeyOf(ids)), id);
  TraceIds("PolicyIdToCompositeIdCache Insert key", ids);
  VEKT_TRACE(Policycache, Debug, "PolicyIdToCompositeIdCache Insert val: %d", id);
}

uint32_t PolicyIdToCompositeIdCache::Lookup(std::span<const uint32_t> ids) const {
  // Insert refuses such lists too, so 17 ids give 0 without a search, just as a miss does, while
  // 16 are still looked up.
  if (ids.size() > kMaxCachedPolicyIds) return 0;
  const uint32_t id = Find(KeyOf(ids));
  TraceIds("PolicyIdToCompositeIdCache Lookup key", ids);
  VEKT_TRACE(Policycache, Debug, "PolicyIdToCompositeIdCache Lookup val: %d", id);
  return id;
}

}  // namespace vekt::fs
