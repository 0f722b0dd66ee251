/*
 * Compresses into the staging buffer and scatters the result over the caller's pieces; on the way
 * back gathers the pieces and decodes straight into the caller's buffer.
 */
#include "compress/lz4_compressor.h"

#include <lz4.h>

#include <cerrno>

#include "compress/block_io.h"

namespace vekt::fs {

int LZ4Compressor::Compress(const uint8_t* inBuf, unsigned inLen, iovec* ovec, int nvec,
                            uint16_t* retLen, uint32_t* crc, CompressorScratchMem* scratch) const {
  // Keeps the cast to int below from turning negative.
  if (inLen > LZ4_MAX_INPUT_SIZE) return -E2BIG;
  auto& staging = scratch->lz4Scratch.ioBuf;
  // The library keeps its table on the stack.
  const int len =
      LZ4_compress_default(reinterpret_cast<const char*>(inBuf), reinterpret_cast<char*>(staging),
                           static_cast<int>(inLen), sizeof(staging));
  // The library returns 0 when the block does not fit the staging buffer.
  if (len <= 0) return -E2BIG;
  return ScatterBlock({staging, static_cast<size_t>(len)}, inLen, ovec, nvec, retLen, crc);
}

int LZ4Compressor::Decompress(const iovec* ivec, int nvec, uint8_t* outBuf, int outLen,
                              CompressorScratchMem* scratch) const {
  if (outLen > CompressChunkSize) return -EBADE;
  const auto block = GatherBlock(ivec, nvec, scratch->lz4Scratch.ioBuf);
  // Partial, because padding may follow the block.
  const int produced = LZ4_decompress_safe_partial(
      reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(outBuf),
      static_cast<int>(block.size()), CompressChunkSize, CompressChunkSize);
  // A full chunk must come out even when `outLen` is smaller: with `outLen` 100 the whole chunk is
  // still written and 100 returned.
  return produced == CompressChunkSize ? outLen : -EBADE;
}

}  // namespace vekt::fs
