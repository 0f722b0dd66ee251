#include "security/crypto/sha256.h"

#include <cerrno>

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

}  // namespace vekt::fs
