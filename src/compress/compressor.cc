/*
 * Rejects unknown codes and impossible counts, replaces a null scratch with the calling thread's
 * own block and passes the call to the format that the code selects.
 */
#include "compress/compressor.h"

#include <cerrno>

#include "compress/lz4_compressor.h"
#include "compress/lzf.h"
#include "compress/zlib_compressor.h"

namespace vekt::fs {
namespace {

constexpr LZF lzfCompressor;
constexpr LZ4Compressor lz4Compressor;
constexpr ZLIBCompressor zlibCompressor;

// Indexed by the code itself, so the order must follow CompressionType. Codes 0 and 1 share LZF;
// an entry left out would be a null pointer.
constexpr const BaseCompressor* kByType[CompressionType::MaxVal + 1] = {
    &lzfCompressor, &lzfCompressor, &lz4Compressor, &zlibCompressor};

}  // namespace

int Compressor::Compress(uint32_t type, const uint8_t* inBuf, unsigned inLen, iovec* ovec, int nvec,
                         uint16_t* retLen, uint32_t* crc, CompressorScratchMem* scratch) {
  if (type > CompressionType::MaxVal || nvec < 0) return -EINVAL;
  if (scratch == nullptr) scratch = CreateCompressScratchMem();
  return kByType[type]->Compress(inBuf, inLen, ovec, nvec, retLen, crc, scratch);
}

int Compressor::Decompress(uint32_t type, const iovec* ivec, int nvec, uint8_t* outBuf, int outLen,
                           CompressorScratchMem* scratch) {
  // Only the first piece is tested for being empty; a later one may be.
  if (type > CompressionType::MaxVal || nvec < 1 || ivec[0].iov_len == 0 || outLen < 0) {
    return -EINVAL;
  }
  if (scratch == nullptr) scratch = CreateCompressScratchMem();
  return kByType[type]->Decompress(ivec, nvec, outBuf, outLen, scratch);
}

}  // namespace vekt::fs
