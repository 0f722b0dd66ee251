/*
 * Draws random numbers and keys, and derives further keys with SHA-256. Nothing is kept between
 * calls. Drawn and derived keys are both 32 bytes long, the size the cipher takes.
 */
#include "security/key_material.h"

#include <endian.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

#include "proto/security.pb.h"
#include "security/crypto/aes.h"
#include "security/crypto/secure_random.h"
#include "security/crypto/sha256.h"

namespace vekt::fs {

uint64_t KeyMaterial::GenerateRandomNumber() {
  std::array<uint8_t, sizeof(uint64_t)> bytes;
  FillRandomOrDie(bytes);
  return std::bit_cast<uint64_t>(bytes);
}

void KeyMaterial::GenerateRandomKey(Key* key) {
  std::string& bytes = *key->mutable_key();
  bytes.resize(kCipherKeySize);
  FillRandomOrDie({reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()});
}

int KeyMaterial::GenerateRandomBlock(uint8_t* buf, int len) { return generateRandom(buf, len); }

int KeyMaterial::GetHash(int /*hashType*/, const uint8_t* inBuf, int inBufLen, uint8_t* outBuf,
                         int outBufLen) {
  if (outBufLen < kSha256Size) return ENOSPC;
  // A negative length must stop here, as the cast below would turn -1 into 4294967295.
  if (inBufLen < 0) return EINVAL;
  return sha256(inBuf, static_cast<uint32_t>(inBufLen), outBuf);
}

int KeyMaterial::GetTierTokenKey(const Key* inKey, uint64_t time, Key* outKey) {
  if (inKey == nullptr || inKey->key().size() < kCipherKeySize) return EINVAL;
  const uint64_t prefix = htole64(time);
  // Bytes 0 to 7 take the time, 8 to 39 the key. Time 1 is hashed as 01 and seven zero bytes on
  // any machine.
  uint8_t block[sizeof prefix + kCipherKeySize];
  std::memcpy(block, &prefix, sizeof prefix);
  std::memcpy(block + sizeof prefix, inKey->key().data(), kCipherKeySize);
  uint8_t digest[kSha256Size];
  if (int err = sha256(block, sizeof block, digest)) return err;
  // The input key was copied into the block, so `outKey` may be the same object as `inKey`.
  outKey->set_key(digest, sizeof digest);
  return 0;
}

}  // namespace vekt::fs
