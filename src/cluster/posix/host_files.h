// The two files in which an installation names its host. Blocking; failures are traced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vekt::fs {

// The first line of `home`/hostname. EINVAL for an overlong path, ENOENT for anything else.
[[nodiscard]] int GetHostName(const std::string& home, std::string* name);

// The up to 16 hexadecimal digits that begin `home`/hostid.
std::optional<uint64_t> readHostId(const std::string& home);

}  // namespace vekt::fs
