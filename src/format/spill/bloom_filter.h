#pragma once

#include <cstddef>
#include <cstdint>

#include "base/murmur_hash.h"
#include "base/string_ref.h"

namespace vekt::fs {

// x mod d for one divisor d > 0, by multiplying: the same remainder as `%` for every 64-bit x,
// without the division, whose latency is most of a probe's. c = ceil(2^128 / d), and the
// remainder is the top 64 bits of ((c·x) mod 2^128)·d.
class Remainder {
 public:
  explicit Remainder(uint64_t d = 1) : d_(d), c_(~static_cast<unsigned __int128>(0) / d + 1) {}

  uint64_t Of(uint64_t x) const {
    using U128 = unsigned __int128;
    const U128 low = c_ * x;
    const U128 bottom = static_cast<U128>(static_cast<uint64_t>(low)) * d_ >> 64;
    const U128 top = static_cast<U128>(static_cast<uint64_t>(low >> 64)) * d_;
    return static_cast<uint64_t>((bottom + top) >> 64);
  }

 private:
  uint64_t d_;
  unsigned __int128 c_;
};

// The bloom filter of a spill's row keys, over a bit array that its user owns. Bit i is bit i % 8
// of byte i / 8. The table service probes the same bits, so the hashing is fixed.
class BloomFilter {
 public:
  static constexpr uint64_t kSeed = 0xDEADF00D;
  static constexpr int kMaxProbes = 30;

  // The length of a filter that lives in the spill's map entry, and the least of any.
  static constexpr size_t kEntryLength = 1000;

  // What a key's probes follow from; Add(key) is AddHash(Hash(key)).
  static uint64_t Hash(StringRef key) {
    // The length is hashed as the 32-bit int that the servers use.
    const auto length = static_cast<uint64_t>(static_cast<int32_t>(key.size()));
    return MurmurHash64A(key.data(), length, kSeed);
  }

  // `buf` must be zeroed already.
  void Init(char* buf, size_t bufLen, int bitsPerKey);
  void Add(StringRef key) { AddHash(Hash(key)); }
  void AddHash(uint64_t hash) {
    // One probe, the rule for a large spill, in line.
    if (k_ == 1 && bufLen_ != 0) {
      const uint64_t bit = modBits_.Of(hash);
      buf_[bit / 8] = static_cast<char>(buf_[bit / 8] | 1 << (bit % 8));
      return;
    }
    AddProbes(hash);
  }
  // False only when `key` was never added.
  bool MayContain(StringRef key) const;

  int Probes() const { return k_; }

 private:
  void AddProbes(uint64_t hash);
  template <typename Visit>
  void Probe(uint64_t hash, Visit visit) const;

  char* buf_ = nullptr;
  size_t bufLen_ = 0;
  int bitsPerKey_ = 0;
  int k_ = 1;
  uint64_t bits_ = 0;
  Remainder modBits_;
  uint64_t wrap_ = 0;  // 2^64 mod bits_
};

}  // namespace vekt::fs
