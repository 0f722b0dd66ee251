/*
 * Computes the XOR checksum of a byte range and runs the LZF, LZ4 and zlib libraries in both
 * directions. XorOfWords takes single bytes up to an 8-byte boundary of the offset, then wide
 * runs, then 8-byte words, then the bytes left over, and folds the partial sums into 32 bits.
 * Inflate and Deflate both choose the library by type, and a type without a case yields false or
 * nothing.
 */
#include "minicluster/model/block_codec.h"

#include <lz4.h>
#include <lzf.h>
#include <zlib.h>

#include <bit>
#include <cstring>

namespace vekt::fs::minicluster {
namespace {

// Words loaded with memcpy must put their first byte in the low bits, as InLane does, or the two
// sums would not combine.
static_assert(std::endian::native == std::endian::little);

// The byte at offset 6 is shifted by 6 % 4 * 8 = 16 bits. The cast to uint8_t keeps a negative
// char from spreading into the other lanes.
uint32_t InLane(char byte, uint64_t offset) {
  return uint32_t{static_cast<uint8_t>(byte)} << (offset % 4 * 8);
}

using Vector = uint64_t __attribute__((vector_size(32)));

// The XOR of the 64-bit words of `count` runs of four vectors. Four sums keep the loads apart.
[[gnu::always_inline]] inline uint64_t XorOfRuns(const char* bytes, size_t count) {
  Vector sums[4] = {};
  for (; count > 0; --count) {
    for (Vector& sum : sums) {
      Vector words;
      // Only the offset is aligned, not the pointer, so the load goes through memcpy.
      std::memcpy(&words, bytes, sizeof(words));
      sum ^= words;
      bytes += sizeof(words);
    }
  }
  const Vector sum = sums[0] ^ sums[1] ^ sums[2] ^ sums[3];
  return sum[0] ^ sum[1] ^ sum[2] ^ sum[3];
}

// The inlined body is compiled here with AVX2 instructions, so call it only after the CPU check.
[[gnu::target("avx2")]] uint64_t XorOfRunsAvx2(const char* bytes, size_t count) {
  return XorOfRuns(bytes, count);
}

constexpr size_t kRun = 4 * sizeof(Vector);

}  // namespace

uint32_t XorOfWords(std::string_view bytes, uint64_t offset) {
  uint32_t sum = 0;
  size_t i = 0;
  // With offset 5, this takes the bytes at 5, 6 and 7.
  for (; i < bytes.size() && (offset + i) % 8 != 0; ++i) sum ^= InLane(bytes[i], offset + i);
  // From here on whole words in their natural lanes: runs of 128 bytes, then 8 at a time.
  uint64_t pairs = 0;
  if (const size_t runs = (bytes.size() - i) / kRun; runs > 0) {
    static const bool kHasAvx2 = __builtin_cpu_supports("avx2");
    pairs = kHasAvx2 ? XorOfRunsAvx2(bytes.data() + i, runs) : XorOfRuns(bytes.data() + i, runs);
    i += runs * kRun;
  }
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t pair = 0;
    std::memcpy(&pair, bytes.data() + i, sizeof(pair));
    pairs ^= pair;
  }
  // Each 64-bit sum holds two lanes: halves 1 and 3 fold to 2.
  sum ^= static_cast<uint32_t>(pairs) ^ static_cast<uint32_t>(pairs >> 32);
  for (; i < bytes.size(); ++i) sum ^= InLane(bytes[i], offset + i);
  return sum;
}

bool Inflate(FileCompressionType type, std::string_view compressed, char* out, size_t length) {
  switch (type) {
    case FCT_OLDLZF:
    case FCT_LZF:
      return lzf_decompress(compressed.data(), compressed.size(), out, length) == length;
    case FCT_LZ4:
      return LZ4_decompress_safe(compressed.data(), out, static_cast<int>(compressed.size()),
                                 static_cast<int>(length)) == static_cast<int>(length);
    case FCT_ZLIB: {
      // Holds the capacity going in and the bytes written coming out. A shorter stream also
      // returns Z_OK, hence the second check.
      uLongf produced = length;
      return uncompress(reinterpret_cast<Bytef*>(out), &produced,
                        reinterpret_cast<const Bytef*>(compressed.data()),
                        compressed.size()) == Z_OK &&
             produced == length;
    }
    default:
      return false;
  }
}

std::optional<std::string> Deflate(FileCompressionType type, std::string_view plain) {
  // The slack leaves room for data that grows: 8192 bytes get 13312.
  std::string out(plain.size() + plain.size() / 2 + 1024, '\0');
  size_t length = 0;
  switch (type) {
    case FCT_OLDLZF:
    case FCT_LZF:
      // With one byte less than the input as its limit, LZF returns 0 when it cannot shorten the
      // data.
      length = lzf_compress(plain.data(), static_cast<unsigned>(plain.size()), out.data(),
                            static_cast<unsigned>(plain.size() - 1));
      break;
    case FCT_LZ4: {
      const int n = LZ4_compress_default(plain.data(), out.data(), static_cast<int>(plain.size()),
                                         static_cast<int>(out.size()));
      length = n > 0 ? static_cast<size_t>(n) : 0;
      break;
    }
    case FCT_ZLIB: {
      uLongf produced = out.size();
      if (compress2(reinterpret_cast<Bytef*>(out.data()), &produced,
                    reinterpret_cast<const Bytef*>(plain.data()), plain.size(),
                    Z_DEFAULT_COMPRESSION) == Z_OK) {
        length = produced;
      }
      break;
    }
    default:
      break;
  }
  // Zero covers a library failure and a type without a case.
  if (length == 0 || length >= plain.size()) return std::nullopt;
  out.resize(length);
  return out;
}

}  // namespace vekt::fs::minicluster
