#pragma once

#include <optional>
#include <string>

#include "proto/security.pb.h"

namespace vekt::fs::minicluster {

// The name, id and groups of one of this machine's users.
std::optional<CredentialsMsg> FindUser(const std::string& name);

}  // namespace vekt::fs::minicluster
