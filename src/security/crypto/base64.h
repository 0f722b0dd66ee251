#pragma once

// Base64 with the standard alphabet and padding, without line breaks or a terminating NUL.
// `*outBufLen` is the capacity on entry and the bytes written on return. Results are 0, EINVAL
// for too small a capacity, or EIO for a text that does not decode.

#include <cstdint>

#include "vekt/export.h"

namespace vekt::fs {

[[nodiscard]] VEKT_EXPORT int encodeBase64(const uint8_t* inBuf, uint32_t inBufLen, char* outBuf,
                                           uint32_t* outBufLen);
[[nodiscard]] VEKT_EXPORT int decodeBase64(const char* inBuf, uint32_t inBufLen, uint8_t* outBuf,
                                           uint32_t* outBufLen);

// The decoded length that a text announces by its size and padding.
VEKT_EXPORT int getDecodedLength(const char* data, int encodedDataLen);

}  // namespace vekt::fs
