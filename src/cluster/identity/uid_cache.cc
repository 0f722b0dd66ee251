#include "cluster/identity/uid_cache.h"

#include <cerrno>

#include "base/coarse_clock.h"
#include "cluster/settings/settings.h"
#include "trace/trace.h"

namespace vekt::fs {

bool UidCache::cacheDisabled() { return g_settings.uidCacheTimeoutMillis == 0; }

bool UidCache::Lookup(uint32_t uid, Record* user) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(uid);
  if (it == entries_.end()) return false;
  if (CoarseMonotonicMillis() - it->second.lastModified >= g_settings.uidCacheTimeoutMillis) {
    return false;
  }
  *user = it->second.user;
  if (*user == nullptr) VEKT_TRACE(Uidcache, Debug, "uid %lu is not present on ZIVU node", uid);
  return true;
}

UidCache::Record UidCache::Fetch(uint32_t uid) {
  std::unique_lock lock(mutex_);
  const uint64_t resetsBefore = resets_;
  lock.unlock();

  auto user = std::make_shared<UserInfo>();
  const int err = store_(uid, user.get());
  if (err != 0) user = nullptr;
  if (cacheDisabled() || (err != 0 && err != EINVAL)) return user;
  if (user != nullptr && !user->impersonationMsg) user->impersonationMsg.emplace();

  lock.lock();
  // What was fetched under a ticket that has since been replaced is not kept.
  if (resets_ != resetsBefore) return user;
  entries_[uid] = {user, CoarseMonotonicMillis()};
  if (user == nullptr) VEKT_TRACE(Uidcache, Err, "Added Negative Uid Cache Entry %lu", uid);
  return user;
}

void UidCache::getGroups(UserInfo* user) {
  Record known;
  if (!Lookup(user->uid, &known)) known = Fetch(user->uid);
  if (known == nullptr) {
    user->gids.clear();
    return;
  }
  user->gids = known->gids;
  if (!user->name) user->name = known->name;
  if (!user->impersonationMsg) user->impersonationMsg = known->impersonationMsg;
}

std::string UidCache::getEncryptedImpersonationMsg(uint32_t uid) {
  if (cacheDisabled()) return {};
  Record known;
  const bool cached = Lookup(uid, &known);
  // The user may have been granted a message since.
  if (!cached || (known != nullptr && known->impersonationMsg->empty())) known = Fetch(uid);
  return known != nullptr ? known->impersonationMsg.value_or("") : "";
}

void UidCache::resetCache() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  ++resets_;
}

}  // namespace vekt::fs
