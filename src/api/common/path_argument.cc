#include "api/common/path_argument.h"

#include "client/paths/path_names.h"
#include "file/path/path_text.h"

namespace vekt::fs {

bool IsPathGiven(const Entry& entry, const char* path) {
  if (!IsNullOrEmpty(path)) return true;
  VEKT_REFUSE(entry, "NULL or Invalid path");
  return false;
}

std::optional<std::string> ResolvePath(const Entry& entry, const char* path, PathSteps steps) {
  if (!IsPathGiven(entry, path)) return std::nullopt;
  if (steps.stripUri) path = parsePath(path);
  if (IsNullOrEmpty(path)) {
    VEKT_REFUSE(entry, "Failed to parse uri");
    return std::nullopt;
  }
  std::string result = steps.join && *path != '/' ? JoinPath(getWorkingDirectory(), path) : path;
  if (result.size() < kPathBufferSize) return result;
  errno = ENAMETOOLONG;
  return std::nullopt;
}

}  // namespace vekt::fs
