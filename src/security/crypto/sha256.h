#pragma once

#include <cstddef>
#include <cstdint>

#include "vekt/export.h"

namespace vekt::fs {

inline constexpr int kSha256Size = 32;

// Writes the 32-byte digest to `outBuf`. Returns 0 or EIO.
[[nodiscard]] VEKT_EXPORT int sha256(const uint8_t* inBuf, uint32_t inBufLen, uint8_t* outBuf);

// PBKDF2 with HMAC-SHA-512: `keyLength` bytes from `passwordLength` bytes of password and
// `saltLength` of salt. Returns 0 or EIO.
[[nodiscard]] VEKT_EXPORT int pbkdf2HmacSha512(const char* password, size_t passwordLength,
                                               const uint8_t* salt, size_t saltLength, int rounds,
                                               uint8_t* key, size_t keyLength);

}  // namespace vekt::fs
