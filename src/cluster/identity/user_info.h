// A user as requests present it to the servers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vekt::fs {

class CredentialsMsg;

inline constexpr uint32_t kNoGid = 0xFFFFFFFF;

struct UserInfo {
  uint32_t uid = 0;
  uint32_t egid = kNoGid;
  std::vector<uint32_t> gids = {};  // Empty: not looked up yet.
  uint32_t clientIp = 0;            // The end client that a gateway acts for; 0: none.
  // Opaque proof that this process may act for the user. Present and empty: looked up, has none.
  std::optional<std::string> impersonationMsg = {};
  std::optional<std::string> name = {};

  // The user that `creds` names, without its name. The first gid is the effective one.
  static UserInfo From(const CredentialsMsg& creds);

  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

}  // namespace vekt::fs
