// Remembers what the id store, ZIVU or this machine's databases, says about each uid.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "cluster/identity/user_info.h"

namespace vekt::fs {

// Thread-safe. Fetches run outside the lock, so two threads may fetch the same uid at once. Entries
// live for g_settings.uidCacheTimeoutMillis; 0 turns the cache off.
class UidCache {
 public:
  // Fills in a user's groups, name and message. Only EINVAL is remembered as "no such user".
  using IdStore = std::function<int(uint32_t uid, UserInfo* user)>;

  explicit UidCache(IdStore store) : store_(std::move(store)) {}

  // Replaces the groups of `user` by those of its uid (none if that is unknown), and gives it the
  // name and the message if it lacks them.
  void getGroups(UserInfo* user);

  // Empty if the user has none, or if the cache is off.
  std::string getEncryptedImpersonationMsg(uint32_t uid);

  void resetCache();

  static bool cacheDisabled();

 private:
  using Record = std::shared_ptr<const UserInfo>;  // Null: the store does not know the uid.

  struct Entry {
    Record user;
    uint64_t lastModified = 0;  // CoarseMonotonicMillis.
  };

  bool Lookup(uint32_t uid, Record* user);
  Record Fetch(uint32_t uid);

  const IdStore store_;
  std::mutex mutex_;
  std::unordered_map<uint32_t, Entry> entries_;  // Guarded by mutex_.
  uint64_t resets_ = 0;                          // Guarded by mutex_.
};

}  // namespace vekt::fs
