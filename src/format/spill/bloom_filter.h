#pragma once

#include <cstddef>
#include <cstdint>

#include "base/string_ref.h"

namespace vekt::fs {

// The bloom filter of a spill's row keys, over a bit array that its user owns. Bit i is bit i % 8
// of byte i / 8. The table service probes the same bits, so the hashing is fixed.
class BloomFilter {
 public:
  static constexpr uint64_t kSeed = 0xDEADF00D;
  static constexpr int kMaxProbes = 30;

  // `buf` must be zeroed already.
  void Init(char* buf, size_t bufLen, int bitsPerKey);
  void Add(StringRef key);
  // False only when `key` was never added.
  bool MayContain(StringRef key) const;

  int Probes() const { return k_; }

 private:
  template <typename Visit>
  void Probe(StringRef key, Visit visit) const;

  char* buf_ = nullptr;
  size_t bufLen_ = 0;
  int bitsPerKey_ = 0;
  int k_ = 1;
  uint64_t bits_ = 0;
  uint64_t wrap_ = 0;  // 2^64 mod bits_
};

}  // namespace vekt::fs
