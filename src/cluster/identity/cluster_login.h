// The two exchanges by which a client gets tickets from its cluster. Both block, and return 0 or an
// errno.
#pragma once

#include <span>
#include <string>

namespace vekt::fs {

class RpcBinding;

// Trades an access token for tickets to every listed cluster, and rewrites the ticket file.
[[nodiscard]] int LogInWithToken(const std::string& tokenPath, const std::string& ticketPath,
                                 const std::string& clusterListPath,
                                 const std::string& trustStorePath, const char* refreshTokenPath);

// Fetches the cluster's server key and ticket from its ZIVU nodes, unless such a ticket is held.
[[nodiscard]] int FetchServerTicket(std::span<RpcBinding*> zivus, const std::string& clusterName);

}  // namespace vekt::fs
