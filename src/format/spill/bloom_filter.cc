#include "format/spill/bloom_filter.h"

#include <algorithm>

#include "base/byte_order.h"

namespace vekt::fs {

void BloomFilter::Init(char* buf, size_t bufLen, int bitsPerKey) {
  buf_ = buf;
  bufLen_ = bufLen;
  bitsPerKey_ = bitsPerKey;
  k_ = std::clamp(static_cast<int>(bitsPerKey * 0.69), 1, kMaxProbes);
  bits_ = 8 * static_cast<uint64_t>(bufLen_);
  modBits_ = Remainder(std::max<uint64_t>(bits_, 1));
  wrap_ = bits_ == 0 ? 0 : (UINT64_MAX % bits_ + 1) % bits_;
}

template <typename Visit>
void BloomFilter::Probe(uint64_t hash, Visit visit) const {
  uint64_t h = hash;
  uint64_t bit = modBits_.Of(h);
  // A large spill has one probe a key, which needs no step.
  if (!visit(bit) || k_ == 1) return;
  char scratch[8];
  StoreLittleEndian(scratch, h);
  const uint64_t delta = MurmurHash64A(scratch, sizeof(scratch), kSeed);
  // Probe i is bit (h + i·delta mod 2^64) mod bits, followed from one probe to the next without
  // dividing again: each step adds delta mod bits, and takes 2^64 mod bits away where the sum
  // wraps.
  const uint64_t step = modBits_.Of(delta);
  for (int i = 1; i < k_; ++i) {
    const uint64_t next = h + delta;
    // Below three times bits_; kept free of branches, as a wrap is a coin toss.
    bit += step + (next < h ? bits_ - wrap_ : 0);
    bit -= bit >= bits_ ? bits_ : 0;
    bit -= bit >= bits_ ? bits_ : 0;
    h = next;
    if (!visit(bit)) return;
  }
}

void BloomFilter::AddProbes(uint64_t hash) {
  if (bufLen_ == 0) return;
  Probe(hash, [this](uint64_t bit) {
    buf_[bit / 8] = static_cast<char>(buf_[bit / 8] | 1 << (bit % 8));
    return true;
  });
}

bool BloomFilter::MayContain(StringRef key) const {
  if (bufLen_ == 0) return true;
  bool all = true;
  Probe(Hash(key), [this, &all](uint64_t bit) {
    all = (buf_[bit / 8] >> (bit % 8) & 1) != 0;
    return all;
  });
  return all;
}

}  // namespace vekt::fs
