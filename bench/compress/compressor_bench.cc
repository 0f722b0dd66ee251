/*
 * Times the Compressor on single blocks beside direct calls to the LZF, LZ4 and zlib libraries.
 * Four functions of one signature, two for each side, return the bytes they produced, or 0 when
 * the compressor or library reports that a block failed, so BM_Block can run any of them. It
 * prepares 64 inputs before timing and cycles through them. The macro registers both sides of a
 * pair and the Comparison between them.
 */
#include <lz4.h>
#include <lzf.h>
#include <zlib.h>

#include "bench/support/compare.h"
#include "compress/compressor.h"
#include "tests/compress/sample_blocks.h"

namespace vekt::fs {
namespace {

using bench::Comparison;
using test::Bytes;
using Type = CompressionType;

constexpr int kBlock = CompressChunkSize;
// Enough different blocks that the branch predictor cannot learn them.
constexpr uint32_t kBlocks = 64;

// The output may not exceed one block. The length and checksum are read, if at all, only after
// Compress returns 0, since nothing sets them beforehand.
size_t Pack(uint8_t type, const Bytes& in, uint8_t* out) {
  iovec piece{out, kBlock};
  uint16_t len;
  uint32_t crc;
  return Compressor::Compress(type, in.data(), kBlock, &piece, 1, &len, &crc) == 0 ? len : 0;
}

size_t Unpack(uint8_t type, const Bytes& in, uint8_t* out) {
  const iovec piece{const_cast<uint8_t*>(in.data()), in.size()};
  // A negative result is an error and becomes 0, which BM_Block takes as a failed block.
  return std::max(0, Compressor::Decompress(type, &piece, 1, out, kBlock));
}

size_t LibraryPack(uint8_t type, const Bytes& in, uint8_t* out) {
  if (type == Type::LZF) return lzf_compress(in.data(), kBlock, out, kBlock);
  if (type == Type::LZ4) {
    return LZ4_compress_default(reinterpret_cast<const char*>(in.data()),
                                reinterpret_cast<char*>(out), kBlock, LZ4_compressBound(kBlock));
  }
  // The members not named here are null, which makes zlib use its own allocator. The stream is set
  // up and torn down for each block, and that is part of the time.
  z_stream stream{.next_in = const_cast<uint8_t*>(in.data()),
                  .avail_in = kBlock,
                  .next_out = out,
                  .avail_out = kBlock};
  deflateInit2(&stream, 6, Z_DEFLATED, 13, 6, Z_DEFAULT_STRATEGY);
  deflate(&stream, Z_FINISH);
  deflateEnd(&stream);
  return stream.total_out;
}

size_t LibraryUnpack(uint8_t type, const Bytes& in, uint8_t* out) {
  if (type == Type::LZF) return lzf_decompress(in.data(), in.size(), out, kBlock);
  if (type == Type::LZ4) {
    return std::max(0, LZ4_decompress_safe(reinterpret_cast<const char*>(in.data()),
                                           reinterpret_cast<char*>(out), in.size(), kBlock));
  }
  // len goes in as the room in out and comes back as the bytes written.
  uLongf len = kBlock;
  return uncompress(out, &len, in.data(), in.size()) == Z_OK ? len : 0;
}

void BM_Block(benchmark::State& state, size_t (*step)(uint8_t, const Bytes&, uint8_t*),
              uint8_t type) {
  // Twice a block, because LZ4_compressBound, the room that LibraryPack offers LZ4, is more than
  // one block.
  Bytes out(2 * kBlock);
  std::vector<Bytes> inputs;
  for (uint32_t seed = 0; seed < kBlocks; ++seed) {
    Bytes& input = inputs.emplace_back(test::SampleData(seed));
    const size_t len = Pack(type, input, out.data());
    // Both decompressors get the Compressor's own output, so they read the same bytes, and the
    // library must be able to read its format. The compressing steps keep the plain block.
    if (step == Unpack || step == LibraryUnpack) input.assign(out.begin(), out.begin() + len);
  }
  size_t next = 0;
  bench::CountAllocations allocations(state);
  for (auto _ : state) {
    if (step(type, inputs[next++ % kBlocks], out.data()) == 0) {
      state.SkipWithError("a block failed");
      break;
    }
  }
  // Counts uncompressed bytes in both directions, whatever size the blocks pack to.
  state.SetBytesProcessed(state.iterations() * kBlock);
}

// For LZF and Pack this registers BM_Block/LZF_Pack and BM_Block/LZF_LibraryPack and defines
// kLZFPack. The step must therefore be a function that has a Library twin. The ratio 0.85 lets the
// Compressor take up to about 1.18 times as long as the library.
#define COMPARE_WITH_LIBRARY(type, step, name)                                        \
  BENCHMARK_CAPTURE(BM_Block, type##_##step, step, Type::type);                       \
  BENCHMARK_CAPTURE(BM_Block, type##_Library##step, Library##step, Type::type);       \
  const Comparison k##type##step(name " vs the library", "BM_Block/" #type "_" #step, \
                                 "BM_Block/" #type "_Library" #step, 0.85)

COMPARE_WITH_LIBRARY(LZF, Pack, "LZF compression");
COMPARE_WITH_LIBRARY(LZF, Unpack, "LZF decompression");
COMPARE_WITH_LIBRARY(LZ4, Pack, "LZ4 compression");
COMPARE_WITH_LIBRARY(LZ4, Unpack, "LZ4 decompression");
COMPARE_WITH_LIBRARY(ZLIB, Pack, "zlib compression");
COMPARE_WITH_LIBRARY(ZLIB, Unpack, "zlib decompression");

}  // namespace
}  // namespace vekt::fs
