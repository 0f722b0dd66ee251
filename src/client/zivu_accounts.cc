/*
 * Answers account lookups by sending a request to the default cluster's ZIVU and translating the
 * reply. The two Resolve functions build the request and share AskDefaultCluster, which borrows a
 * client for the one call. FallBack adapts their results to the interface of the account lookups,
 * where an entry without an id is of no use and is dropped.
 */
#include "client/zivu_accounts.h"

#include <cerrno>

#include "client/connect.h"
#include "client/vek_client.h"
#include "cluster/containers/cid_cache.h"
#include "cluster/identity/accounts.h"
#include "proto/zivu.pb.h"
#include "rpc/frame/program_ids.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// ZIVU's answer that it knows no such name is final, not a reason to retry.
int StatusOf(int status) { return status == ENOENT || status == EINVAL ? 0 : status; }

// Sends one request to the default cluster's ZIVU: false without a client or on failure.
template <typename Request, typename Reply>
bool AskDefaultCluster(uint16_t procedure, const Request& request, Reply* reply) {
  // May return null, in which case there is no connection to drop.
  VekClient* const client = connectCluster("default", 0xffff, /*newInstance=*/false);
  if (client == nullptr) {
    VEKT_TRACE(Client, Debug, "No client of the default cluster to resolve a name");
    return false;
  }
  // The lambda reads the status out of the reply after each answer. ENOENT becomes 0 here, so the
  // call counts as successful and the callers must look at the reply's fields to see whether
  // anything was found.
  const int err = client->GetCidCache().SendReqToZIVUWithErrorHandling(
      ProgramId::ZIVUServer, procedure, request, reply, /*needsMaster=*/false,
      [reply] { return StatusOf(reply->status()); });
  // Dropped before the error is examined, so that success and failure both give the connection
  // back.
  client->DropConnection();
  if (err != 0) {
    VEKT_TRACE(Client, Err, "Resolving a name at ZIVU failed, error %d", err);
    return false;
  }
  return true;
}

class FallBack final : public AccountFallBack {
 public:
  std::optional<Account> FindUser(const char* name, uint32_t id) override {
    const std::optional<ZivuUser> user = ResolveUserAtZivu(name, id);
    if (!user || !user->uid) return std::nullopt;
    // ZIVU's own spelling of the name is preferred, then the name asked for. A lookup by id that
    // brings back no name yields an empty one.
    Account account{.name = user->name.value_or(name != nullptr ? name : ""), .id = *user->uid};
    if (!user->gids.empty()) account.primaryGid = user->gids.front();
    account.gids = user->gids;
    return account;
  }
  std::optional<Account> FindGroup(const char* name, uint32_t id) override {
    const std::optional<ZivuGroup> group = ResolveGroupAtZivu(name, id);
    if (!group || !group->gid) return std::nullopt;
    return Account{.name = group->name, .id = *group->gid};
  }
};

}  // namespace

std::optional<ZivuUser> ResolveUserAtZivu(const char* name, uint32_t uid) {
  zivu::ResolveKeyCloakUserRequest request;
  if (name != nullptr) {
    request.set_username(name);
  } else {
    // The message field is signed, so ids from 2^31 up travel as negative numbers: 4294967294 is
    // sent as -2. The group lookup does the same and casts the reply's gid back.
    request.set_uid(static_cast<int32_t>(uid));
  }
  zivu::ResolveKeyCloakUserResponse reply;
  if (!AskDefaultCluster(zivu::ResolveKeyCloakUserProc, request, &reply) || !reply.has_creds()) {
    return std::nullopt;
  }
  ZivuUser user;
  if (reply.creds().has_uid()) user.uid = reply.creds().uid();
  user.gids.assign(reply.creds().gids().begin(), reply.creds().gids().end());
  if (reply.creds().has_username()) user.name = reply.creds().username();
  return user;
}

std::optional<ZivuGroup> ResolveGroupAtZivu(const char* name, uint32_t gid) {
  zivu::ResolveGroupRequest request;
  if (name != nullptr) {
    request.set_groupname(name);
  } else {
    request.set_gid(static_cast<int32_t>(gid));
  }
  zivu::ResolveGroupResponse reply;
  if (!AskDefaultCluster(zivu::ResolveGroupProc, request, &reply)) return std::nullopt;
  ZivuGroup group{.name = reply.groupname()};
  if (reply.has_gid()) group.gid = static_cast<uint32_t>(reply.gid());
  return group;
}

AccountFallBack& ZivuAccountFallBack() {
  static FallBack* fallBack = new FallBack;  // Other threads may still ask while the process ends.
  return *fallBack;
}

}  // namespace vekt::fs
