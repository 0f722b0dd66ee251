/*
 * Scatters a staged block over the caller's pieces on output, and on input hands back one
 * contiguous view, copying only when the block may span several pieces. A view from GatherBlock
 * points into the first piece or into `staging`, so it lasts no longer than that memory.
 */
#include "compress/block_io.h"

#include <algorithm>
#include <cerrno>

#include "compress/compression_type.h"
#include "trace/xor_crc32.h"

namespace vekt::fs {

void ReportBlock(std::span<const uint8_t> block, uint16_t* retLen, uint32_t* crc) {
  if (retLen != nullptr) *retLen = static_cast<uint16_t>(block.size());
  if (crc != nullptr) {
    *crc = XorCrc32::Of(block.data(), block.size());
  }
}

int ScatterBlock(std::span<const uint8_t> block, size_t inLen, const iovec* ovec, int nvec,
                 uint16_t* retLen, uint32_t* crc) {
  if (block.size() > MaxCompressedLen(inLen)) return -E2BIG;
  std::span<const uint8_t> rest = block;
  for (int i = 0; i < nvec && !rest.empty(); ++i) {
    const size_t n = std::min(ovec[i].iov_len, rest.size());
    std::copy_n(rest.data(), n, static_cast<uint8_t*>(ovec[i].iov_base));
    rest = rest.subspan(n);
  }
  // When the pieces run out first, the checksum is withheld but the length still goes out.
  ReportBlock(block, retLen, rest.empty() ? crc : nullptr);
  return rest.empty() ? 0 : -E2BIG;
}

std::span<const uint8_t> GatherBlock(const iovec* ivec, int nvec, uint8_t* staging) {
  // A block worth keeping takes at most 8192 - 1024 = 7168 bytes, so a longer first piece holds
  // all of it and needs no copy.
  if (nvec > 1 && ivec[0].iov_len <= MaxCompressedLen(CompressChunkSize)) {
    return JoinPieces(ivec, nvec, staging);
  }
  // The libraries take 32-bit lengths.
  return {static_cast<const uint8_t*>(ivec[0].iov_base),
          std::min<size_t>(ivec[0].iov_len, INT32_MAX)};
}

std::span<const uint8_t> JoinPieces(const iovec* ivec, int nvec, uint8_t* staging) {
  size_t size = 0;
  for (int i = 0; i < nvec && size < CompressChunkSize; ++i) {
    const size_t n = std::min(ivec[i].iov_len, CompressChunkSize - size);
    std::copy_n(static_cast<const uint8_t*>(ivec[i].iov_base), n, staging + size);
    size += n;
  }
  return {staging, size};
}

}  // namespace vekt::fs
