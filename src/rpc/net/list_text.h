#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace vekt::fs {

// An address list as its parsers see it: the first 511 characters, less all white space.
inline std::string CompactListText(std::string_view text) {
  std::string compact(text.substr(0, 511));
  std::erase_if(compact, [](unsigned char c) { return std::isspace(c) != 0; });
  return compact;
}

}  // namespace vekt::fs
