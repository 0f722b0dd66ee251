#pragma once

#include <cstdint>

// Randomness for jitter, shuffles and ids; never for secrets. Each thread has a private generator,
// seeded once from the kernel, so the host's rand() and drand48() are left alone.

namespace vekt::fs {

uint64_t RandomU64();

// Uniform in [0, bound); 0 when `bound` is 0.
inline uint64_t RandomBelow(uint64_t bound) {
  return static_cast<uint64_t>(static_cast<__uint128_t>(RandomU64()) * bound >> 64);
}

// Uniform in [low, high].
inline uint64_t RandomBetween(uint64_t low, uint64_t high) {
  return low + RandomBelow(high - low + 1);
}

// Makes the calling thread's sequence repeatable.
void SeedThreadRandom(uint64_t seed);

// The calling thread's generator in the form that std::shuffle and the distributions take.
struct ThreadRandom {
  using result_type = uint64_t;
  static constexpr uint64_t min() { return 0; }
  static constexpr uint64_t max() { return UINT64_MAX; }
  uint64_t operator()() const { return RandomU64(); }
};

}  // namespace vekt::fs
