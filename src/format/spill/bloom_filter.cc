#include "format/spill/bloom_filter.h"

#include <algorithm>

#include "base/byte_order.h"
#include "base/murmur_hash.h"

namespace vekt::fs {

void BloomFilter::Init(char* buf, size_t bufLen, int bitsPerKey) {
  buf_ = buf;
  bufLen_ = bufLen;
  bitsPerKey_ = bitsPerKey;
  k_ = std::clamp(static_cast<int>(bitsPerKey * 0.69), 1, kMaxProbes);
}

template <typename Visit>
void BloomFilter::Probe(StringRef key, Visit visit) const {
  // The length is hashed as the 32-bit int that the servers use.
  const auto length = static_cast<uint64_t>(static_cast<int32_t>(key.size()));
  uint64_t h = MurmurHash64A(key.data(), length, kSeed);
  char scratch[8];
  StoreLittleEndian(scratch, h);
  const uint64_t delta = MurmurHash64A(scratch, sizeof(scratch), kSeed);
  const uint64_t bits = 8 * static_cast<uint64_t>(bufLen_);
  for (int i = 0; i < k_; ++i) {
    if (!visit(h % bits)) return;
    h += delta;
  }
}

void BloomFilter::Add(StringRef key) {
  if (bufLen_ == 0) return;
  Probe(key, [this](uint64_t bit) {
    buf_[bit / 8] = static_cast<char>(buf_[bit / 8] | 1 << (bit % 8));
    return true;
  });
}

bool BloomFilter::MayContain(StringRef key) const {
  if (bufLen_ == 0) return true;
  bool all = true;
  Probe(key, [this, &all](uint64_t bit) {
    all = (buf_[bit / 8] >> (bit % 8) & 1) != 0;
    return all;
  });
  return all;
}

}  // namespace vekt::fs
