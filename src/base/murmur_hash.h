#pragma once

#include <cstdint>
#include <string_view>

#include "base/byte_order.h"

namespace vekt::fs {

// The seed of cluster ids, address hashes and string tables.
inline constexpr uint64_t kMurmurSeed = 0x7fffffff;

// The published 64-bit MurmurHash2. Other processes compute the same values, so it cannot change.
inline uint64_t MurmurHash64A(const void* key, size_t length, uint64_t seed) {
  constexpr uint64_t m = 0xc6a4a7935bd1e995;
  constexpr int r = 47;

  const auto* bytes = static_cast<const uint8_t*>(key);
  uint64_t h = seed ^ length * m;
  for (; length >= 8; bytes += 8, length -= 8) {
    uint64_t k = LoadLittleEndian<uint64_t>(bytes) * m;
    k = (k ^ k >> r) * m;
    h = (h ^ k) * m;
  }
  if (length != 0) {
    for (size_t i = 0; i < length; ++i) h ^= uint64_t{bytes[i]} << 8 * i;
    h *= m;
  }
  h = (h ^ h >> r) * m;
  return h ^ h >> r;
}

// For unordered containers keyed by strings; with std::equal_to<> it finds a std::string key from
// a view without copying.
struct StringHash {
  using is_transparent = void;
  uint64_t operator()(std::string_view text) const {
    return MurmurHash64A(text.data(), text.size(), kMurmurSeed);
  }
};

}  // namespace vekt::fs
