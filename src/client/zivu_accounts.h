// Users and groups that this machine does not know, as the default cluster's ZIVU knows them.
// Thread-safe; each lookup blocks on one request, which retries while the cluster is unreachable
// on a hard mount.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vekt::fs {

class AccountFallBack;

// What ZIVU says of a user; any of the three may be missing.
struct ZivuUser {
  std::optional<uint32_t> uid;
  std::vector<uint32_t> gids;  // The primary group first.
  std::optional<std::string> name;
};

struct ZivuGroup {
  std::optional<uint32_t> gid;
  std::string name;
};

// By `name`, or by the id when `name` is null. Null when the default cluster has no client, the
// request fails, or ZIVU knows no such user (it answers ENOENT or EINVAL without credentials).
std::optional<ZivuUser> ResolveUserAtZivu(const char* name, uint32_t uid);
std::optional<ZivuGroup> ResolveGroupAtZivu(const char* name, uint32_t gid);

// The fall-back of the account lookups (cluster/identity/accounts.h) that asks the above. A user
// without a uid, or a group without a gid, counts as unknown. Lives as long as the process.
AccountFallBack& ZivuAccountFallBack();

}  // namespace vekt::fs
