#pragma once

#include <cstdint>

#include "security/security_fwd.h"
#include "vekt/export.h"

namespace vekt::fs {

// Random numbers, new keys, digests and derived keys. Any thread may call.
class VEKT_EXPORT KeyMaterial {
 public:
  // These two cannot fail: without any source of randomness they stop the process.
  static uint64_t GenerateRandomNumber();
  static void GenerateRandomKey(Key* key);
  // 0 or EIO.
  [[nodiscard]] static int GenerateRandomBlock(uint8_t* buf, int len);

  // SHA-256, whatever `hashType` says. ENOSPC for an output under 32 bytes.
  [[nodiscard]] static int GetHash(int hashType, const uint8_t* inBuf, int inBufLen,
                                   uint8_t* outBuf, int outBufLen);

  // The digest of `time`, little-endian, and the first 32 bytes of `inKey`; EINVAL with fewer.
  [[nodiscard]] static int GetTierTokenKey(const Key* inKey, uint64_t time, Key* outKey);
};

}  // namespace vekt::fs
