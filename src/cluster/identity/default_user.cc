#include "cluster/identity/default_user.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "proto/security.pb.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Empty if the system will not tell.
std::vector<uint32_t> SupplementaryGroups() {
  int count = getgroups(0, nullptr);
  std::vector<uint32_t> gids(std::max(count, 0));
  if (count > 0) count = getgroups(count, gids.data());
  if (count < 0) {
    const int err = errno;
    VEKT_TRACE(Client, Err, "Failed to get group information %s(%lld)", STRERROR(err), err);
    return {};
  }
  VEKT_TRACE(Client, Debug, "InitCreds: number of groups = %lld", count);
  gids.resize(count);
  return gids;
}

}  // namespace

DefaultUser DefaultUser::InitCreds() {
  DefaultUser user;
  user.clientGids = SupplementaryGroups();
  user.clientUid = getuid();
  user.clientGid = getgid();
  user.clientEgid = getegid();
  VEKT_TRACE(Client, Debug, "InitCreds: default user ID = %llu", user.clientUid);

  std::vector<uint32_t>& gids = user.clientGids;
  for (const uint32_t gid : gids) VEKT_TRACE(Client, Debug, "Added gid %lld", gid);
  const size_t index = std::ranges::find(gids, user.clientEgid) - gids.begin();
  if (index == gids.size()) {
    VEKT_TRACE(Client, Debug, "effective gid not found - adding");
    gids.push_back(user.clientEgid);
  } else {
    VEKT_TRACE(Client, Debug, "effective gid %lld found in the group list", user.clientEgid);
    if (index > 0) VEKT_TRACE(Client, Debug, "effective gid moved to top from index %d", index);
  }
  std::swap(gids.front(), gids[index]);
  return user;
}

DefaultUser DefaultUser::WithTicket(const TicketAndKey& ticket, bool alwaysImpersonate) const {
  const CredentialsMsg& creds = ticket.usercreds();
  DefaultUser user = *this;
  user.clientUid = creds.uid();
  user.ticketUserName = creds.username();
  if (creds.gids().empty()) {
    VEKT_TRACE(Client, Err, "Failed to get groups info.");
  } else {
    user.clientGid = user.clientEgid = creds.gids(0);
    user.clientGids.assign(creds.gids().begin(), creds.gids().end());
  }
  user.canImpersonate =
      alwaysImpersonate || (ticket.has_canuserimpersonate() && ticket.canuserimpersonate());
  user.impersonatedUids.assign(ticket.impersonateduids().begin(), ticket.impersonateduids().end());
  user.impersonatedGids.assign(ticket.impersonatedgids().begin(), ticket.impersonatedgids().end());
  user.scopedImpersonation |= !user.impersonatedUids.empty() || !user.impersonatedGids.empty();
  user.isTenant |= ticket.istenant();
  return user;
}

void DefaultUserCell::Publish(DefaultUser user) {
  std::lock_guard lock(mutex_);
  auto known = std::ranges::find_if(published_, [&](const auto& old) { return *old == user; });
  if (known == published_.end()) {
    known = published_.insert(known, std::make_unique<const DefaultUser>(std::move(user)));
  }
  current_.store(known->get(), std::memory_order_release);
}

}  // namespace vekt::fs
