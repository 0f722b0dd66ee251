// The compressed body of a document: a descriptor, then chunks that are compressed one by one.
//
//   'Z', type << 4 | chunk size / 8192, u16 chunks, u16 plain size of the last, u16 stored size...
//
// A chunk whose stored size equals its plain size is not compressed. Any other yields a whole
// chunk: the last one is padded with zeros before it is compressed.
#pragma once

#include <cstdint>

#include "base/string_ref.h"
#include "compress/compression_type.h"
#include "format/byte_io.h"
#include "vekt/export.h"

namespace vekt::fs {

// A descriptor as read. It points into the reader's buffer.
class VEKT_EXPORT RowColCompressionDesc {
 public:
  static constexpr uint8_t kMagic = 0x5A;
  static constexpr uint32_t kFixedSize = 6;

  static bool IsValidCompressionType(uint32_t type) { return type <= CompressionType::MaxVal; }
  static bool IsValidChunkSize(uint16_t size) { return size != 0 && size % CompressChunkSize == 0; }
  static uint8_t EncodeFlags(uint32_t type, uint16_t chunkSize) {
    return type << 4 | chunkSize / CompressChunkSize;
  }
  // The largest descriptor that `inputSz` bytes need.
  static uint32_t ComputeSerializedSize(uint32_t inputSz) {
    return kFixedSize + 2 * ((uint64_t{inputSz} + CompressChunkSize - 1) / CompressChunkSize);
  }

  [[nodiscard]] int Deserialize(ByteReader* in);
  // EINVAL unless `bytesLeft` holds all chunks and each could yield what it claims. Only then are
  // the sizes fit to allocate by.
  [[nodiscard]] int CheckChunks(size_t bytesLeft) const;

  uint32_t compressionType() const { return compressionType_; }
  uint32_t chunkSize() const { return chunkSize_; }
  uint32_t nChunks() const { return nChunks_; }
  uint32_t compressedSize(uint32_t i) const { return LoadLittleEndian<uint16_t>(sizes_ + 2 * i); }
  uint32_t uncompressedSize(uint32_t i) const { return i + 1 == nChunks_ ? ulenLast_ : chunkSize_; }
  uint32_t TotalUncompressedSize() const {
    return nChunks_ == 0 ? 0 : RoomNeeded() - chunkSize_ + ulenLast_;
  }
  uint32_t RoomNeeded() const { return nChunks_ * chunkSize_; }

 private:
  uint32_t compressionType_ = 0;
  uint32_t chunkSize_ = CompressChunkSize;
  uint16_t nChunks_ = 0;
  uint16_t ulenLast_ = 0;
  const uint8_t* sizes_ = nullptr;
};

// Any thread may call these.
class VEKT_EXPORT RowColCompressor {
 public:
  // `outBufSz` must hold the input and ComputeSerializedSize of it. EINVAL if it does not, or if
  // the type, the chunk size or the number of chunks cannot be stored.
  [[nodiscard]] static int Compress(const StringRef& inBuf, uint32_t compressionType,
                                    uint16_t chunkSize, char* outBuf, uint32_t outBufSz,
                                    uint32_t* usedSzp);

  // `outBufSz` must hold the body rounded up to whole chunks.
  [[nodiscard]] static int Decompress(ByteReader* in, char* outBuf, uint32_t outBufSz,
                                      uint32_t* usedSzp);
  [[nodiscard]] static int DecompressToArena(ByteReader* in, Arena* arena, StringRef* body);

  // Room to decompress `size` bytes that were cut into the usual chunks.
  static uint32_t ComputeBufSizeForDecompression(uint32_t size) { return size + CompressChunkSize; }
};

}  // namespace vekt::fs
