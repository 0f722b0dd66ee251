// Who a client's requests are for: the default user, the thread's user or a named one.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "cluster/identity/default_user.h"
#include "cluster/identity/impersonation_gate.h"
#include "cluster/identity/thread_user.h"
#include "cluster/identity/uid_cache.h"
#include "cluster/identity/user_info.h"
#include "cluster/settings/settings.h"
#include "vekt/export.h"

namespace vekt::fs {

class CredentialsMsg;
class SetattrMsg;

// The cluster's own knowledge of users. Both lookups block.
class ClusterUsers {
 public:
  virtual ~ClusterUsers() = default;

  // By name, or by uid if that is null. EINVAL means that the cluster rejects the user.
  virtual int GetUserInfoFromZIVU(const char* name, uint32_t uid, UserInfo* user) = 0;
  // Writes only the ids whose names are given.
  virtual int GetUserCredsFromZIVU(const char* userName, const char* groupName, uint32_t* uid,
                                   uint32_t* gid) = 0;
};

// Part of ClientCore. Thread-safe. Whatever resolves a user may block.
class VEKT_EXPORT ClientIdentity {
 public:
  // Starts out as the process's own user. `clusterUsers` is not called during construction.
  ClientIdentity(bool securityEnabled, std::unique_ptr<ClusterUsers> clusterUsers);

  // Credentials.

  // Clears and fills `creds` for the named user; without a name, for the calling thread's user if
  // it has one and may use it, else for the default user. `owner` receives the same uid and gid.
  // Takes no lock once the user's groups are known. EINVAL: the user cannot be resolved. ENOENT:
  // the ticket demands an impersonation message, and the user has none.
  [[nodiscard]] int AddCredentials(CredentialsMsg* creds, const char* userName = nullptr,
                                   SetattrMsg* owner = nullptr,
                                   const int64_t* clusterOpsMask = nullptr);
  // For a caller that brings its own credentials.
  static void CopyCredentials(const CredentialsMsg& from, CredentialsMsg* creds, SetattrMsg* owner);

  // The calling thread's user; see also ThreadUser and ScopedUser.

  static void SetThreadLocalUserInfo(uint32_t uid, std::span<const uint32_t> gids,
                                     uint32_t egid = kNoGid, std::string_view impersonationMsg = {},
                                     uint32_t clientIp = 0) {
    ThreadUser::Set(uid, gids, egid, impersonationMsg, clientIp);
  }
  // Ignored when null, and on a secure cluster without impersonation.
  void SetThreadLocalUserInfo(const CredentialsMsg* creds) const;
  void SetThreadLocalDefaultUserInfo() const;
  // Acts for the user who made a write, if impersonation is enabled, until the guard goes.
  ScopedUser SetThreadUserFromWriteReq(const CredentialsMsg& writer) const;
  uint32_t GetThreadLocalUserId() const;
  uint32_t GetThreadLocalEGroupId() const;  // May be kNoGid.

  // Resolving users.

  // Null, or the ticket's user name, is the default user.
  [[nodiscard]] int AddCredsForUsername(const char* userName, UserInfo* user);
  // Fails unless users are resolved at ZIVU.
  [[nodiscard]] int AddCredsForUid(uint32_t uid, UserInfo* user);
  // Writes only the ids whose names are given.
  [[nodiscard]] int GetUserCreds(const char* userName, const char* groupName, uint32_t* uid,
                                 uint32_t* gid);
  // The uid that AddCredentials would send. EINVAL if the name cannot be resolved.
  [[nodiscard]] int GetCallerUid(const char* userName, uint32_t* uid);
  bool IsPartOfGroup(uint32_t uid, uint32_t gid);
  bool IsTicketsUserName(const char* userName) const;
  bool resolveUserAtZIVU() const;

  // Whether this process may act as `uid`, whose name the caller has looked up.
  bool UserValidForOperation(uint32_t uid, const char* userName) {
    return gate_.UserValidForOperation(defaultUser().clientUid, uid, userName);
  }
  bool ImpersonationCheckRequired() const { return gate_.checkRequired(); }

  // State.

  bool securityEnabled() const { return securityEnabled_; }
  bool ImpersonationEnabled() const { return ImpersonationEnabled(defaultUser()); }
  // One consistent snapshot, valid as long as the client.
  const DefaultUser& defaultUser() const { return defaultUser_.Get(); }
  // The ticket's user name if there is one, else the default uid's local name.
  std::string userName() const;
  UidCache& uidCache() { return uidCache_; }

  // Makes the ticket's user the default user.
  void AdoptTicket(const TicketAndKey& ticket, bool alwaysImpersonate);

  bool isFerryGateway() const { return isFerryGateway_; }
  void SetFerryGateway(bool on) { isFerryGateway_ = on; }
  void SetSeperateAuditPath(bool on) { setSeperateAuditPath_ = on; }
  void ForceLocalResolution(bool on) { forceLocalResolution_ = on; }

 private:
  bool ImpersonationEnabled(const DefaultUser& self) const {
    return securityEnabled_ ? self.canImpersonate : gate_.enabled();
  }
  // The thread's record, unless this client has to ignore it.
  UserInfo* HonouredThreadUser(const DefaultUser& self) const;
  int AddNamedUser(const char* userName, CredentialsMsg* creds, SetattrMsg* owner);
  int AddThreadUser(UserInfo& user, const DefaultUser& self, CredentialsMsg* creds,
                    SetattrMsg* owner);
  int FetchUser(uint32_t uid, UserInfo* user);

  const bool securityEnabled_;
  const std::unique_ptr<ClusterUsers> clusterUsers_;
  DefaultUserCell defaultUser_;
  ImpersonationGate gate_;
  UidCache uidCache_;
  Setting<bool> isFerryGateway_ = false;
  Setting<bool> setSeperateAuditPath_ = false;
  Setting<bool> forceLocalResolution_ = false;
};

}  // namespace vekt::fs
