// User and group names and ids, as this machine's databases know them and, failing that, as the
// process's fall-back directory does. Any thread; everything here may block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cluster/identity/user_info.h"
#include "vekt/export.h"

namespace vekt::fs {

struct Account {
  std::string name;
  uint32_t id = 0;
  uint32_t primaryGid = kNoGid;           // Of a user.
  std::vector<std::string> members = {};  // Of a group.
  std::vector<uint32_t> gids = {};        // Of a user that the fall-back knows: all its groups.
};

// The passwd and group databases alone. Each returns 0, ENOENT or the C library's error.
[[nodiscard]] int LookUpLocalUser(const char* name, Account* user);
[[nodiscard]] int LookUpLocalUser(uint32_t uid, Account* user);
[[nodiscard]] int LookUpLocalGroup(const char* name, Account* group);
[[nodiscard]] int LookUpLocalGroup(uint32_t gid, Account* group);

// The local user of that name, or without one of that uid, with its name and its groups, the
// primary one first.
[[nodiscard]] int GetGidsForUser(const char* name, uint32_t uid, UserInfo* user);
// The same for a user that has been looked up already; one with `gids` keeps them.
[[nodiscard]] int CompleteLocalUser(Account account, UserInfo* user);

// The uid's name in the passwd database, else the uid in decimal. Never asks the fall-back.
std::string LocalUserName(uint32_t uid);

// Knows accounts that this machine does not. Each lookup is by `name`, or by `id` if that is null.
class AccountFallBack {
 public:
  virtual std::optional<Account> FindUser(const char* name, uint32_t id) = 0;
  virtual std::optional<Account> FindGroup(const char* name, uint32_t id) = 0;

 protected:
  ~AccountFallBack() = default;
};

// `fallBack` must live as long as the process; null removes it.
void SetAccountFallBack(AccountFallBack* fallBack);

// Locally, then through the fall-back.
std::optional<Account> FindUser(const char* name, uint32_t uid = 0);
std::optional<Account> FindGroup(const char* name, uint32_t gid = 0);

// As FindUser and FindGroup. An unknown id is named in decimal; an unknown name gives EINVAL.
std::string GetUserName(uint32_t uid);
std::string GetGroupName(uint32_t gid);
[[nodiscard]] int GetUid(const char* name, uint32_t* uid);
[[nodiscard]] int GetGid(const char* name, uint32_t* gid);

// For embedding daemons. containsGid returns the index of the first match, or -1.
VEKT_EXPORT int containsGid(uint32_t gid, const uint32_t* gids, int count);
VEKT_EXPORT bool containsGidSorted(uint32_t gid, const uint32_t* gids, int count);
VEKT_EXPORT bool containsUid(uint32_t uid, const uint32_t* uids, int count);
VEKT_EXPORT void enablePrivilegedProcessAccess(bool enable);

}  // namespace vekt::fs
