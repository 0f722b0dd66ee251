#include "cluster/identity/id_names.h"

#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/clock.h"
#include "base/no_destructor.h"
#include "cluster/identity/accounts.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr uint64_t kLifetimeMillis = 30'000;

// What the lookups answer for an id that they cannot resolve.
bool IsPlaceholder(uint32_t id, std::string_view name) {
  return name == std::to_string(static_cast<int>(id));
}

class IdTable {
 public:
  explicit IdTable(const char* kind) : kind_(kind) {}

  std::optional<std::string> Lookup(uint32_t id) {
    std::lock_guard lock(mutex_);
    const Entry* entry = FindLive(id);
    if (entry == nullptr) return std::nullopt;
    VEKT_TRACE(ApiCommon, Debug, "IdLookup: Found %s: %s, id: %lld", kind_, entry->name, id);
    return entry->name;
  }

  // The first real name of an id stays until it expires, unless `authoritative`.
  void Insert(uint32_t id, std::string_view name, bool authoritative) {
    std::lock_guard lock(mutex_);
    if (const Entry* old = FindLive(id)) {
      if (old->name == name) return;
      if (IsPlaceholder(id, old->name)) {
        VEKT_TRACE(ApiCommon, Debug, "IdRemove: Removed %s name: %s, %lld", kind_, name, id);
      } else if (authoritative) {
        VEKT_TRACE(ApiCommon, Err, "Conflicting entry in uid-table : %u, %s, previous name: %s", id,
                   name, old->name);
      } else {
        return;
      }
    }
    entries_[id] = {std::string(name), MonotonicMillis()};
    VEKT_TRACE(ApiCommon, Debug, "IdInsert: Inserted %s, %lld", name, id);
  }

  void Clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  struct Entry {
    std::string name;
    uint64_t insertedAt = 0;
  };

  const Entry* FindLive(uint32_t id) {
    const auto it = entries_.find(id);
    if (it == entries_.end()) return nullptr;
    const Entry& entry = it->second;
    if (!entry.name.empty() && MonotonicMillis() - entry.insertedAt < kLifetimeMillis)
      return &entry;
    entries_.erase(it);
    return nullptr;
  }

  const char* const kind_;
  std::mutex mutex_;
  std::unordered_map<uint32_t, Entry> entries_;  // Guarded by mutex_.
};

IdTable& Users() {
  static NoDestructor<IdTable> table("user");
  return *table;
}

IdTable& Groups() {
  static NoDestructor<IdTable> table("group");
  return *table;
}

}  // namespace

std::string apiCommonGetUserName(uint32_t uid) {
  if (std::optional<std::string> cached = Users().Lookup(uid)) return *std::move(cached);
  std::string name = GetUserName(uid);
  Users().Insert(uid, name, /*authoritative=*/false);
  VEKT_TRACE(ApiCommon, Debug, "GetUserName: Inserting to uid-table %s, %lld", name, uid);
  return name;
}

std::string apiCommonGetGroupName(uint32_t gid) {
  if (std::optional<std::string> cached = Groups().Lookup(gid)) return *std::move(cached);
  std::string name = GetGroupName(gid);
  Groups().Insert(gid, name, /*authoritative=*/false);
  VEKT_TRACE(ApiCommon, Debug, "GetGroupName: Inserting to gid-table %s, %lld", name, gid);
  return name;
}

void apiCommonSetIdName(uint32_t uid, std::string_view name) {
  if (name.empty()) return;
  Users().Insert(uid, name, /*authoritative=*/true);
  VEKT_TRACE(ApiCommon, Debug, "Success: Inserting to uid-table %u, %s, %s", uid, name, "TRUE");
}

void apiCommonClearIdTables() {
  Users().Clear();
  Groups().Clear();
}

}  // namespace vekt::fs
