#include "cluster/identity/api_user.h"

#include <cerrno>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/identity/client_identity.h"
#include "cluster/identity/id_names.h"
#include "proto/security.pb.h"
#include "trace/trace.h"

namespace vekt::fs {

int apiCommonSetThreadUser(ClientIdentity& identity, ApiCommonUserInfo* user) {
  VEKT_TRACE(ApiCommon, Debug,
             "ApiCommonSetThreadUser: Obtaining the object info for UserInfo object %p",
             static_cast<void*>(user));
  if (user == nullptr) {
    identity.SetThreadLocalDefaultUserInfo();
    return 0;
  }
  const uint32_t uid = user->getUserID();
  if (!user->isImpersonatedUser()) {
    identity.SetThreadLocalDefaultUserInfo();
    return 0;
  }
  if (!identity.ImpersonationEnabled()) {
    // A process that was set up to act for others but holds no grant, or whose grant has been
    // withdrawn since, refuses: sending the caller's requests as its own user instead would hand
    // them rights the caller never had.
    if (identity.ImpersonationCheckRequired() && !identity.securityEnabled()) {
      VEKT_TRACE(ApiCommon, Err,
                 "ApiCommonSetThreadUser: User %u is not authorized to perform this operation, "
                 "check the impersonation configuration",
                 uid);
      return -EACCES;
    }
    VEKT_TRACE(ApiCommon, Debug,
               "ApiCommonSetThreadUser: Setting to default user because impersonation is not "
               "enabled");
    identity.SetThreadLocalDefaultUserInfo();
    return 0;
  }
  if (identity.ImpersonationCheckRequired()) {
    const std::string name = apiCommonGetUserName(uid);
    if (!identity.UserValidForOperation(uid, name.empty() ? nullptr : name.c_str())) {
      VEKT_TRACE(ApiCommon, Err,
                 "ApiCommonSetThreadUser: User %u is not authorized to perform this operation, "
                 "check the impersonation configuration",
                 uid);
      return -EACCES;
    }
  } else if (identity.securityEnabled()) {
    VEKT_TRACE(ApiCommon, Debug, "ApiCommonSetThreadUser: userID set to %u", uid);
  }
  const uint32_t* gids = user->getGroupIDList();
  const uint32_t numGids = gids != nullptr ? user->getNumGroupIDs() : 0;
  const uint8_t* msg = user->getEncryptedImpMsg();
  const int msgLen = msg != nullptr ? user->getEncryptedLen() : 0;
  ClientIdentity::SetThreadLocalUserInfo(
      uid, std::span<const uint32_t>(gids, numGids), kNoGid,
      std::string_view(reinterpret_cast<const char*>(msg), msgLen > 0 ? msgLen : 0));
  return 0;
}

int apiCommonGetUserInfo(ClientIdentity& identity, ApiCommonUserInfo* user) {
  VEKT_TRACE(ApiCommon, Debug, "GetUserInfo: Getting info for object %p\n",
             static_cast<void*>(user));
  if (user->getUserName() == nullptr) {
    VEKT_TRACE(ApiCommon, Err,
               "ApiCommonGetUserInfo: Unable to get the value of userName field of VektUserInfo "
               "object");
    return -1;
  }
  const bool impersonated = user->isImpersonatedUser();
  const char* name = user->getUserName();
  VEKT_TRACE(ApiCommon, Debug, "GetUserInfo: Getting user info for user %s",
             name != nullptr ? name : "(nil)");
  // Only a caller who acts for someone else names a user; for the others the credentials are
  // those the client sends on this thread anyway.
  CredentialsMsg creds;
  int err = identity.AddCredentials(&creds, impersonated ? name : nullptr);
  if (err != 0 && impersonated) {
    err = identity.AddCredentials(&creds, user->getFullUserName());
  }
  if (err != 0) return err;
  int result = 0;
  if (creds.gids_size() > 0) {
    const std::vector<uint32_t> gids(creds.gids().begin(), creds.gids().end());
    result = user->setGroupIDList(gids.data(), static_cast<uint32_t>(gids.size()));
  }
  user->setUserID(creds.uid());
  if (creds.has_encryptedimpersonationmsg()) {
    const std::string& msg = creds.encryptedimpersonationmsg();
    result = user->setEncryptedImpersonationMsg(reinterpret_cast<const uint8_t*>(msg.data()),
                                                static_cast<int>(msg.size()));
  }
  return result;
}

}  // namespace vekt::fs
