#pragma once

#include <cstdint>

namespace vekt::fs {

// The largest uncompressed block.
inline constexpr int CompressChunkSize = 8192;

// The codes stored beside compressed data. They equal the wire enumeration FileCompressionType.
struct CompressionType {
  enum : uint8_t { OLD_LZF = 0, LZF = 1, LZ4 = 2, ZLIB = 3, MaxVal = ZLIB, OFF = 31 };

  // Comparisons under which OLD_LZF and LZF are one code.
  static constexpr bool Equal(uint8_t a, uint8_t b) { return Rank(a) == Rank(b); }
  static constexpr bool LessThanEqual(uint8_t a, uint8_t b) { return Rank(a) <= Rank(b); }
  static constexpr bool GreaterThanEqual(uint8_t a, uint8_t b) { return Rank(a) >= Rank(b); }
  static constexpr bool GreaterThan(uint8_t a, uint8_t b) { return Rank(a) > Rank(b); }

 private:
  static constexpr uint8_t Rank(uint8_t code) { return code == OLD_LZF ? uint8_t{LZF} : code; }
};

inline constexpr uint8_t DefaultCompressionType = CompressionType::LZF;

// Indexed by code; the last entry stands for every other code, OFF included.
inline constexpr const char* CompressionNames[] = {"default", "lzf", "lz4", "zlib", "unknown"};

constexpr const char* CompressionName(uint8_t code) {
  return CompressionNames[code <= CompressionType::MaxVal ? code : CompressionType::MaxVal + 1];
}

}  // namespace vekt::fs
