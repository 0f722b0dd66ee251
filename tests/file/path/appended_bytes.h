#pragma once

#include <cstddef>
#include <string>

namespace vekt::fs {

// What another client appends, in the tests and in their peer program alike.
inline std::string AppendedBytes(size_t count) {
  std::string bytes(count, '\0');
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  return bytes;
}

}  // namespace vekt::fs
