#pragma once

#include "compress/compressor.h"

namespace vekt::fs {

// The LZF block format: a sequence of tokens, without header or end marker.
//
//   000nnnnn                    n + 1 literal bytes follow
//   LLLddddd dddddddd           copy L + 2 bytes from d + 1 bytes back (L is 1 to 6)
//   111ddddd eeeeeeee dddddddd  the same with L = 7 + e
//
// A block lies in one or two pieces.
class LZF final : public BaseCompressor {
 public:
  int Compress(const uint8_t* inBuf, unsigned inLen, iovec* ovec, int nvec, uint16_t* retLen,
               uint32_t* crc, CompressorScratchMem* scratch) const override;
  int Decompress(const iovec* ivec, int nvec, uint8_t* outBuf, int outLen,
                 CompressorScratchMem* scratch) const override;
};

}  // namespace vekt::fs
