// Copies of caller bytes, taken by cells, puts and results. Both return arrays that the caller
// frees with delete[].
#pragma once

#include <cstdint>

namespace vekt::fs {

// `needLen` bytes starting `startOffset` bytes into `buf`, with no terminator; a zero-length array
// for 0. Null if `buf` is null or `startOffset` > `needLen`.
char* duplicateBuffer(const unsigned char* buf, uint64_t needLen, uint64_t startOffset);

// `strLen` characters of `str` and a terminating zero; `str` need not be terminated. Null if `str`
// is null.
char* duplicateString(const char* str, uint64_t strLen);

}  // namespace vekt::fs
