#pragma once

// The key store's own cryptography: AES-256-GCM sealing in the form IV (16), ciphertext, tag (16)
// with no additional data; PBKDF2 key derivation; SHA-256; checks and summaries of PEM files.
// Any thread may call. Results are 0, EINVAL (a size, an empty input) or EIO (OpenSSL refused a
// step, or a tag does not match); a failed call's output is to be discarded.

#include <cstddef>
#include <cstdint>

#include "vekt/export.h"

typedef struct asn1_string_st ASN1_TIME;

namespace vekt::fs {

inline constexpr int kPbkdf2Rounds = 10000;

VEKT_EXPORT uint32_t gcm_get_encrypted_buffer_length(uint32_t plaintext_len);
// 0 for anything shorter than the IV and the tag.
VEKT_EXPORT uint32_t gcm_get_plaintext_buffer_length(uint32_t ciphertext_len);

// Reads 32 bytes of `key`. The lengths are the capacity on entry and the bytes written on return.
[[nodiscard]] VEKT_EXPORT int gcm_encrypt(const unsigned char* plaintext, uint32_t plaintext_len,
                                          const unsigned char* key, unsigned char* ciphertext,
                                          uint32_t* ciphertext_len);
[[nodiscard]] VEKT_EXPORT int gcm_decrypt(const unsigned char* ciphertext, uint32_t ciphertext_len,
                                          const unsigned char* key, unsigned char* plaintext,
                                          uint32_t* plaintext_len);

// PBKDF2-HMAC-SHA512 of `passwdLength` bytes with the text `salt`, 10000 rounds, 32 bytes out.
// EINVAL when `keyLen` is below 32, EIO when the derivation fails.
[[nodiscard]] VEKT_EXPORT int getAESKeyFromPassword(const char* passwd, int passwdLength,
                                                    const char* salt, unsigned char* key,
                                                    int keyLen);

// Logs `str` and OpenSSL's queue of errors; returns `err`.
VEKT_EXPORT int handleErrors(const char* str, int err);

// 0, or -1 when the digest cannot be computed.
[[nodiscard]] VEKT_EXPORT int computeSHA256Checksum(const uint8_t* inData, int32_t inDataLen,
                                                    uint8_t* outDigest, uint32_t* outDigestLen);

VEKT_EXPORT bool is_certificate_valid(const char* certificate_path);
VEKT_EXPORT bool is_privatekey_valid(const char* private_key_path);
// Subject, issuer, version, signature algorithm and validity on standard output. 0 or -1.
VEKT_EXPORT int print_certificate(int indent, const char* cert);
// OpenSSL's text of a time; empty when it cannot be printed.
VEKT_EXPORT void convert_ASN1TIME_to_string(const ASN1_TIME* asnTime, char* buffer, size_t len);

}  // namespace vekt::fs
