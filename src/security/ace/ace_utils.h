#pragma once

#include <string>
#include <string_view>

#include "vekt/export.h"

namespace vekt::fs {

// Converts access control expressions between the text people write, "u:webadm & !s:1g", and the
// stored form of `AceTokenList`. Any thread may call; names are looked up in the machine's user
// and group databases, which can block. A failure leaves the output alone.
class VEKT_EXPORT AceUtils {
 public:
  // EINVAL for a malformed text, ENOENT for an unknown name; the reason goes to standard error.
  [[nodiscard]] static int ToPostFix(const char* inFix, std::string* postFix);

  // Returns 0, or -1 for an invalid stored form. Every & and | gets its own parentheses. Times and
  // sizes are written without a unit, which `ToPostFix` does not take back.
  [[nodiscard]] static int ToInfix(std::string_view ace, std::string* infixExpr);
};

}  // namespace vekt::fs
