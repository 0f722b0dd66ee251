/*
 * Prints the broken condition and its place to stderr, then aborts.
 */
#include "base/check.h"

#include <cstdio>
#include <cstdlib>

namespace vekt::fs {

void CheckFailed(const char* condition, const char* file, int line) {
  fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", file, line, condition);
  abort();
}

}  // namespace vekt::fs
