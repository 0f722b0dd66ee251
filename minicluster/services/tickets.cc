#include "minicluster/services/tickets.h"

#include <algorithm>
#include <ctime>

#include "minicluster/store/refusal.h"
#include "security/security.h"
#include "security/ticket/ticket_file.h"

namespace vekt::fs::minicluster {
namespace {

constexpr uint64_t kGrantSeconds = 24 * 3600;

void RequireSuccess(int err) { Require(err == 0, err); }

const uint8_t* Bytes(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

bool IsScoped(const Ticket& ticket) {
  return !ticket.impersonateduids().empty() || !ticket.impersonatedgids().empty();
}

bool InScope(const Ticket& ticket, const CredentialsMsg& user) {
  const auto listed = [](const auto& ids, uint32_t id) {
    return std::ranges::count(ids, static_cast<int32_t>(id)) > 0;
  };
  return listed(ticket.impersonateduids(), user.uid()) ||
         std::ranges::any_of(user.gids(),
                             [&](uint32_t gid) { return listed(ticket.impersonatedgids(), gid); });
}

}  // namespace

Key RandomKey() {
  Key key;
  Security::GenerateRandomKey(&key);
  return key;
}

std::string Seal(const Key& key, std::string_view plaintext) {
  const int length = static_cast<int>(plaintext.size());
  std::string sealed(Security::GetEncryptedSize(length), '\0');
  RequireSuccess(Security::Encrypt(&key, Bytes(plaintext), length,
                                   reinterpret_cast<uint8_t*>(sealed.data()),
                                   static_cast<int>(sealed.size()), nullptr));
  return sealed;
}

std::optional<std::string> Unseal(const Key& key, std::string_view sealed) {
  const int length = static_cast<int>(sealed.size());
  std::string plaintext(std::max(Security::GetDecryptedSize(length), 0), '\0');
  const int err =
      Security::Decrypt(&key, Bytes(sealed), length, reinterpret_cast<uint8_t*>(plaintext.data()),
                        static_cast<int>(plaintext.size()), nullptr);
  return err == 0 ? std::optional(std::move(plaintext)) : std::nullopt;
}

void InstallKeys(const ClusterRecord& cluster) {
  Security& security = *Security::GetSecurityInstance();
  RequireSuccess(security.SetClusterOption(cluster.name().c_str(), "secure",
                                           cluster.secure() ? "true" : "false"));
  security.SetParsingDone();
  if (!cluster.secure()) return;
  for (const ServerKeyType type : {ZivuKey, ServerKey, ClusterKey}) {
    RequireSuccess(security.SetKey(type, cluster.keys(type)));
  }
}

TicketAndKey IssueTicket(const ClusterRecord& cluster, ServerKeyType keyType,
                         const Ticket& wanted) {
  Require(cluster.secure() && keyType < cluster.keys_size(), EINVAL);
  const CredentialsMsg& holder = wanted.usercreds();
  const TicketUser user = {
      holder.username(), holder.uid(), {holder.gids().begin(), holder.gids().end()}};
  const TicketOptionalParams rights = {
      .canUserImpersonate = wanted.canuserimpersonate(),
      .isTenant = wanted.istenant(),
      .impersonatedUids = {wanted.impersonateduids().begin(), wanted.impersonateduids().end()},
      .impersonatedGids = {wanted.impersonatedgids().begin(), wanted.impersonatedgids().end()}};
  TicketAndKey ticket;
  RequireSuccess(Security::GetSecurityInstance()->GenerateTicketAndKeyUsingServerKey(
      keyType, cluster.keys(keyType), user, {.expiryTime = wanted.expirytime()}, rights, &ticket));
  return ticket;
}

std::string TicketFileLine(const ClusterRecord& cluster, const TicketAndKey& ticket) {
  std::string line;
  RequireSuccess(FormatTicketFileLine(cluster.name(), ticket, &line));
  return line;
}

std::string GrantImpersonation(const ClusterRecord& cluster, const Ticket& ticket,
                               const CredentialsMsg& user) {
  if (!ticket.canuserimpersonate() || (IsScoped(ticket) && !InScope(ticket, user))) return {};
  ImpersonationMsg grant;
  grant.set_impersonatinguid(ticket.usercreds().uid());
  grant.set_targetuid(user.uid());
  *grant.mutable_targetgids() = user.gids();
  grant.set_creationtime(time(nullptr));
  grant.set_expirytime(grant.creationtime() + kGrantSeconds);
  return Seal(cluster.keys(ServerKey), grant.SerializeAsString());
}

CredentialsMsg CallerByTicket(const Ticket& ticket, const CredentialsMsg* claimed) {
  const CredentialsMsg& holder = ticket.usercreds();
  if (!claimed || !claimed->has_uid() || claimed->uid() == holder.uid()) return holder;
  if (!ticket.canuserimpersonate()) return holder;
  if (!IsScoped(ticket)) return *claimed;

  ImpersonationMsg grant;
  const int err = Security::GetSecurityInstance()->DecryptImpersonationMsg(
      claimed->encryptedimpersonationmsg(), &grant);
  if (err != 0 || grant.impersonatinguid() != holder.uid() || grant.targetuid() != claimed->uid()) {
    return {};  // Nobody at all, whom the file server refuses.
  }
  CredentialsMsg caller = *claimed;
  *caller.mutable_gids() = grant.targetgids();
  return caller;
}

}  // namespace vekt::fs::minicluster
