#pragma once

// Reading and writing an iovec list as one stream of bytes. A position is an element index and an
// offset in that element; at the end of an element it moves on only when more bytes are needed.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "vekt/export.h"

namespace vekt::fs {

// A position at which reading stops.
struct end_marker {
  int iovIdx;
  size_t idx;
};

// EINVAL for an element without a base, even an empty one, and for a total of 4 GiB or more.
[[nodiscard]] VEKT_EXPORT int findTotalLengthIov(const iovec* iov, int iovLen, uint32_t* size);

// Writes what fits; EINVAL when that is not all.
[[nodiscard]] VEKT_EXPORT int writeToIov(const iovec* iov, int iovLen, int* iovIdx, size_t* idx,
                                         const uint8_t* buf, size_t len);

// Reads up to `bufLen` bytes. A short read is no failure. Meeting `end`, which may be null, leaves
// the position exhausted.
[[nodiscard]] VEKT_EXPORT int readFromIov(uint8_t* buf, size_t bufLen, const iovec* iov, int iovLen,
                                          int* iovIdx, size_t* idx, const end_marker* end,
                                          size_t* readLen);

}  // namespace vekt::fs
