// Copies of a few bytes, as a key suffix or a key entry is, without a call into the C library:
// at most 64 bytes move as two to four overlapping 16-byte pieces, or smaller ones.
#pragma once

#include <cstddef>
#include <cstring>

namespace vekt::fs {

inline void CopyShort(char* to, const char* from, size_t n) {
  if (n > 64) {
    memcpy(to, from, n);
  } else if (n > 32) {
    memcpy(to, from, 16);
    memcpy(to + 16, from + 16, 16);
    memcpy(to + n - 32, from + n - 32, 16);
    memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 16) {
    memcpy(to, from, 16);
    memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    memcpy(to, from, 8);
    memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    memcpy(to, from, 4);
    memcpy(to + n - 4, from + n - 4, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

}  // namespace vekt::fs
