#pragma once

// Single-block pieces of AES, for programs that embed the library.

#include <cstdint>

#include "vekt/export.h"

namespace vekt::fs {

// Encrypts one 16-byte block under a 32-byte key. Returns 0, or -1 without a key schedule.
[[nodiscard]] VEKT_EXPORT int AESEncrypt(const uint8_t* plaintext, const uint8_t* key,
                                         uint8_t* ciphertext);

// The key expansion of FIPS 197: writes 44, 52 or 60 words for 128, 192 or 256 bits and returns
// the number of rounds, or -1 for any other size.
[[nodiscard]] VEKT_EXPORT int rijndaelKeySetupEnc(uint32_t* rk, const uint8_t* cipherKey,
                                                  int keyBits);

// GCM's counter step: adds one to the last four bytes of a 16-byte block, without carrying out.
VEKT_EXPORT void inc32(uint8_t* block);

}  // namespace vekt::fs
