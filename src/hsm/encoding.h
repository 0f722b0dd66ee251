#pragma once

// Hexadecimal and small text and file helpers of the key store (base64 is the security core's). Any
// thread may call; nothing is kept.

#include <cstdint>
#include <string>
#include <string_view>

#include "vekt/export.h"

namespace vekt::fs {

// Pairs of hexadecimal digits of either case to bytes. `*outBufferLength` is the capacity on entry
// and the bytes written on return. EINVAL for an odd length, a non-digit or too small a capacity,
// with nothing counted.
[[nodiscard]] VEKT_EXPORT int hexadecimalToBinary(const char* inHexBuffer, uint8_t* outBuffer,
                                                  uint32_t* outBufferLength);
// Two upper-case digits per byte and a terminating zero. `*outBufferLength` is the capacity on
// entry (at least twice the input and one) and the text's length on return; EINVAL otherwise.
[[nodiscard]] VEKT_EXPORT int binaryToHexadecimal(const uint8_t* inBinaryBuffer, int inBinaryLength,
                                                  char* outBuffer, uint32_t* outBufferLength);

// Without blank, tab, vertical tab, carriage return and line feed at either end.
VEKT_EXPORT std::string trim_whitespace(const std::string& line);

// A decimal from 1 to 65535 with no sign, blank or leading zero.
VEKT_EXPORT bool isValidPortNumber(const char* sPortNumber);

// The whole file into a zeroed buffer of `*buflen` bytes; with a null buffer, its size. 0, EFBIG
// when it does not fit, EIO when it shrank, else the errno of the failing call.
[[nodiscard]] VEKT_EXPORT int read_file_to_buffer(const char* path_name, char* buffer,
                                                  long* buflen);

// The user named by `vekt.daemon.user` in $VEKT_HOME/conf/daemon.conf. 0; ENOENT without the
// file, the key or the user; EINVAL for a line without "=" before it or an empty value; ENOMEM;
// or the user database's error.
[[nodiscard]] VEKT_EXPORT int get_vekt_uid_and_gid(uint32_t* pUID, uint32_t* pGID);

}  // namespace vekt::fs
