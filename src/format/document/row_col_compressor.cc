/*
 * Cuts a body into chunks, compresses each by itself and puts a descriptor in front, and undoes
 * this again. Reading has a fixed order on one shared reader: Deserialize checks the descriptor
 * and stops at the first chunk, CheckChunks holds the claimed sizes against the bytes that are
 * left, and only then does DecompressChunks run through the chunks. Failures come back as positive
 * error codes.
 */
#include "format/document/row_col_compressor.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "base/arena.h"
#include "compress/compressor.h"

namespace vekt::fs {
namespace {

// The best that deflate can do; the other compressors stay far below it.
constexpr uint32_t kMaxCompressionRatio = 1032;
// The largest body room a reader takes before it has seen the body decompress.
constexpr uint32_t kRoomTakenOnTrust = 64u << 20;

[[gnu::format(printf, 1, 2)]] int Refuse(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  return EINVAL;
}

// Stores one chunk at `out`, compressed if that makes it smaller, and returns its stored size.
uint16_t StoreChunk(std::string_view chunk, uint32_t type, uint32_t chunkSize, char* out) {
  // The decompressors yield blocks of one size only, so larger chunks stay plain.
  if (chunkSize == CompressChunkSize) {
    uint8_t padded[CompressChunkSize];
    const auto* block = reinterpret_cast<const uint8_t*>(chunk.data());
    // Only the last chunk can be short. A body of 10000 bytes leaves it 10000 - 8192 = 1808 bytes,
    // and 6384 zeros fill the block.
    if (chunk.size() < chunkSize) {
      std::fill(std::copy_n(block, chunk.size(), padded), std::end(padded), 0);
      block = padded;
    }
    uint8_t packed[CompressChunkSize];
    iovec room{packed, sizeof(packed)};
    uint16_t size = 0;
    // The size is held against the unpadded chunk and must be strictly smaller, because equal
    // sizes tell the reader that the chunk is plain.
    if (Compressor::Compress(type, block, chunkSize, &room, 1, &size, nullptr) >= 0 &&
        size < chunk.size()) {
      memcpy(out, packed, size);
      return size;
    }
  }
  return chunk.copy(out, chunk.size());
}

// With `advance` false every chunk lands on the same room, which then needs only one chunk's.
int DecompressChunks(const RowColCompressionDesc& desc, ByteReader* in, char* out,
                     bool advance = true) {
  for (uint32_t i = 0; i < desc.nChunks(); ++i, out += advance ? desc.chunkSize() : 0) {
    const uint32_t clen = desc.compressedSize(i);
    const uint32_t ulen = desc.uncompressedSize(i);
    const char* chunk = nullptr;
    if (in->ReadInPlace(&chunk, clen) != 0) return EINVAL;
    if (clen == ulen) {
      memcpy(out, chunk, clen);
      continue;
    }
    const iovec piece{const_cast<char*>(chunk), clen};
    // Yields a whole chunk even where ulen is smaller, since the last block was padded; this is
    // why callers provide room in whole chunks.
    const int result = Compressor::Decompress(desc.compressionType(), &piece, 1,
                                              reinterpret_cast<uint8_t*>(out), desc.chunkSize());
    if (result < 0) {
      printf("decompress failed %d for chunk %d clen %d ulen %d\n", result, i, clen, ulen);
      // Negative codes are turned into the positive ones used here, so -5 becomes 5, while -EBADE
      // is reported as EINVAL.
      return result == -EBADE ? EINVAL : -result;
    }
  }
  return 0;
}

}  // namespace

int RowColCompressionDesc::Deserialize(ByteReader* in) {
  uint8_t magic = 0;
  if (in->ReadInt(&magic) != 0 || magic != kMagic) {
    return Refuse("invalid magic in compression desc, expected %x found %x\n", kMagic, magic);
  }
  uint8_t flags = 0;
  (void)in->ReadInt(&flags);  // If it is missing, the chunk size is 0.
  compressionType_ = flags >> 4;
  // The low three bits count units of 8192: flags 0x23 give type 2 and chunks of 3 * 8192 = 24576.
  // The largest possible is 57344, so every valid plain size fits 16 bits.
  chunkSize_ = (flags & 7) * CompressChunkSize;
  if (!IsValidCompressionType(compressionType_)) {
    return Refuse("invalid compressionType %u from flags %u\n", compressionType_, flags);
  }
  if (!IsValidChunkSize(chunkSize_)) {
    return Refuse("invalid chunkSize %u from flags %u\n", chunkSize_, flags);
  }
  if (in->ReadInt(&nChunks_) != 0) return Refuse("input buf insufficient for nchunks\n");
  if (in->ReadInt(&ulenLast_) != 0) {
    return Refuse("input buf insufficient for uncompressedSz of last chunk\n");
  }
  if (ulenLast_ > chunkSize_) {
    return Refuse("uncompressedSz %u of last chunk is > chunkSize %u\n", ulenLast_, chunkSize_);
  }
  // Remembers where the size table starts. The loop then moves the reader past it, and
  // compressedSize works only as long as the reader's buffer lives.
  sizes_ = in->GetBuf() + in->CurrentOffset();
  for (uint32_t i = 0; i < nChunks_; ++i) {
    uint16_t clen = 0;
    if (in->ReadInt(&clen) != 0) {
      return Refuse("input buf insufficient for compressedSz for chunk %d\n", i);
    }
    if (clen > chunkSize_) {
      return Refuse("compressedSz %u of chunk at index %u is > chunkSize %u\n", clen, i,
                    chunkSize_);
    }
    if (clen > uncompressedSize(i)) {
      return Refuse("compressedSz %u of chunk at index %u is > uncompressedSz %u\n", clen, i,
                    ulenLast_);
    }
  }
  return 0;
}

int RowColCompressionDesc::CheckChunks(size_t bytesLeft) const {
  for (uint32_t i = 0; i < nChunks_; ++i) {
    const uint32_t clen = compressedSize(i);
    if (clen > bytesLeft) {
      return Refuse("input buffer incomplete for decompression of chunk %u expected %d found %zu\n",
                    i, clen, bytesLeft);
    }
    // A chunk of 7 bytes can yield at most 7 * 1032 = 7224 and may not claim 8192; one of 8 bytes
    // can reach 8256 and passes.
    if (clen == 0 || clen * kMaxCompressionRatio < uncompressedSize(i)) {
      return Refuse("decompress failed %d for chunk %d clen %d ulen %d\n", -EINVAL, i, clen,
                    uncompressedSize(i));
    }
    bytesLeft -= clen;
  }
  return 0;
}

int RowColCompressor::Compress(const StringRef& inBuf, uint32_t compressionType, uint16_t chunkSize,
                               char* outBuf, uint32_t outBufSz, uint32_t* usedSzp) {
  using Desc = RowColCompressionDesc;
  if (!Desc::IsValidCompressionType(compressionType) || !Desc::IsValidChunkSize(chunkSize)) {
    return EINVAL;
  }
  const size_t nChunks = (inBuf.size() + chunkSize - 1) / chunkSize;
  // The chunks start behind the table of sizes. No chunk is stored larger than its plain size, so
  // the test below covers the worst case.
  size_t used = Desc::kFixedSize + 2 * nChunks;
  if (nChunks > UINT16_MAX || used + inBuf.size() > outBufSz) return EINVAL;

  WriterContext descriptor{.buf = outBuf, .len = static_cast<uint32_t>(used)};
  ByteWriter out(CopyEncBytes, &descriptor);
  out.WriteInt(Desc::kMagic, 1);
  out.WriteInt(Desc::EncodeFlags(compressionType, chunkSize), 1);
  out.WriteInt(nChunks, 2);
  // For 20000 bytes and chunks of 8192 this is 20000 - 2 * 8192 = 3616. An exact multiple gives a
  // full chunk, not 0; an empty input has no chunks and needs the separate case.
  out.WriteInt(nChunks == 0 ? 0 : inBuf.size() - (nChunks - 1) * chunkSize, 2);
  for (size_t i = 0; i < nChunks; ++i) {
    const uint16_t stored = StoreChunk(inBuf.view().substr(i * chunkSize, chunkSize),
                                       compressionType, chunkSize, outBuf + used);
    out.WriteInt(stored, 2);
    used += stored;
  }
  *usedSzp = used;
  return 0;
}

int RowColCompressor::Decompress(ByteReader* in, char* outBuf, uint32_t outBufSz,
                                 uint32_t* usedSzp) {
  RowColCompressionDesc desc;
  if (int err = desc.Deserialize(in)) return err;
  // At most 65535 chunks of 57344 bytes come to 3758039040, so the product fits 32 bits.
  if (outBufSz < desc.RoomNeeded()) {
    return Refuse("output buffer insufficient for decompression, expected %d found %d\n",
                  desc.RoomNeeded(), outBufSz);
  }
  if (int err = desc.CheckChunks(in->BytesLeft())) return err;
  if (int err = DecompressChunks(desc, in, outBuf)) return err;
  *usedSzp = desc.TotalUncompressedSize();
  return 0;
}

int RowColCompressor::DecompressToArena(ByteReader* in, Arena* arena, StringRef* body) {
  RowColCompressionDesc desc;
  if (int err = desc.Deserialize(in)) return err;
  if (int err = desc.CheckChunks(in->BytesLeft())) return err;
  // Chunks that each may expand a thousandfold can still claim gigabytes from a few megabytes of
  // damaged input. A large claim is believed only once every chunk has decompressed.
  if (desc.RoomNeeded() > kRoomTakenOnTrust) {
    std::vector<char> scratch(size_t{desc.chunkSize()} + CompressChunkSize);
    // A copy, so the trial run leaves `in` at the first chunk for the real one.
    ByteReader probe = *in;
    if (int err = DecompressChunks(desc, &probe, scratch.data(), /*advance=*/false)) return err;
  }
  char* out = arena->Allocate(desc.RoomNeeded());
  *body = {out, desc.TotalUncompressedSize()};
  // `body` is already set here, so it counts only if this returns 0.
  return DecompressChunks(desc, in, out);
}

}  // namespace vekt::fs
