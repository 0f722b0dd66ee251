#pragma once

#include <atomic>

#include "compress/compressor.h"
#include "vekt/export.h"

namespace vekt::fs {

// The zlib stream format with an 8 KiB window.
class ZLIBCompressor final : public BaseCompressor {
 public:
  int Compress(const uint8_t* inBuf, unsigned inLen, iovec* ovec, int nvec, uint16_t* retLen,
               uint32_t* crc, CompressorScratchMem* scratch) const override;
  int Decompress(const iovec* ivec, int nvec, uint8_t* outBuf, int outLen,
                 CompressorScratchMem* scratch) const override;
};

// Successful calls so far, for inspection from outside.
extern VEKT_EXPORT std::atomic<uint64_t> zlibDeflateCount;
extern VEKT_EXPORT std::atomic<uint64_t> zlibInflateCount;

}  // namespace vekt::fs
