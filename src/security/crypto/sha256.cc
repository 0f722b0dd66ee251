/*
 * Wraps two OpenSSL primitives, a one-shot SHA-256 digest and a password-based key derivation,
 * turning their results into errno values.
 */
#include "security/crypto/sha256.h"

#include <cerrno>
#include <climits>

#include "ossl/ossl.h"
#include "security/crypto/crypto_error.h"

namespace vekt::fs {

int sha256(const uint8_t* inBuf, uint32_t inBufLen, uint8_t* outBuf) {
  SHA256_CTX context;
  if (ossl::SHA256_Init(&context) != 1) return handleErrorsCrypto("Cannot init SHA256", EIO);
  if (ossl::SHA256_Update(&context, inBuf, inBufLen) != 1) {
    return handleErrorsCrypto("Cannot update SHA256", EIO);
  }
  return ossl::SHA256_Final(outBuf, &context) == 1 ? 0
                                                   : handleErrorsCrypto("Cannot do SHA256", EIO);
}

int pbkdf2HmacSha512(const char* password, size_t passwordLength, const uint8_t* salt,
                     size_t saltLength, int rounds, uint8_t* key, size_t keyLength) {
  // OpenSSL takes these lengths as int, so larger ones return EINVAL before any work.
  if (passwordLength > INT_MAX || saltLength > INT_MAX || keyLength > INT_MAX) return EINVAL;
  // Each started 64 bytes of key cost `rounds` iterations: 32 bytes cost as much as 64, and 65
  // cost double.
  if (ossl::PKCS5_PBKDF2_HMAC(password, static_cast<int>(passwordLength), salt,
                              static_cast<int>(saltLength), rounds, ossl::EVP_sha512(),
                              static_cast<int>(keyLength), key) != 1) {
    return handleErrorsCrypto("Key derivation failed", EIO);
  }
  return 0;
}

}  // namespace vekt::fs
