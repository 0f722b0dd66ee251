/*
 * Looks up, replaces and prints texts by column family id in a table that the map only borrows.
 * Each public operation here holds a guard for its whole body, and the guard locks only when the
 * map is shared. ToStringInternal takes none, so ToString can call it under its own guard.
 */
#include "table/document/cf_id_path_map.h"

namespace vekt::fs {

const std::string* CfIdPathMap::Lookup(int32_t key) const {
  const ReadGuard guard(*this);
  const auto found = cfIdToPath_->find(key);
  return found == cfIdToPath_->end() ? nullptr : &found->second;
}

bool CfIdPathMap::LookupCopy(int32_t key, std::string* out) const {
  const ReadGuard guard(*this);
  const auto found = cfIdToPath_->find(key);
  if (found == cfIdToPath_->end()) return false;
  *out = found->second;
  return true;
}

std::optional<std::string> CfIdPathMap::InsertOrReplace(int32_t key, std::string value,
                                                        bool* inserted) {
  *inserted = false;
  const WriteGuard guard(*this);
  // With the key already present, try_emplace leaves `value` unmoved, so it can still be compared
  // and stored below.
  const auto [at, added] = cfIdToPath_->try_emplace(key, std::move(value));
  if (added) {
    *inserted = true;
    return std::nullopt;
  }
  if (at->second == value) return std::nullopt;
  // Moved out before the overwrite so the caller gets it: with 7 mapped to "a", storing "b"
  // returns "a".
  std::string old = std::move(at->second);
  at->second = std::move(value);
  *inserted = true;
  return old;
}

void CfIdPathMap::Clear() {
  const WriteGuard guard(*this);
  cfIdToPath_->clear();
}

uint32_t CfIdPathMap::numBuckets() const {
  const ReadGuard guard(*this);
  return static_cast<uint32_t>(cfIdToPath_->bucket_count());
}

uint32_t CfIdPathMap::size() const {
  const ReadGuard guard(*this);
  return static_cast<uint32_t>(cfIdToPath_->size());
}

std::string CfIdPathMap::ToString() const {
  const ReadGuard guard(*this);
  return ToStringInternal();
}

std::string CfIdPathMap::ToStringInternal() const {
  std::string text = "isShare(" + std::to_string(shared_ ? 1 : 0) + "), size(" +
                     std::to_string(cfIdToPath_->size()) + ")\n";
  for (size_t bucket = 0; bucket < cfIdToPath_->bucket_count(); ++bucket) {
    for (auto it = cfIdToPath_->cbegin(bucket); it != cfIdToPath_->cend(bucket); ++it) {
      // Searches the table directly, since Lookup would lock again on a thread that already holds
      // the lock. Id 7 with path "a.b" prints "lookup(3:a.b)".
      const std::string& found = cfIdToPath_->at(it->first);
      text += "cfid(" + std::to_string(it->first) + "), cfPath(" + it->second + "), lookup(" +
              std::to_string(found.size()) + ":" + found + ")\n";
    }
  }
  return text;
}

}  // namespace vekt::fs
