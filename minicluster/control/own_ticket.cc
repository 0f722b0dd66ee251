#include "minicluster/control/own_ticket.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <vector>

namespace vekt::fs::minicluster {

Ticket OwnTicket() {
  constexpr time_t kLifetime = 14 * 24 * 3600;
  Ticket ticket;
  ticket.set_canuserimpersonate(true);
  ticket.set_expirytime(time(nullptr) + kLifetime);

  std::vector<char> strings(1 << 16);
  passwd entry;
  passwd* found = nullptr;
  getpwuid_r(geteuid(), &entry, strings.data(), strings.size(), &found);
  CredentialsMsg& user = *ticket.mutable_usercreds();
  user.set_uid(geteuid());
  user.set_username(found ? entry.pw_name : std::to_string(geteuid()));

  std::vector<gid_t> groups(std::max(getgroups(0, nullptr), 0));
  groups.resize(std::max(getgroups(static_cast<int>(groups.size()), groups.data()), 0));
  user.add_gids(getegid());
  for (const gid_t group : groups) {
    if (group != getegid()) user.add_gids(group);
  }
  return ticket;
}

}  // namespace vekt::fs::minicluster
