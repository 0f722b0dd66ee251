#pragma once

// AES-256 in its three modes. Any thread may call. Results are 0, EINVAL (a size or a list shape)
// or EIO (OpenSSL refused a step, or a tag does not match); discard the output of a failed call.
//
// Exactly 32 bytes are read from each key, whatever its length argument says, and 16 from each IV.
// A length passed by pointer is the output's capacity on entry and the bytes written on return.
// An empty input gives an empty output. Input and output must not overlap.

#include <sys/uio.h>

#include <cstdint>

#include "vekt/export.h"

namespace vekt::fs {

inline constexpr int kCipherKeySize = 32;
inline constexpr int kCipherIvSize = 16;
inline constexpr int kGcmTagSize = 16;
inline constexpr int kGcmOverhead = kCipherIvSize + kGcmTagSize;

// GCM with a 16-byte IV and no additional data. The sealed form is IV, ciphertext, tag; the
// length-preserving form is that ciphertext alone. Lists may be cut anywhere.
VEKT_EXPORT uint32_t getGCMEncryptedBufLen(uint32_t plaintext_len);
[[nodiscard]] VEKT_EXPORT int gcmEncrypt(const uint8_t* plaintext, uint32_t plaintext_len,
                                         const uint8_t* key, int keyLen, const uint8_t* iv,
                                         uint8_t* ciphertext, uint32_t* ciphertext_len,
                                         bool lengthPreserving = false);
[[nodiscard]] VEKT_EXPORT int gcmEncrypt(const iovec* inIov, int inIovLen, const uint8_t* key,
                                         int keyLen, const uint8_t* iv, const iovec* outIov,
                                         int outIovLen, int* encryptedLength);
[[nodiscard]] VEKT_EXPORT int gcmDecrypt(const uint8_t* ciphertext, uint32_t ciphertext_len,
                                         const uint8_t* key, int keyLen, uint8_t* plaintext,
                                         uint32_t* plaintext_len);
// `decryptedLength` may be null.
[[nodiscard]] VEKT_EXPORT int gcmDecrypt(const iovec* inIov, int inIovLen, const uint8_t* key,
                                         int keyLen, const iovec* outIov, int outIovLen,
                                         int* decryptedLength);

// The length-preserving form of GCM. Nothing is verified.
[[nodiscard]] VEKT_EXPORT int LPEncrypt(const uint8_t* plaintext, uint32_t plaintext_len,
                                        const uint8_t* key, int keyLen, const uint8_t* iv,
                                        uint8_t* ciphertext, uint32_t* ciphertext_len);
[[nodiscard]] VEKT_EXPORT int LPDecrypt(const uint8_t* ciphertext, uint32_t ciphertext_len,
                                        const uint8_t* key, int keyLen, const uint8_t* iv,
                                        uint8_t* plaintext, uint32_t* plaintext_len);

// Counter mode; `iv` is the first counter block.
[[nodiscard]] VEKT_EXPORT int FPEncrypt(const uint8_t* plaintext, uint32_t plaintext_len,
                                        const uint8_t* key, int keyLen, const uint8_t* iv,
                                        uint8_t* ciphertext, uint32_t* ciphertext_len);
[[nodiscard]] VEKT_EXPORT int FPDecrypt(const uint8_t* ciphertext, uint32_t ciphertext_len,
                                        const uint8_t* key, int keyLen, const uint8_t* iv,
                                        uint8_t* plaintext, uint32_t* plaintext_len);

// XTS; `iv` is the tweak. Despite the names `keyT` keys the data and `keyC` the tweak, and stored
// data depends on that.
[[nodiscard]] VEKT_EXPORT int XTSEncrypt(const uint8_t* plaintext, uint32_t plaintext_len,
                                         const uint8_t* keyC, int keyCLen, const uint8_t* keyT,
                                         int keyTLen, const uint8_t* iv, uint8_t* ciphertext,
                                         uint32_t* ciphertext_len);
[[nodiscard]] VEKT_EXPORT int XTSDecrypt(const uint8_t* ciphertext, uint32_t ciphertext_len,
                                         const uint8_t* keyC, int keyCLen, const uint8_t* keyT,
                                         int keyTLen, const uint8_t* iv, uint8_t* plaintext,
                                         uint32_t* plaintext_len);

}  // namespace vekt::fs
