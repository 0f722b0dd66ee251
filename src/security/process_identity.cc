/*
 * Captures the process's user and groups once and later writes them into credentials messages.
 */
#include "security/process_identity.h"

#include <unistd.h>

#include <algorithm>

#include "proto/security.pb.h"
#include "security/user_database.h"

namespace vekt::fs {
namespace {

std::vector<gid_t> SupplementaryGroups() {
  // The extra element keeps the size above 0, for which `getgroups` would only count. Three groups
  // give room for four, then shrink to three; a failed second call leaves none.
  std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)) + 1);
  const int count = getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(static_cast<size_t>(std::max(count, 0)));
  return groups;
}

}  // namespace

ProcessIdentity::ProcessIdentity()
    : uid_(getuid()),
      euid_(geteuid()),
      egid_(getegid()),
      gids_(SupplementaryGroups()),
      username_(UserDatabase::GetUsername(uid_)) {}

void ProcessIdentity::GetProcessCredentials(CredentialsMsg* creds) const {
  const gid_t adminGid = adminGid_;
  creds->Clear();
  creds->set_uid(uid_);
  creds->add_gids(adminGid);
  creds->add_gids(egid_);
  for (gid_t gid : gids_) {
    // With administrators 0 and effective group 100, the list 100, 27, 0 adds only 27.
    if (gid != adminGid && gid != egid_) creds->add_gids(gid);
  }
  if (username_) creds->set_username(*username_);
}

}  // namespace vekt::fs
