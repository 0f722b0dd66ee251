/*
 * Walks an iovec list as a continuous byte stream, copying between it and flat buffers. The caller
 * owns the position, an element index and an offset, and passes it back in, so consecutive calls
 * continue where the last one stopped.
 */
#include "security/crypto/iov_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "security/crypto/crypto_error.h"

namespace vekt::fs {

int findTotalLengthIov(const iovec* iov, int iovLen, uint32_t* size) {
  *size = 0;
  if (iov == nullptr && iovLen > 0) return EINVAL;
  for (int i = 0; i < iovLen; ++i) {
    // Subtracting from the maximum keeps the test itself from overflowing. On failure `size` holds
    // the sum so far.
    if (iov[i].iov_base == nullptr || iov[i].iov_len > UINT32_MAX - *size) return EINVAL;
    *size += static_cast<uint32_t>(iov[i].iov_len);
  }
  return 0;
}

int writeToIov(const iovec* iov, int iovLen, int* iovIdx, size_t* idx, const uint8_t* buf,
               size_t len) {
  while (len > 0) {
    if (*iovIdx < 0 || *iovIdx >= iovLen) {
      return handleErrorsCrypto("iov does not have enough length to write", EINVAL);
    }
    const iovec& element = iov[*iovIdx];
    if (element.iov_len < *idx) {
      return handleErrorsCrypto("error has occured while writing, sizeLeft < 0", EINVAL);
    }
    // Steps over used-up and empty elements alike. After 4 bytes fill a 4-byte element the
    // position rests at (0, 4), and the next write moves it to (1, 0).
    if (element.iov_len == *idx) {
      ++*iovIdx;
      *idx = 0;
      continue;
    }
    const size_t n = std::min(element.iov_len - *idx, len);
    std::memcpy(static_cast<uint8_t*>(element.iov_base) + *idx, buf, n);
    *idx += n;
    buf += n;
    len -= n;
  }
  return 0;
}

int readFromIov(uint8_t* buf, size_t bufLen, const iovec* iov, int iovLen, int* iovIdx, size_t* idx,
                const end_marker* end, size_t* readLen) {
  *readLen = 0;
  while (*readLen < bufLen && *iovIdx != iovLen) {
    if (*iovIdx < 0 || *iovIdx > iovLen) {
      return handleErrorsCrypto("invalid state for readFromIov, iovIdx > iovLen", EINVAL);
    }
    const iovec& element = iov[*iovIdx];
    if (element.iov_len < *idx) {
      return handleErrorsCrypto("invalid state for readFromIov, idx > iov_len", EINVAL);
    }
    if (element.iov_len == *idx) {
      ++*iovIdx;
      *idx = 0;
      continue;
    }
    size_t n = std::min(element.iov_len - *idx, bufLen - *readLen);
    // Reaching the marker exactly counts as meeting it. From (0, 2) with the end at (0, 6) and 8
    // bytes at hand, `n` drops to 4; a position already beyond the marker yields 0.
    const bool meetsEnd = end != nullptr && (*iovIdx > end->iovIdx ||
                                             (*iovIdx == end->iovIdx && *idx + n >= end->idx));
    if (meetsEnd) n = *iovIdx == end->iovIdx && end->idx > *idx ? end->idx - *idx : 0;
    std::memcpy(buf + *readLen, static_cast<const uint8_t*>(element.iov_base) + *idx, n);
    *readLen += n;
    *idx += n;
    if (meetsEnd) {
      *iovIdx = iovLen;
      *idx = 0;
    }
  }
  return 0;
}

}  // namespace vekt::fs
