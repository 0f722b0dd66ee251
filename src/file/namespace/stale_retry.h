#pragma once

#include <algorithm>
#include <initializer_list>

namespace vekt::fs {

// Runs `attempt`. If that fails with one of `codes`, which a stale cache entry can cause, calls
// `drop` to forget the entry and runs it once more.
template <typename Attempt, typename Drop>
[[nodiscard]] int RetryOnceIfStale(std::initializer_list<int> codes, Attempt attempt, Drop drop) {
  const int err = attempt();
  if (std::ranges::find(codes, err) == codes.end()) return err;
  drop();
  return attempt();
}

}  // namespace vekt::fs
