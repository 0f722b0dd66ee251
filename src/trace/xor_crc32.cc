#include "trace/xor_crc32.h"

#include <bit>
#include <cstring>

namespace vekt::fs {
namespace {

static_assert(std::endian::native == std::endian::little);

using Lanes = uint64_t __attribute__((vector_size(32)));
constexpr size_t kBlockSize = 4 * sizeof(Lanes);

// The XOR of the 64-bit words of whole blocks. Four sums keep the loads independent.
[[gnu::always_inline]] inline uint64_t XorBlocksInline(const uint8_t* p, size_t blocks) {
  Lanes sums[4] = {};
  for (; blocks > 0; --blocks) {
#pragma GCC unroll 4
    for (Lanes& sum : sums) {
      Lanes lanes;
      memcpy(&lanes, p, sizeof(lanes));
      sum ^= lanes;
      p += sizeof(lanes);
    }
  }
  const Lanes sum = sums[0] ^ sums[1] ^ sums[2] ^ sums[3];
  return sum[0] ^ sum[1] ^ sum[2] ^ sum[3];
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] uint64_t XorBlocksAvx2(const uint8_t* p, size_t blocks) {
  return XorBlocksInline(p, blocks);
}
#endif

uint64_t XorBlocks(const uint8_t* p, size_t blocks) {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return XorBlocksAvx2(p, blocks);
#endif
  return XorBlocksInline(p, blocks);
}

}  // namespace

uint32_t XorCrc32::Of(const void* data, size_t size, uint64_t offset) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t sum = size >= kBlockSize ? XorBlocks(p, size / kBlockSize) : 0;
  size_t done = size - size % kBlockSize;
  // What is left of a block: four words at a time, then words, then the bytes as the low end of
  // a word whose rest is zeros.
  uint64_t a = 0, b = 0, c = 0, d = 0;
  for (; done + 32 <= size; done += 32) {
    uint64_t w[4];
    memcpy(w, p + done, sizeof(w));
    a ^= w[0];
    b ^= w[1];
    c ^= w[2];
    d ^= w[3];
  }
  sum ^= a ^ b ^ c ^ d;
  for (uint64_t word; done + sizeof(word) <= size; done += sizeof(word)) {
    memcpy(&word, p + done, sizeof(word));
    sum ^= word;
  }
  const size_t rest = size - done;
  const uint8_t* tail = p + done;
  uint64_t word = 0;
  int shift = 0;
  if ((rest & 4) != 0) {
    uint32_t four;
    memcpy(&four, tail, sizeof(four));
    word = four;
    tail += 4;
    shift = 32;
  }
  if ((rest & 2) != 0) {
    uint16_t two;
    memcpy(&two, tail, sizeof(two));
    word |= uint64_t{two} << shift;
    tail += 2;
    shift += 16;
  }
  if ((rest & 1) != 0) word |= uint64_t{*tail} << shift;
  sum ^= word;

  // Summed as if the range began a word; rotating moves every byte to its true lane.
  return std::rotl(static_cast<uint32_t>(sum ^ (sum >> 32)), static_cast<int>(offset % 4) * 8);
}

uint32_t XorCrc32::ComputeUnalign(const iovec* iov, int niov, int off) {
  uint32_t sum = 0;
  auto offset = static_cast<uint64_t>(off);
  for (int i = 0; i < niov; ++i) {
    sum ^= Of(iov[i].iov_base, iov[i].iov_len, offset);
    offset += iov[i].iov_len;
  }
  return sum;
}

}  // namespace vekt::fs
