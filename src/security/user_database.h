#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vekt::fs {

// The machine's users and groups. Any thread may call; a call can block on a directory service.
// An unknown entry and a failed look-up both give nothing.
struct UserDatabase {
  static std::optional<uint32_t> GetUserId(const std::string& name);
  static std::optional<uint32_t> GetGroupId(const std::string& name);
  static std::optional<std::string> GetUsername(uint32_t uid);
  static std::optional<std::string> GetGroupname(uint32_t gid);
};

}  // namespace vekt::fs
