// From the path that a caller gives to the one that the operations by path take. Any thread.
#pragma once

#include <optional>
#include <string>

#include "api/common/entry.h"

namespace vekt::fs {

inline bool IsNullOrEmpty(const char* text) { return text == nullptr || *text == '\0'; }

// The first step of ResolvePath alone, for a function that checks other arguments after it. If
// there is no path, traces "NULL or Invalid path" and sets errno to EINVAL.
bool IsPathGiven(const Entry& entry, const char* path);

struct PathSteps {
  bool stripUri = true;  // "Failed to parse uri" and EINVAL if no path is left.
  bool join = true;      // Take a relative path from the working directory.
};

// The path after those steps; or nothing, with errno set. Never cuts one: ENAMETOOLONG.
std::optional<std::string> ResolvePath(const Entry& entry, const char* path, PathSteps steps = {});

// Returns body(VekClient*, std::string& path), which runs as the handle's user.
template <typename Body>
auto WithPath(const Entry& entry, hdfsFS fs, const char* path, Body body, PathSteps steps = {}) {
  using Result = std::invoke_result_t<Body, VekClient*, std::string&>;
  return entry.WithClient(fs, [&](VekClient* client) -> Result {
    std::optional<std::string> resolved = ResolvePath(entry, path, steps);
    return resolved ? body(client, *resolved) : entry.Failure<Result>(errno);
  });
}

}  // namespace vekt::fs
