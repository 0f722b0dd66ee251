#pragma once

// Base64. Any thread may call.

#include <cstdint>
#include <string>
#include <string_view>

#include "vekt/export.h"

namespace vekt::fs {

// The standard alphabet and padding, without line breaks or a terminating NUL. `*outBufLen` is
// the capacity on entry and the bytes written on return. Results are 0, EINVAL for too small a
// capacity, or EIO for a text that does not decode; the decoder passes over white space.
[[nodiscard]] VEKT_EXPORT int encodeBase64(const uint8_t* inBuf, uint32_t inBufLen, char* outBuf,
                                           uint32_t* outBufLen);
[[nodiscard]] VEKT_EXPORT int decodeBase64(const char* inBuf, uint32_t inBufLen, uint8_t* outBuf,
                                           uint32_t* outBufLen);

// The decoded length that a text announces by its size and padding.
VEKT_EXPORT int getDecodedLength(const char* data, int encodedDataLen);

// The standard alphabet ("+", "/", pad "=") or the URL one ("-", "_", pad "."), always padded.
// The PEM and MIME forms break the standard text every 64 or 76 characters.
VEKT_EXPORT std::string base64_encode(const unsigned char* bytes_to_encode, unsigned int in_len,
                                      bool url);
VEKT_EXPORT std::string base64_encode(const std::string& s, bool url);
VEKT_EXPORT std::string base64_encode_pem(const std::string& s);
VEKT_EXPORT std::string base64_encode_mime(const std::string& s);
// Takes either alphabet and either pad, and padded texts one after another. EINVAL, with `out`
// empty, for a character outside the alphabets (line breaks included) or a cut group.
[[nodiscard]] VEKT_EXPORT int base64_decode(std::string_view s, std::string* out);

}  // namespace vekt::fs
