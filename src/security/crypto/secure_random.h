#pragma once

#include <cstdint>
#include <span>

#include "vekt/export.h"

namespace vekt::fs {

// Random bytes from OpenSSL. Returns 0 or EIO.
[[nodiscard]] VEKT_EXPORT int generateRandom(uint8_t* buf, int len);

// For keys and IVs, whose makers cannot report a failure: asks the kernel when OpenSSL fails, and
// stops the process rather than leave a byte unfilled.
void FillRandomOrDie(std::span<uint8_t> bytes);

}  // namespace vekt::fs
