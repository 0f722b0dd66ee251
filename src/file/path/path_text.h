// Paths as text. Any run of slashes separates two components.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace vekt::fs {

// The size of the buffers in which callers receive paths and link targets, with the final NUL.
inline constexpr size_t kPathBufferSize = 4096;

inline std::string_view SkipSlashes(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

// Takes the first component off `path`, with the slashes around it. Empty if there is none.
inline std::string_view TakeComponent(std::string_view* path) {
  const std::string_view rest = SkipSlashes(*path);
  const size_t length = static_cast<size_t>(std::ranges::find(rest, '/') - rest.begin());
  *path = SkipSlashes(rest.substr(length));
  return rest.substr(0, length);
}

// For building a path from right to left: copies `src` to just before `dest` and returns where it
// starts, or null if that would be before `sentinel`.
inline char* prepend(char* dest, std::string_view src, const char* sentinel) {
  if (src.size() > static_cast<size_t>(dest - sentinel)) return nullptr;
  return std::copy_backward(src.begin(), src.end(), dest);
}

}  // namespace vekt::fs
