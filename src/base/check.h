#pragma once

// Stops the process, in every build, when an invariant of our own code is broken. Nothing that a
// peer, a file or a caller supplies may be able to make `condition` false.
#define VEKT_CHECK(condition)                  \
  (__builtin_expect(!!(condition), 1) ? void() \
                                      : ::vekt::fs::CheckFailed(#condition, __FILE__, __LINE__))

namespace vekt::fs {

[[noreturn, gnu::cold]] void CheckFailed(const char* condition, const char* file, int line);

}  // namespace vekt::fs
