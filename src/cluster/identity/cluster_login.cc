#include "cluster/identity/cluster_login.h"

#include <cerrno>

#include "proto/security.pb.h"
#include "security/security.h"

// Neither exchange is part of this build, so whoever needs one gets ENOTSUP.

namespace vekt::fs {

int LogInWithToken(const std::string&, const std::string&, const std::string&, const std::string&,
                   const char*) {
  return ENOTSUP;
}

int FetchServerTicket(std::span<RpcBinding*>, const std::string& clusterName) {
  TicketAndKey held;
  Security* security = Security::GetSecurityInstance();
  return security->GetTicketAndKeyForCluster(ServerKey, clusterName.c_str(), &held) == 0 ? 0
                                                                                         : ENOTSUP;
}

}  // namespace vekt::fs
