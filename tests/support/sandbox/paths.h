#pragma once

#include <string>

namespace vekt::test {

// The root of the checkout.
std::string SourceDir();

// The preset's directory, with programs in bin/ and shared objects in lib/.
std::string BuildDir();

}  // namespace vekt::test
