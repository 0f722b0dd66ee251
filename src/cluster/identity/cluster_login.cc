#include "cluster/identity/cluster_login.h"

#include <cerrno>

#include "login/security_helper.h"
#include "login/token_login.h"

namespace vekt::fs {

int LogInWithToken(const std::string& tokenPath, const std::string& ticketPath,
                   const std::string& clusterListPath, const std::string& trustStorePath,
                   const char* refreshTokenPath) {
  const int result = getTicketFromToken(nullptr, tokenPath.c_str(), ticketPath.c_str(), false,
                                        clusterListPath.c_str(), trustStorePath.c_str(),
                                        refreshTokenPath, nullptr);
  return result == 0 ? 0 : EACCES;
}

int FetchServerTicket(std::span<RpcBinding*> zivus, const std::string& clusterName) {
  return SecurityHelper::PopulateVektServerKeyAwait(zivus.data(), static_cast<int>(zivus.size()),
                                                    clusterName.c_str());
}

}  // namespace vekt::fs
