#pragma once

#include "vekt/export.h"

namespace vekt::fs {

// The primitives return 0, EINVAL for a size or a list shape, or EIO when OpenSSL refuses a step.
// Failures pass through here with the name of the step. It returns `err` and shows the text to no
// one, since a peer can cause failures at will; it is the place for a breakpoint.
VEKT_EXPORT int handleErrorsCrypto(const char* str, int err);

}  // namespace vekt::fs
