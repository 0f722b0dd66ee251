#include "cluster/identity/user_info.h"

#include "proto/security.pb.h"

namespace vekt::fs {

UserInfo UserInfo::From(const CredentialsMsg& creds) {
  UserInfo user;
  user.uid = creds.uid();
  user.gids.assign(creds.gids().begin(), creds.gids().end());
  if (!user.gids.empty()) user.egid = user.gids.front();
  user.clientIp = creds.clientip();
  if (!creds.encryptedimpersonationmsg().empty()) {
    user.impersonationMsg = creds.encryptedimpersonationmsg();
  }
  return user;
}

}  // namespace vekt::fs
