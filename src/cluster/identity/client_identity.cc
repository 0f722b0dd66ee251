#include "cluster/identity/client_identity.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "cluster/identity/accounts.h"
#include "cluster/identity/id_names.h"
#include "proto/fileserver.pb.h"
#include "proto/security.pb.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Sent with a lookup by name, which does not use it.
constexpr uint32_t kUnusedUid = 0x7FFFFFFF;

void SetIds(uint32_t uid, const std::vector<uint32_t>& gids, CredentialsMsg* creds) {
  creds->set_uid(uid);
  creds->mutable_gids()->Add(gids.begin(), gids.end());
}

// The owner of what a request creates is its user, with that user's first group.
void SetOwner(const CredentialsMsg& creds, SetattrMsg* owner) {
  if (owner == nullptr) return;
  owner->set_uid(creds.uid());
  if (!creds.gids().empty()) owner->set_gid(creds.gids(0));
}

void PutEffectiveGidFirst(UserInfo& user) {
  if (user.egid == kNoGid) return;
  auto position = std::ranges::find(user.gids, user.egid);
  if (position == user.gids.end()) position = user.gids.insert(position, user.egid);
  std::iter_swap(user.gids.begin(), position);
}

}  // namespace

ClientIdentity::ClientIdentity(bool securityEnabled, std::unique_ptr<ClusterUsers> clusterUsers)
    : securityEnabled_(securityEnabled),
      clusterUsers_(std::move(clusterUsers)),
      defaultUser_(DefaultUser::InitCreds()),
      uidCache_([this](uint32_t uid, UserInfo* user) { return FetchUser(uid, user); }) {
  if (securityEnabled) return;
  VEKT_TRACE(Client, Debug, "Security not enabled");
  // Only a local lookup: the fall-back would connect to a cluster in the middle of this connect.
  gate_.CheckImpersonation(LocalUserName(getuid()));
}

int ClientIdentity::AddCredentials(CredentialsMsg* creds, const char* userName, SetattrMsg* owner,
                                   const int64_t* clusterOpsMask) {
  creds->Clear();
  if (setSeperateAuditPath_) creds->set_loginseperateauditpath(true);
  if (isFerryGateway_) creds->set_fromferrygateway(true);
  if (clusterOpsMask != nullptr) creds->mutable_capabilities()->set_clusteropsmask(*clusterOpsMask);

  if (userName != nullptr) {
    if (const int err = AddNamedUser(userName, creds, owner)) return err;
  } else {
    const DefaultUser& self = defaultUser();
    UserInfo* user = HonouredThreadUser(self);
    if (user != nullptr && user->uid != self.clientUid) {
      if (const int err = AddThreadUser(*user, self, creds, owner)) return err;
    } else {
      SetIds(self.clientUid, self.clientGids, creds);
      if (owner != nullptr) {
        owner->set_uid(self.clientUid);
        owner->set_gid(self.clientGid);
      }
    }
    if (user != nullptr && user->clientIp != 0) creds->set_clientip(user->clientIp);
  }
  if (g_settings.isPrivilegedProcess) creds->set_isprivilegedprocess(true);
  return 0;
}

void ClientIdentity::CopyCredentials(const CredentialsMsg& from, CredentialsMsg* creds,
                                     SetattrMsg* owner) {
  *creds = from;
  SetOwner(from, owner);
}

UserInfo* ClientIdentity::HonouredThreadUser(const DefaultUser& self) const {
  return securityEnabled_ && !self.canImpersonate ? nullptr : ThreadUser::Get();
}

int ClientIdentity::AddNamedUser(const char* userName, CredentialsMsg* creds, SetattrMsg* owner) {
  UserInfo user;
  if (AddCredsForUsername(userName, &user) != 0) return EINVAL;
  SetIds(user.uid, user.gids, creds);
  if (user.impersonationMsg) creds->set_encryptedimpersonationmsg(*user.impersonationMsg);
  SetOwner(*creds, owner);
  return 0;
}

// What the cache supplies stays in the thread's record, so its next request needs no lookup.
int ClientIdentity::AddThreadUser(UserInfo& user, const DefaultUser& self, CredentialsMsg* creds,
                                  SetattrMsg* owner) {
  VEKT_TRACE(Client, Debug,
             "AddCredentials: Setting user ID as %lld in credentials from thread storage at %p in "
             "thread %lld egid: %llu",
             user.uid, &user, GetMyThreadId(), user.egid);
  if (user.gids.empty()) uidCache_.getGroups(&user);
  if (user.gids.empty() && user.egid == kNoGid) {
    VEKT_TRACE(Client, Err, "Could not retrieve group information for uid %lld", user.uid);
    return EINVAL;
  }
  PutEffectiveGidFirst(user);
  if (self.scopedImpersonation && !user.impersonationMsg) {
    std::string message = uidCache_.getEncryptedImpersonationMsg(user.uid);
    if (message.empty()) return ENOENT;
    user.impersonationMsg = std::move(message);
  }

  SetIds(user.uid, user.gids, creds);
  if (user.name) creds->set_username(*user.name);
  if (user.impersonationMsg) creds->set_encryptedimpersonationmsg(*user.impersonationMsg);
  SetOwner(*creds, owner);
  return 0;
}

int ClientIdentity::FetchUser(uint32_t uid, UserInfo* user) {
  if (resolveUserAtZIVU()) {
    const int err = clusterUsers_->GetUserInfoFromZIVU(nullptr, uid, user);
    if (err != 0) {
      VEKT_TRACE(Uidcache, Err, "user resolution request to ZIVU failed with err:%d", err);
    }
    return err;
  }
  Account account;
  if (const int err = LookUpLocalUser(uid, &account)) {
    VEKT_TRACE(Uidcache, Warn, "GetUid failed, could not get userinfo for uid%lld, error %lld", uid,
               err);
    return ENOENT;
  }
  return CompleteLocalUser(std::move(account), user);
}

void ClientIdentity::SetThreadLocalUserInfo(const CredentialsMsg* creds) const {
  if (creds == nullptr || (securityEnabled_ && !ImpersonationEnabled())) return;
  const std::span<const uint32_t> gids(creds->gids().data(), creds->gids().size());
  ThreadUser::Set(creds->uid(), gids, gids.empty() ? kNoGid : gids.front(),
                  creds->encryptedimpersonationmsg(), creds->clientip());
}

void ClientIdentity::SetThreadLocalDefaultUserInfo() const {
  const DefaultUser& self = defaultUser();
  VEKT_TRACE(Client, Debug, "SetThreadLocalDefaultUserInfo: setting default user ID of %lld",
             self.clientUid);
  ThreadUser::Set(self.clientUid, self.clientGids);
}

ScopedUser ClientIdentity::SetThreadUserFromWriteReq(const CredentialsMsg& writer) const {
  if (!ImpersonationEnabled()) return ScopedUser();
  UserInfo user = UserInfo::From(writer);
  user.clientIp = 0;
  return ScopedUser(std::move(user));
}

uint32_t ClientIdentity::GetThreadLocalUserId() const {
  const UserInfo* user = ThreadUser::Get();
  return user != nullptr ? user->uid : defaultUser().clientUid;
}

uint32_t ClientIdentity::GetThreadLocalEGroupId() const {
  const UserInfo* user = ThreadUser::Get();
  return user != nullptr ? user->egid : defaultUser().clientEgid;
}

bool ClientIdentity::resolveUserAtZIVU() const {
  if (forceLocalResolution_) return false;
  if (!securityEnabled_) return g_settings.resolveUserAtServer;
  const DefaultUser& self = defaultUser();
  return self.canImpersonate && !self.isTenant;
}

int ClientIdentity::AddCredsForUsername(const char* userName, UserInfo* user) {
  const DefaultUser& self = defaultUser();
  if (userName == nullptr || IsTicketsUserName(userName)) {
    *user = {.uid = self.clientUid, .gids = self.clientGids};
    return 0;
  }
  const bool impersonating = ImpersonationEnabled(self);
  VEKT_TRACE(Client, Debug, "Setting impersonatedUser as %d", impersonating);
  if (impersonating || resolveUserAtZIVU()) {
    const int err = clusterUsers_->GetUserInfoFromZIVU(userName, kUnusedUid, user);
    if (err != 0) {
      VEKT_TRACE(Client, Debug, "Failed to fetch user: %s info from zivu, err: %d", userName, err);
    }
    return err;
  }
  const int err = GetGidsForUser(userName, 0, user);
  if (err != 0) {
    VEKT_TRACE(Client, Debug, "Failed to fetch user: %s info locally, err: %d", userName, err);
  }
  return err;
}

int ClientIdentity::AddCredsForUid(uint32_t uid, UserInfo* user) {
  if (!resolveUserAtZIVU()) {
    VEKT_TRACE(Client, Debug, "Not resolving userId: %d", uid);
    return EPERM;
  }
  const int err = clusterUsers_->GetUserInfoFromZIVU(nullptr, uid, user);
  if (err != 0) {
    VEKT_TRACE(Client, Debug, "Failed to fetch userId: %d info from zivu, err: %d", uid, err);
  }
  return err;
}

int ClientIdentity::GetUserCreds(const char* userName, const char* groupName, uint32_t* uid,
                                 uint32_t* gid) {
  if (g_settings.resolveUserAtServer) {
    const int err = clusterUsers_->GetUserCredsFromZIVU(userName, groupName, uid, gid);
    if (err != 0) {
      VEKT_TRACE(Client, Debug,
                 "Failed to fetch username: %s groupname: %s info from zivu, err: %d", userName,
                 groupName, err);
    }
    return err;
  }
  if (userName != nullptr) {
    if (const int err = GetUid(userName, uid)) return err;
  }
  return groupName != nullptr ? GetGid(groupName, gid) : 0;
}

int ClientIdentity::GetCallerUid(const char* userName, uint32_t* uid) {
  if (userName != nullptr) {
    UserInfo user;
    if (AddCredsForUsername(userName, &user) != 0) return EINVAL;
    *uid = user.uid;
    return 0;
  }
  const DefaultUser& self = defaultUser();
  const UserInfo* user = HonouredThreadUser(self);
  *uid = user != nullptr ? user->uid : self.clientUid;
  return 0;
}

bool ClientIdentity::IsPartOfGroup(uint32_t uid, uint32_t gid) {
  UserInfo user{.uid = uid};
  uidCache_.getGroups(&user);
  return std::ranges::find(user.gids, gid) != user.gids.end();
}

bool ClientIdentity::IsTicketsUserName(const char* userName) const {
  return userName != nullptr && defaultUser().ticketUserName == userName;
}

std::string ClientIdentity::userName() const {
  const DefaultUser& self = defaultUser();
  const bool named = self.ticketUserName && !self.ticketUserName->empty();
  return named ? *self.ticketUserName : LocalUserName(self.clientUid);
}

void ClientIdentity::AdoptTicket(const TicketAndKey& ticket, bool alwaysImpersonate) {
  defaultUser_.Publish(defaultUser().WithTicket(ticket, alwaysImpersonate));
  const CredentialsMsg& creds = ticket.usercreds();
  apiCommonSetIdName(creds.uid(), creds.username());
  VEKT_TRACE(Client, Debug, "Default uid,username set to secure uid = %llu, %s", creds.uid(),
             creds.username());
}

}  // namespace vekt::fs
