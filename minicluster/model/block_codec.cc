#include "minicluster/model/block_codec.h"

#include <lz4.h>
#include <lzf.h>
#include <zlib.h>

#include <bit>
#include <cstring>

namespace vekt::fs::minicluster {
namespace {

static_assert(std::endian::native == std::endian::little);

uint32_t InLane(char byte, uint64_t offset) {
  return uint32_t{static_cast<uint8_t>(byte)} << (offset % 4 * 8);
}

}  // namespace

uint32_t XorOfWords(std::string_view bytes, uint64_t offset) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i < bytes.size() && (offset + i) % 8 != 0; ++i) sum ^= InLane(bytes[i], offset + i);
  // From here on whole words in their natural lanes: 32 bytes at a time, then 8.
  uint64_t lanes[4] = {};
  for (; i + sizeof(lanes) <= bytes.size(); i += sizeof(lanes)) {
    for (uint64_t& lane : lanes) {
      uint64_t pair = 0;
      std::memcpy(&pair, bytes.data() + i + (&lane - lanes) * sizeof(pair), sizeof(pair));
      lane ^= pair;
    }
  }
  uint64_t pairs = lanes[0] ^ lanes[1] ^ lanes[2] ^ lanes[3];
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t pair = 0;
    std::memcpy(&pair, bytes.data() + i, sizeof(pair));
    pairs ^= pair;
  }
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

}  // namespace vekt::fs::minicluster
