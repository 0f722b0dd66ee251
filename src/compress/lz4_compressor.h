#pragma once

#include "compress/compressor.h"

namespace vekt::fs {

// The LZ4 block format, without a frame. Every block decodes to exactly CompressChunkSize bytes.
class LZ4Compressor final : public BaseCompressor {
 public:
  int Compress(const uint8_t* inBuf, unsigned inLen, iovec* ovec, int nvec, uint16_t* retLen,
               uint32_t* crc, CompressorScratchMem* scratch) const override;
  int Decompress(const iovec* ivec, int nvec, uint8_t* outBuf, int outLen,
                 CompressorScratchMem* scratch) const override;
};

}  // namespace vekt::fs
