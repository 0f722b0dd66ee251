// Compression of serialised documents. The header is copied as it is, but for its compression flag.

#include "format/document/document_reader.h"
#include "format/document/row_col_compressor.h"

namespace vekt::fs {
namespace {

constexpr size_t kMinCompressedDocSize = 32;
// 256 << 20 is 268435456 bytes, header included, since the whole input is measured against it.
constexpr size_t kMaxCompressedDocSize = 256 << 20;

bool IsCompressed(StringRef doc) {
  // The flag sits in the first byte, which an empty document does not have.
  return !doc.empty() && (doc.data()[0] & RootTimeDescriptor::HasCompressionMask) != 0;
}

// The scratch root only receives the parsed header; what callers use is the reader's position,
// left at the first byte after the header.
int SkipHeader(ByteReader* in) {
  Document root(nullptr, true, false);
  // Times may be stored against a row time that only the eventual reader supplies.
  root.SetRowTs(kRefTime);
  DocumentSerializeContext ctx;
  return ParseDocHeader(&root, in, &ctx);
}

void CopyHeaderFlipped(StringRef doc, size_t headerSize, char* out) {
  memcpy(out, doc.data(), headerSize);
  // XOR sets the flag when compressing and clears it when decompressing, so callers must have
  // tested the flag first, and the header must have at least one byte.
  out[0] ^= RootTimeDescriptor::HasCompressionMask;
}

}  // namespace

StringRef Document::CompressSerializedDoc(const StringRef& in, bool /*storeFullTs*/,
                                          uint32_t compressionType, Arena* arena) {
  ByteReader reader(in.data(), in.size());
  if (!RowColCompressionDesc::IsValidCompressionType(compressionType) || IsCompressed(in) ||
      in.size() < kMinCompressedDocSize || in.size() > kMaxCompressedDocSize ||
      SkipHeader(&reader) != 0) {
    return in;
  }
  const size_t headerSize = reader.CurrentOffset();
  const StringRef body = in.view().substr(headerSize);
  const uint32_t room = body.size() + RowColCompressionDesc::ComputeSerializedSize(body.size());
  char* out = arena->Allocate(headerSize + room);
  CopyHeaderFlipped(in, headerSize, out);
  uint32_t used = 0;
  const int err = RowColCompressor::Compress(body, compressionType, CompressChunkSize,
                                             out + headerSize, room, &used);
  // On failure the caller gets its own bytes back, still marked as plain, because the flag was
  // changed only in the copy.
  return err != 0 ? in : StringRef(out, headerSize + used);
}

int Document::ComputeSizePostUncompression(const StringRef& in, bool* isCompressedp,
                                           uint32_t* retSzp) {
  uint32_t size = in.size();
  if (IsCompressed(in)) {
    ByteReader reader(in.data(), in.size());
    if (int err = SkipHeader(&reader)) return err;
    // Taken before the descriptor is read, so that the descriptor itself is not counted: a 20-byte
    // header and chunks that unpack to 1000 bytes give 1020.
    size = reader.CurrentOffset();
    RowColCompressionDesc descriptor;
    if (int err = descriptor.Deserialize(&reader)) return err;
    if (int err = descriptor.CheckChunks(reader.BytesLeft())) return err;
    size += descriptor.TotalUncompressedSize();
  }
  *isCompressedp = IsCompressed(in);
  *retSzp = size;
  return 0;
}

int Document::DecompressSerializedDoc(const StringRef& in, char* outBuf, uint32_t outBufSz,
                                      uint32_t* usedSzp) {
  if (!IsCompressed(in)) {
    if (in.size() > outBufSz) return EINVAL;
    *usedSzp = in.view().copy(outBuf, in.size());
    return 0;
  }
  ByteReader reader(in.data(), in.size());
  if (int err = SkipHeader(&reader)) return err;
  const uint32_t headerSize = reader.CurrentOffset();
  // Keeps the header copy within `outBuf`, and the subtraction that gives the remaining room from
  // wrapping round.
  if (headerSize > outBufSz) return EINVAL;
  CopyHeaderFlipped(in, headerSize, outBuf);
  uint32_t bodySize = 0;
  const int err =
      RowColCompressor::Decompress(&reader, outBuf + headerSize, outBufSz - headerSize, &bodySize);
  // Set only on success; after an error here `outBuf` already holds the header, but `*usedSzp` is
  // unchanged.
  if (err == 0) *usedSzp = headerSize + bodySize;
  return err;
}

}  // namespace vekt::fs
