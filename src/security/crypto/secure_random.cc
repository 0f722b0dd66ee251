/*
 * Fills buffers with random bytes from OpenSSL, with the kernel as fallback for callers that
 * cannot handle an error.
 */
#include "security/crypto/secure_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "ossl/ossl.h"
#include "security/crypto/crypto_error.h"

namespace vekt::fs {

int generateRandom(uint8_t* buf, int len) {
  if (len == 0 || ossl::RAND_bytes(buf, len) == 1) return 0;
  return handleErrorsCrypto("Failed generateRandom", EIO);
}

void FillRandomOrDie(std::span<uint8_t> bytes) {
  if (generateRandom(bytes.data(), static_cast<int>(bytes.size())) == 0) return;
  // The fallback refills the whole span. getrandom may return fewer bytes than asked, so the span
  // shrinks by each result until empty.
  while (!bytes.empty()) {
    const ssize_t n = getrandom(bytes.data(), bytes.size(), 0);
    if (n >= 0) {
      bytes = bytes.subspan(static_cast<size_t>(n));
    } else if (errno != EINTR) {
      std::perror("No source of random bytes");
      std::abort();
    }
  }
}

}  // namespace vekt::fs
