// The only file compiled with absolute paths, so that every other object can come from the cache.

#include "tests/support/sandbox/paths.h"

namespace vekt::test {

std::string SourceDir() { return VEKT_SOURCE_DIR; }

std::string BuildDir() { return VEKT_BUILD_DIR; }

}  // namespace vekt::test
