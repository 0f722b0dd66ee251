#pragma once

#include <cstdint>

#include "vekt/export.h"

namespace vekt::fs {

inline constexpr int kSha256Size = 32;

// Writes the 32-byte digest to `outBuf`. Returns 0 or EIO.
[[nodiscard]] VEKT_EXPORT int sha256(const uint8_t* inBuf, uint32_t inBufLen, uint8_t* outBuf);

}  // namespace vekt::fs
