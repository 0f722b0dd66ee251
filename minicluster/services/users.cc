/*
 * Looks a user name up in the system's password and group databases and returns its uid and group
 * ids, or nullopt when no entry is found.
 */
#include "minicluster/services/users.h"

#include <grp.h>
#include <pwd.h>

#include <vector>

namespace vekt::fs::minicluster {

std::optional<CredentialsMsg> FindUser(const std::string& name) {
  std::vector<char> strings(1 << 16);
  passwd entry;
  passwd* found = nullptr;
  getpwnam_r(name.c_str(), &entry, strings.data(), strings.size(), &found);
  if (!found) return std::nullopt;

  std::vector<gid_t> groups;
  int count = 16;
  // A negative result means the groups did not fit; count then holds the number needed, and the
  // next round makes room.
  do {
    groups.resize(count);
  } while (getgrouplist(name.c_str(), entry.pw_gid, groups.data(), &count) < 0);

  CredentialsMsg user;
  user.set_username(name);
  user.set_uid(entry.pw_uid);
  user.mutable_gids()->Assign(groups.begin(), groups.begin() + count);
  return user;
}

}  // namespace vekt::fs::minicluster
