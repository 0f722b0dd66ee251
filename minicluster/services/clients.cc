// ZIVU: what clients ask about users, and about themselves.
#include "minicluster/model/catalog.h"
#include "minicluster/services/services.h"
#include "minicluster/services/tickets.h"
#include "minicluster/services/users.h"
#include "security/user_database.h"

namespace vekt::fs::minicluster {
namespace {

using namespace zivu;  // NOLINT: this file is all about its messages.

void ResolveUser(Call& call, const ResolveUserRequest& request, ResolveUserResponse& reply) {
  const std::optional<std::string> name =
      request.has_username() ? request.username() : UserDatabase::GetUsername(request.uid());
  const std::optional<CredentialsMsg> user = name ? FindUser(*name) : std::nullopt;
  Require(user.has_value(), ENOENT);
  *reply.mutable_creds() = *user;
  if (!call.invocation.ticket) return;
  const std::string grant =
      GrantImpersonation(LoadCluster(call.txn), *call.invocation.ticket, *user);
  if (!grant.empty()) reply.mutable_creds()->set_encryptedimpersonationmsg(grant);
}

uint32_t Known(std::optional<uint32_t> id) {
  Require(id.has_value(), ENOENT);
  return *id;
}

void ResolveCreds(Call&, const ResolveCredsRequest& request, ResolveCredsResponse& reply) {
  if (request.has_username()) reply.set_uid(Known(UserDatabase::GetUserId(request.username())));
  if (request.has_groupname()) reply.set_gid(Known(UserDatabase::GetGroupId(request.groupname())));
}

}  // namespace

void AddClientProcedures(Program& program) {
  program.Add(ResolveUserProc, Access::kRead, ResolveUser);
  program.Add(ResolveCredsProc, Access::kRead, ResolveCreds);
}

}  // namespace vekt::fs::minicluster
