// Paths as text. Any run of slashes separates two components.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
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

// Adds a slash between the two unless `directory` ends with one.
inline std::string JoinPath(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (!path.ends_with('/')) path += '/';
  return path.append(name);
}

// What a trail path means to the cluster that it names: "/vekt/other/a" and "reduza://other/a" are
// both "/a".
inline std::string PathWithinCluster(std::string_view trailpath) {
  constexpr std::string_view kScheme = "reduza://", kMount = "/vekt/";
  const bool isUri = trailpath.starts_with(kScheme);
  if (isUri) trailpath.remove_prefix(kScheme.size());
  if (trailpath.starts_with(kMount)) {
    trailpath.remove_prefix(kMount.size());
    TakeComponent(&trailpath);
  } else if (isUri && !trailpath.starts_with('/')) {
    TakeComponent(&trailpath);
  }
  return JoinPath("/", SkipSlashes(trailpath));
}

// For building a path from right to left: copies `src` to just before `dest` and returns where it
// starts, or null if that would be before `sentinel`.
inline char* prepend(char* dest, std::string_view src, const char* sentinel) {
  if (src.size() > static_cast<size_t>(dest - sentinel)) return nullptr;
  return std::copy_backward(src.begin(), src.end(), dest);
}

}  // namespace vekt::fs
