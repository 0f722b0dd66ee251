#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "security/crypto/aes.h"
#include "security/security_fwd.h"
#include "vekt/export.h"

namespace vekt::fs {

// Seals and opens payloads: a 16-byte IV, the AES-256-GCM ciphertext and a 16-byte tag. An empty
// plaintext gives an empty payload, which opens with any key. Any thread may call; no lock is
// taken and nothing is allocated. Input and output must not overlap; lists may be cut anywhere;
// the result length may be null. Discard the output of a failed call.
class VEKT_EXPORT PayloadCipher {
 public:
  static constexpr int kMaxPlaintextSize = 1 << 28;

  static constexpr int GetEncryptedSize(int plainTextSize) {
    return plainTextSize == 0 ? 0 : static_cast<int>(int64_t{plainTextSize} + kGcmOverhead);
  }
  // Negative for the malformed sizes 1 to 31.
  static constexpr int GetDecryptedSize(int cipherTextSize) {
    return cipherTextSize == 0 ? 0 : static_cast<int>(int64_t{cipherTextSize} - kGcmOverhead);
  }

  // EINVAL for a null pointer or a key that is not 32 bytes long, E2BIG above
  // `kMaxPlaintextSize` without `encryptAll`, ENOSPC for too small an output, EIO from the cipher.
  [[nodiscard]] static int Encrypt(const Key* key, const uint8_t* inBuf, int inBufLen,
                                   uint8_t* outBuf, int outBufLen, int* encryptedLength);
  [[nodiscard]] static int Encrypt(const uint8_t* key, int keyLen, const uint8_t* inBuf,
                                   int inBufLen, uint8_t* outBuf, int outBufLen,
                                   int* encryptedLength, int encryptAll = 0);
  [[nodiscard]] static int Encrypt(const Key* key, const iovec* inIov, int inIovLen,
                                   const iovec* outIov, int outIovLen, int* encryptedLength);
  [[nodiscard]] static int Encrypt(const uint8_t* key, int keyLen, const iovec* inIov, int inIovLen,
                                   const iovec* outIov, int outIovLen, int* encryptedLength);

  // EIO for a wrong key or a changed byte; EINVAL for a short key, a malformed size or too small
  // an output.
  [[nodiscard]] static int Decrypt(const Key* key, const uint8_t* inBuf, int inBufLen,
                                   uint8_t* outBuf, int outBufLen, int* decryptedLength);
  [[nodiscard]] static int Decrypt(const uint8_t* key, int keyLen, const uint8_t* inBuf,
                                   int inBufLen, uint8_t* outBuf, int outBufLen,
                                   int* decryptedLength);
  [[nodiscard]] static int Decrypt(const Key* key, const iovec* inIov, int inIovLen,
                                   const iovec* outIov, int outIovLen, int* decryptedLength);

  // The ciphertext alone, `inBufLen` bytes, under the caller's 16-byte IV. Nothing is verified.
  [[nodiscard]] static int LPEncrypt(const Key* key, const uint8_t* inBuf, int inBufLen,
                                     const uint8_t* iv, uint8_t* outBuf, int outBufLen);
  [[nodiscard]] static int LPEncrypt(const uint8_t* key, int keyLen, const uint8_t* inBuf,
                                     int inBufLen, const uint8_t* iv, uint8_t* outBuf,
                                     int outBufLen);
  [[nodiscard]] static int LPDecrypt(const Key* key, const uint8_t* inBuf, int inBufLen,
                                     const uint8_t* iv, uint8_t* outBuf, int outBufLen);
  [[nodiscard]] static int LPDecrypt(const uint8_t* key, int keyLen, const uint8_t* inBuf,
                                     int inBufLen, const uint8_t* iv, uint8_t* outBuf,
                                     int outBufLen);
};

// Always true: only opening a payload can tell whether it is sound.
VEKT_EXPORT bool ValidEncryptedData(const uint8_t* iv, uint32_t size);

}  // namespace vekt::fs
