#include "cluster/identity/accounts.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include "cluster/settings/settings.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr size_t kFirstBufferSize = 4096;
constexpr size_t kLastBufferSize = 8 << 20;

std::atomic<AccountFallBack*> g_fallBack = nullptr;

Account ToAccount(const passwd& entry) { return {entry.pw_name, entry.pw_uid, entry.pw_gid}; }

Account ToAccount(const group& entry) {
  Account account{entry.gr_name, entry.gr_gid};
  for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) {
    account.members.emplace_back(*member);
  }
  return account;
}

// Runs one of the reentrant lookups with a buffer that grows until the entry fits.
template <typename Key, typename Entry>
int LookUp(int (*find)(Key, Entry*, char*, size_t, Entry**), Key key, Account* account) {
  for (size_t size = kFirstBufferSize;; size *= 2) {
    std::vector<char> buffer(size);
    Entry entry;
    Entry* found = nullptr;
    errno = 0;
    int err = find(key, &entry, buffer.data(), size, &found);
    // Some name-service modules answer -1 and leave the reason in errno.
    if (err < 0) err = errno != 0 ? errno : EIO;
    if (err == ERANGE && size < kLastBufferSize) continue;
    if (err != 0) return err;
    if (found == nullptr) return ENOENT;
    *account = ToAccount(entry);
    return 0;
  }
}

// Empty on failure.
std::vector<uint32_t> GroupsOf(const Account& user) {
  std::vector<uint32_t> gids(32);
  for (;;) {
    int count = static_cast<int>(gids.size());
    const bool fits = getgrouplist(user.name.c_str(), user.primaryGid, gids.data(), &count) >= 0;
    if (!fits && count <= static_cast<int>(gids.size())) return {};
    gids.resize(std::max(count, 0));
    if (fits) break;
  }
  if (const auto primary = std::ranges::find(gids, user.primaryGid); primary != gids.end()) {
    std::iter_swap(gids.begin(), primary);
  }
  return gids;
}

std::string DecimalId(uint32_t id) { return std::to_string(static_cast<int>(id)); }

}  // namespace

int LookUpLocalUser(const char* name, Account* user) { return LookUp(getpwnam_r, name, user); }
int LookUpLocalUser(uint32_t uid, Account* user) { return LookUp(getpwuid_r, uid, user); }
int LookUpLocalGroup(const char* name, Account* group) { return LookUp(getgrnam_r, name, group); }
int LookUpLocalGroup(uint32_t gid, Account* group) { return LookUp(getgrgid_r, gid, group); }

int GetGidsForUser(const char* name, uint32_t uid, UserInfo* user) {
  Account account;
  if (name != nullptr) {
    VEKT_TRACE(Client, Debug, "GetGidsForUser: entered with user name %s", name);
    if (const int err = LookUpLocalUser(name, &account)) {
      VEKT_TRACE(Client, Err, "GetUid failed, could not get userinfo for user %s, error %lld", name,
                 err);
      return err;
    }
  } else {
    VEKT_TRACE(Client, Debug, "GetGidsForUser: entered with user id %d", uid);
    if (const int err = LookUpLocalUser(uid, &account)) {
      VEKT_TRACE(Client, Err, "GetUid failed, could not get userinfo for uid %d, error %lld", uid,
                 err);
      return err;
    }
  }
  VEKT_TRACE(Client, Debug, "GetGidsForUser: Setting user %s ID as %lld in credentials",
             account.name, account.id);
  return CompleteLocalUser(std::move(account), user);
}

int CompleteLocalUser(Account account, UserInfo* user) {
  std::vector<uint32_t> gids = account.gids.empty() ? GroupsOf(account) : std::move(account.gids);
  if (gids.empty()) {
    const int err = errno;
    VEKT_TRACE(Client, Err, "Failed to get group information for user %s, Error: %s", account.name,
               STRERROR(err));
    return EIO;
  }
  VEKT_TRACE(Client, Debug, "GetGidsForUser: Got gids for user %s, uid: %d, nGroups: %d",
             account.name, account.id, gids.size());
  *user = {.uid = account.id, .gids = std::move(gids), .name = std::move(account.name)};
  return 0;
}

std::string LocalUserName(uint32_t uid) {
  Account user;
  return LookUpLocalUser(uid, &user) == 0 ? user.name : DecimalId(uid);
}

void SetAccountFallBack(AccountFallBack* fallBack) { g_fallBack = fallBack; }

std::optional<Account> FindUser(const char* name, uint32_t uid) {
  Account user;
  if ((name ? LookUpLocalUser(name, &user) : LookUpLocalUser(uid, &user)) == 0) return user;
  AccountFallBack* fallBack = g_fallBack;
  return fallBack != nullptr ? fallBack->FindUser(name, uid) : std::nullopt;
}

std::optional<Account> FindGroup(const char* name, uint32_t gid) {
  Account group;
  if ((name ? LookUpLocalGroup(name, &group) : LookUpLocalGroup(gid, &group)) == 0) return group;
  AccountFallBack* fallBack = g_fallBack;
  return fallBack != nullptr ? fallBack->FindGroup(name, gid) : std::nullopt;
}

std::string GetUserName(uint32_t uid) {
  const std::optional<Account> user = FindUser(nullptr, uid);
  return user ? user->name : DecimalId(uid);
}

std::string GetGroupName(uint32_t gid) {
  const std::optional<Account> group = FindGroup(nullptr, gid);
  return group ? group->name : DecimalId(gid);
}

int GetUid(const char* name, uint32_t* uid) {
  if (const std::optional<Account> user = name ? FindUser(name) : std::nullopt) {
    *uid = user->id;
    return 0;
  }
  VEKT_TRACE(Client, Err, "GetUid failed, could not get userinfo for user %s, error: %s(%lld)",
             name, STRERROR(EINVAL), EINVAL);
  return EINVAL;
}

int GetGid(const char* name, uint32_t* gid) {
  if (const std::optional<Account> group = name ? FindGroup(name) : std::nullopt) {
    *gid = group->id;
    return 0;
  }
  VEKT_TRACE(Client, Err, "GetGid failed, could not get groupinfo for group %s, error: %s(%lld)",
             name, STRERROR(EINVAL), EINVAL);
  return EINVAL;
}

int containsGid(uint32_t gid, const uint32_t* gids, int count) {
  for (int i = 0; i < count; ++i) {
    if (gids[i] == gid) return i;
  }
  return -1;
}

bool containsGidSorted(uint32_t gid, const uint32_t* gids, int count) {
  return count > 0 && std::binary_search(gids, gids + count, gid);
}

bool containsUid(uint32_t uid, const uint32_t* uids, int count) {
  return containsGid(uid, uids, count) >= 0;
}

void enablePrivilegedProcessAccess(bool enable) { g_settings.isPrivilegedProcess = enable; }

}  // namespace vekt::fs
