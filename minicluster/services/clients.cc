// ZIVU: what clients ask about users, and about themselves.
#include <unistd.h>

#include "minicluster/model/catalog.h"
#include "minicluster/services/services.h"
#include "minicluster/services/tickets.h"
#include "minicluster/services/users.h"
#include "security/user_database.h"

namespace vekt::fs::minicluster {
namespace {

using namespace zivu;  // NOLINT: this file is all about its messages.

// A user name in the request wins over the uid. A uid without a name and a name without a user
// both end in ENOENT.
void ResolveUser(Call& call, const ResolveUserRequest& request, ResolveUserResponse& reply) {
  const std::optional<std::string> name =
      request.has_username() ? request.username() : UserDatabase::GetUsername(request.uid());
  const std::optional<CredentialsMsg> user = name ? FindUser(*name) : std::nullopt;
  Require(user.has_value(), ENOENT);
  *reply.mutable_creds() = *user;
  // Without a ticket there is nothing to base a grant on, so the reply carries the credentials
  // alone.
  if (!call.invocation.ticket) return;
  const std::string grant =
      GrantImpersonation(LoadCluster(call.txn), *call.invocation.ticket, *user);
  // An empty grant leaves the field unset, and the call still succeeds.
  if (!grant.empty()) reply.mutable_creds()->set_encryptedimpersonationmsg(grant);
}

// As the cluster's directory answers: an unknown user is ENOENT without credentials.
void ResolveKeyCloakUser(Call&, const ResolveKeyCloakUserRequest& request,
                         ResolveKeyCloakUserResponse& reply) {
  const std::optional<std::string> name =
      request.has_username() ? request.username() : UserDatabase::GetUsername(request.uid());
  const std::optional<CredentialsMsg> user = name ? FindUser(*name) : std::nullopt;
  Require(user.has_value(), ENOENT);
  *reply.mutable_creds() = *user;
}

// The name wins when the request has one, and the gid is then not looked at. Either way the reply
// carries both name and gid.
void ResolveGroup(Call&, const ResolveGroupRequest& request, ResolveGroupResponse& reply) {
  if (request.has_groupname()) {
    const std::optional<uint32_t> gid = UserDatabase::GetGroupId(request.groupname());
    Require(gid.has_value(), ENOENT);
    reply.set_groupname(request.groupname());
    // The message holds the gid as a signed number: 4294967294 travels as -2, and the cast in the
    // lookup by gid turns it back.
    reply.set_gid(static_cast<int32_t>(*gid));
    return;
  }
  const std::optional<std::string> name =
      UserDatabase::GetGroupname(static_cast<uint32_t>(request.gid()));
  Require(name.has_value(), ENOENT);
  reply.set_groupname(*name);
  reply.set_gid(request.gid());
}

// Turns a failed lookup into a refusal of the whole call.
uint32_t Known(std::optional<uint32_t> id) {
  Require(id.has_value(), ENOENT);
  return *id;
}

// The two lookups are independent, but one miss fails both: a known user with an unknown group
// gets ENOENT, not a uid. A request with neither name succeeds with an empty reply.
void ResolveCreds(Call&, const ResolveCredsRequest& request, ResolveCredsResponse& reply) {
  if (request.has_username()) reply.set_uid(Known(UserDatabase::GetUserId(request.username())));
  if (request.has_groupname()) reply.set_gid(Known(UserDatabase::GetGroupId(request.groupname())));
}

// Only for the cluster's own user, whom a ticket must vouch for.
ClusterRecord ClusterWithKeys(const Call& call) {
  // This has to come before the ticket is read below, and GetServerTicket relies on it too when it
  // dereferences the ticket.
  Require(call.invocation.ticket != nullptr, EPERM);
  const uint32_t holder = call.invocation.ticket->usercreds().uid();
  // The holder must be root or the user that this server process runs as.
  Require(holder == 0 || holder == geteuid(), EPERM);
  return LoadCluster(call.txn);
}

void GetServerKey(Call& call, const GetServerKeyRequest&, GetServerKeyResponse& reply) {
  const ClusterRecord cluster = ClusterWithKeys(call);
  *reply.mutable_serverkey() = cluster.keys(ServerKey);
  *reply.mutable_clusterkey() = cluster.keys(ClusterKey);
}

void GetServerTicket(Call& call, const GetServerTicketRequest& request,
                     GetServerTicketResponse& reply) {
  // The caller is checked before the cluster's name, so one without the right gets EPERM whatever
  // name it sends.
  const ClusterRecord cluster = ClusterWithKeys(call);
  Require(request.clustername() == cluster.name(), ENOENT);
  *reply.mutable_serverticket() = IssueTicket(cluster, request.keytype(), *call.invocation.ticket);
}

// Clients are not kept track of, and get no commands unless a test adds them to a reply.
void Register(Call&, const FileServerRegisterRequest& request, FileServerRegisterResponse&) {
  // The request is only checked for an id and a host name; nothing of it is stored.
  Require(request.has_fileserverid() && !request.hostname().empty(), EINVAL);
}

// As no registration is remembered, a heartbeat with any id is accepted, even from a client that
// never registered.
void Heartbeat(Call&, const FileServerHeartbeatRequest& request, FileServerHeartbeatResponse&) {
  Require(request.has_fileserverid(), EINVAL);
}

// The cluster belongs to no group.
void ListClusterGroup(Call&, const ClusterGroupListRequest&, ClusterGroupListResponse& reply) {
  reply.set_total(0);
}

}  // namespace

// All of these are reads, Register and Heartbeat included, since no handler here writes to the
// store.
void AddClientProcedures(Program& program) {
  program.Add(ResolveUserProc, Access::kRead, ResolveUser);
  program.Add(ResolveCredsProc, Access::kRead, ResolveCreds);
  program.Add(ResolveKeyCloakUserProc, Access::kRead, ResolveKeyCloakUser);
  program.Add(ResolveGroupProc, Access::kRead, ResolveGroup);
  program.Add(GetServerKeyProc, Access::kRead, GetServerKey);
  program.Add(GetServerTicketProc, Access::kRead, GetServerTicket);
  program.Add(FileServerRegisterProc, Access::kRead, Register);
  program.Add(FileServerHeartbeatProc, Access::kRead, Heartbeat);
  program.Add(ClusterGroupListProc, Access::kRead, ListClusterGroup);
}

}  // namespace vekt::fs::minicluster
