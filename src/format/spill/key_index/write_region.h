#pragma once

#include <sys/uio.h>

#include <cstdint>

namespace vekt::fs {

// One contiguous piece of a spill file that the caller writes at `offset`. A region of length 0
// carries only `needFlush` and `writeDone`; its other fields are left from an earlier region and
// mean nothing.
struct SpillWriteRegion {
  void Init(uint64_t offsetArg, uint32_t lenArg, uint32_t padLenArg, uint32_t numIovArg,
            iovec* iovsArg, bool canCompressArg, uint8_t compressorTypeArg,
            bool markCompressFailedArg, bool needFlushArg, bool writeDoneArg) {
    *this = {.offset = offsetArg,
             .len = lenArg,
             .padLen = padLenArg,
             .iovs = iovsArg,
             .numIov = numIovArg,
             .canCompress = canCompressArg,
             .markCompressFailed = markCompressFailedArg,
             .needFlush = needFlushArg,
             .writeDone = writeDoneArg,
             .compressorType = compressorTypeArg};
  }
  void InitZeroLen(bool needFlushArg, bool writeDoneArg) {
    len = 0;
    needFlush = needFlushArg;
    writeDone = writeDoneArg;
  }

  uint64_t offset = 0;
  uint32_t len = 0;
  // Bytes behind the data, up to where the next region may start, that are left unwritten.
  uint32_t padLen = 0;
  // Only the last may be partly used. A family's data or a key index of many chunks gives more
  // buffers than one vectored write takes (IOV_MAX); the caller writes them in batches.
  iovec* iovs = nullptr;
  uint32_t numIov = 0;
  uint32_t canCompress : 1 = 0;
  uint32_t markCompressFailed : 1 = 0;
  // Everything handed out so far is to be written out before the next region.
  uint32_t needFlush : 1 = 0;
  uint32_t writeDone : 1 = 0;  // The last region of its producer.
  uint8_t compressorType = 0;  // A FileCompressionType, with canCompress.
};

}  // namespace vekt::fs
