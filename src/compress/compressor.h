#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "compress/compression_type.h"
#include "compress/scratch.h"

namespace vekt::fs {

// Compresses and decompresses one block by its compression code. Any thread may call it; a null
// `scratch` means the calling thread's own block.
//
// Unlike the rest of the library, failures are negative:
//   -E2BIG   the output saves under an eighth or does not fit the pieces; a malformed LZF block
//   -EINVAL  an unknown code (OFF included), no input, or an LZF block in more than two pieces
//   -EBADE   fewer bytes came out than expected; a corrupt LZ4 block
//   -2..-6   zlib's own codes
class Compressor {
 public:
  // Fills the pieces in order and returns 0, with the compressed length in `retLen` and the XOR
  // checksum of the compressed bytes in `crc` (either may be null). Only inputs of at most
  // CompressChunkSize bytes, for LZ4 of exactly that many, can be decompressed again.
  [[nodiscard]] static int Compress(uint32_t type, const uint8_t* inBuf, unsigned inLen,
                                    iovec* ovec, int nvec, uint16_t* retLen, uint32_t* crc,
                                    CompressorScratchMem* scratch = nullptr);

  // Returns `outLen`, the length that the caller expects. The decoders may write past it:
  // `outBuf` must have room for CompressChunkSize bytes (for LZF, outLen + 264 suffices where that
  // is less). The input may be hostile. Its checksum is not verified here.
  [[nodiscard]] static int Decompress(uint32_t type, const iovec* ivec, int nvec, uint8_t* outBuf,
                                      int outLen, CompressorScratchMem* scratch = nullptr);
};

// One block format behind Compressor, which has checked the counts and supplies `scratch`.
class BaseCompressor {
 public:
  virtual int Compress(const uint8_t* inBuf, unsigned inLen, iovec* ovec, int nvec,
                       uint16_t* retLen, uint32_t* crc, CompressorScratchMem* scratch) const = 0;
  virtual int Decompress(const iovec* ivec, int nvec, uint8_t* outBuf, int outLen,
                         CompressorScratchMem* scratch) const = 0;

 protected:
  ~BaseCompressor() = default;
};

}  // namespace vekt::fs
